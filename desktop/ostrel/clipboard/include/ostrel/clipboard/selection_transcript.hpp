#pragma once
// The plain text of the transcript of a project's selected timeline range, which the project
// copy command puts on the clipboard beside the copied content.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/timeline_resolve.hpp"
#include "ostrel/store/timeline_transcript.hpp"

namespace ostrel::clipboard {

using store::Tick;

struct TranscriptItem {
  enum class Kind : uint8_t { Word, Pause };
  Kind kind = Kind::Word;
  std::string text;  // words only
  Tick start = 0;
  Tick end = 0;
  friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

struct TranscriptBlock {
  std::string label;
  std::vector<TranscriptItem> items;  // by start time
  bool has_words = false;
};

// The entries whose span overlaps the range (entry start < end and start < entry end, with the
// ends as resolved), in timeline order; the range's resolution error otherwise.
std::expected<std::vector<const store::ResolvedScene*>, store::ReducerError> timeline_range_scene_entries(
    const store::ResolvedTimeline& timeline, const store::TimelineRange& range);

// One block per selected entry: its label, its words clipped to it, and the pauses around them.
std::vector<TranscriptBlock> collect_selection_transcript_blocks(
    const store::ResolvedTimeline& timeline, const std::vector<const store::ResolvedScene*>& selected,
    const std::vector<store::TranscriptWord>& words);

// Words and pauses that overlap [lower, upper), with headings when several entries are
// selected; trimmed; absent when empty.
std::optional<std::string> format_selection_transcript(const std::vector<TranscriptBlock>& blocks, Tick lower,
                                                       Tick upper, bool several);

// Absent unless the Edit tool is active, a range is set and it selects words.
std::expected<std::optional<std::string>, store::ReducerError> selection_transcript_text(
    const store::Project& project, const store::ResolvedTimeline& timeline);

}  // namespace ostrel::clipboard
