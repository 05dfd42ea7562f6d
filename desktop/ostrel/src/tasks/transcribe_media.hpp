#pragma once
// The transcription of one media file by one of the offered processors: with several, the
// spoken language is inferred first (the small whisper model) and picks the processor.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kTranscribeMediaTarget = "ostrel::tasks::transcribe_media";
inline constexpr size_t kTranscribeProgressCapacity = 128;

// "Whisper", "Parakeet" or "WhisperLargeV3Turbo".
std::string_view processor_name(const ::ostrel::tasks::TranscribeProcessor& processor);

// The first of the top 10 detected languages that the user allows; none when none is.
std::optional<std::string> pick_inferred_language(const std::vector<std::pair<std::string, float>>& detected,
                                                  const std::vector<std::string>& languages);

// The processor for an inferred language among two or more: Parakeet for its languages, the large
// whisper model for Danish, else the small whisper model, else the first offered; with the line
// that the choice logs.
struct ProcessorChoice {
  size_t index = 0;
  std::string log_line;
};
ProcessorChoice choose_processor(const std::vector<::ostrel::tasks::TranscribeProcessor>& processors,
                                 const std::string& language);

}  // namespace ostrel::app::tasks
