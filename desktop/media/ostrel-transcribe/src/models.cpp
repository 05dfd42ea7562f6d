/*
 * Maps language codes to the transcription model that handles them, and reduces a list of codes to
 * the distinct models needed.
 */
#include "ostrel/transcribe/models.hpp"

#include <algorithm>
#include <array>

namespace ostrel::transcribe {

bool is_parakeet_language(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kParakeetLanguages = {"en", "es", "de", "it", "nl", "pt", "ru", "sv"};
  return std::find(kParakeetLanguages.begin(), kParakeetLanguages.end(), code) != kParakeetLanguages.end();
}

// Codes are compared exactly, so "EN" or "en-US" gets Whisper, as an empty code does.
TranscriptionModel transcription_model_for_language(std::string_view code) {
  if (is_parakeet_language(code)) return TranscriptionModel::Parakeet;
  if (code == "da") return TranscriptionModel::WhisperLargeV3Turbo;
  return TranscriptionModel::Whisper;
}

std::vector<TranscriptionModel> transcription_processors_for_languages(std::span<const std::string> codes) {
  std::vector<TranscriptionModel> out;
  for (const auto& code : codes) {
    const auto model = transcription_model_for_language(code);
    // Keeps first-seen order without repeats: "da", "en", "de" gives WhisperLargeV3Turbo, then
    // Parakeet.
    if (std::find(out.begin(), out.end(), model) == out.end()) out.push_back(model);
  }
  return out;
}

}  // namespace ostrel::transcribe
