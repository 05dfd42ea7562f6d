#pragma once
// Which speech model serves which language: eight languages go to the Parakeet model, Danish to
// the large whisper model, every other code to the small whisper model.
//
//   is_parakeet_language("en");                                   // true
//   transcription_processors_for_languages({"fr", "en", "da"});  // Whisper, Parakeet, WhisperLargeV3Turbo
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::transcribe {

using TranscriptionModel = ostrel::store::TranscriptionModel;

// True exactly for "en", "es", "de", "it", "nl", "pt", "ru" and "sv" (byte for byte).
bool is_parakeet_language(std::string_view code);
// The model of one language code.
TranscriptionModel transcription_model_for_language(std::string_view code);
// The distinct models the languages need, in the order the languages first need them.
std::vector<TranscriptionModel> transcription_processors_for_languages(std::span<const std::string> codes);

}  // namespace ostrel::transcribe
