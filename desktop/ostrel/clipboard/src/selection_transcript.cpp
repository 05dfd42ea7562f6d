/*
 * Turns the selected stretch of a timeline into transcript text: it picks the scenes that overlap
 * the range, builds a block of clipped words and pauses for each, then writes out the items that
 * touch the range. Blocks cover whole scenes; the narrowing to the range happens only when they
 * are formatted. Times are ticks of 1/10000 s. Scenes and words must both be in time order,
 * because the words are walked once with a cursor that never goes back.
 */
#include "ostrel/clipboard/selection_transcript.hpp"

#include <algorithm>

namespace ostrel::clipboard {

namespace {

constexpr Tick kPauseGap = 5000;     // 0.5 s
constexpr Tick kPauseMargin = 1000;  // 0.1 s
// Compared with a pause after its margins are taken off, so two words must be at least 3.2 s apart
// to start a new paragraph.
constexpr double kParagraphSeconds = 3.0;

// Length in bytes of a Unicode White_Space character at the start of `s`, 0 when none.
size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  for (std::string_view p : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                             "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (size_t n = starts(p)) return n;
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

std::string trim_white_space(std::string_view s) {
  while (size_t n = white_space_at(s)) s.remove_prefix(n);
  // From the end: try the possible lengths of a trailing character.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    // The suffix must be one white space character of exactly this length. For a trailing C2 A0,
    // A0 alone does not match, but the two bytes together do.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (white_space_at(s.substr(s.size() - len)) == len) {
        s.remove_suffix(len);
        changed = true;
        break;
      }
    }
  }
  return std::string(s);
}

}  // namespace

std::expected<std::vector<const store::ResolvedScene*>, store::ReducerError> timeline_range_scene_entries(
    const store::ResolvedTimeline& timeline, const store::TimelineRange& range) {
  auto ends = store::resolve_timeline_range(timeline, range);
  if (!ends) return std::unexpected(ends.error());
  std::vector<const store::ResolvedScene*> out;
  for (const auto& entry : timeline.scenes)
    if (entry.absolute_start_time < ends->end && ends->start < entry.absolute_end_time) out.push_back(&entry);
  // The pointers lead into the timeline's own scenes, so the timeline must outlive the result.
  return out;
}

std::vector<TranscriptBlock> collect_selection_transcript_blocks(
    const store::ResolvedTimeline& timeline, const std::vector<const store::ResolvedScene*>& selected,
    const std::vector<store::TranscriptWord>& words) {
  std::vector<TranscriptBlock> blocks;
  // Shared by all the scenes. A word that crosses a boundary is used up by the earlier scene: with
  // a cut at 20000, a word from 19000 to 21000 is kept there as 19000 to 20000 and does not appear
  // again in the next.
  size_t cursor = 0;
  for (const auto* entry : selected) {
    TranscriptBlock block;
    if (entry->scene && entry->scene->name) {
      block.label = *entry->scene->name;
    } else {
      size_t position = 0;
      for (size_t i = 0; i < timeline.scenes.size(); ++i)
        if (timeline.scenes[i].scene && entry->scene && timeline.scenes[i].scene->id == entry->scene->id) position = i + 1;
      // Numbered from 1 by place in the whole timeline, not in the selection.
      block.label = "Scene " + std::to_string(position);
    }
    const Tick S = entry->absolute_start_time, E = entry->absolute_end_time;
    while (cursor < words.size() && words[cursor].end <= S) ++cursor;
    std::vector<TranscriptItem> kept;
    while (cursor < words.size() && words[cursor].start < E) {
      const auto& w = words[cursor++];
      Tick start = std::max(w.start, S), end = std::min(w.end, E);
      // Drops words that have no length left after clipping.
      if (end > start) kept.push_back({TranscriptItem::Kind::Word, w.text, start, end});
    }
    if (!kept.empty()) {
      block.has_words = true;
      std::vector<TranscriptItem> pauses;
      Tick first = kept.front().start;
      // With the scene at 0 and the first word at 20000, the pause runs from 0 to 19000.
      if (first - S > kPauseGap && first - kPauseMargin > S && first - kPauseMargin > 0)
        pauses.push_back({TranscriptItem::Kind::Pause, {}, S, first - kPauseMargin});
      for (size_t i = 1; i < kept.size(); ++i) {
        // Words at 0 to 10000 and 50000 to 60000 give a pause from 11000 to 49000, which is 3.8 s.
        Tick prev_end = kept[i - 1].end, next_start = kept[i].start;
        if (next_start - prev_end > kPauseGap && next_start - kPauseMargin > prev_end + kPauseMargin &&
            next_start - kPauseMargin > 0)
          pauses.push_back({TranscriptItem::Kind::Pause, {}, prev_end + kPauseMargin, next_start - kPauseMargin});
      }
      Tick last = kept.back().end;
      if (E - last > kPauseGap) pauses.push_back({TranscriptItem::Kind::Pause, {}, last, E});
      block.items = std::move(kept);
      block.items.insert(block.items.end(), pauses.begin(), pauses.end());
      // Stable, so a word stays ahead of a pause with the same start.
      std::stable_sort(block.items.begin(), block.items.end(),
                       [](const TranscriptItem& a, const TranscriptItem& b) { return a.start < b.start; });
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<std::string> format_selection_transcript(const std::vector<TranscriptBlock>& blocks, Tick lower,
                                                       Tick upper, bool several) {
  auto write_items = [&](std::string& out, const TranscriptBlock& block) {
    for (const auto& item : block.items) {
      // An item that merely reaches into the range is written whole, and a pause counts with its
      // full length.
      if (!(item.end > lower && item.start < upper)) continue;
      if (item.kind == TranscriptItem::Kind::Word) {
        out += item.text;
        out.push_back(' ');
      } else if (double(item.end - item.start) / 10000.0 >= kParagraphSeconds) {
        out += "\n\n";
      }
    }
  };
  std::string out;
  if (several) {
    for (const auto& block : blocks) {
      if (!block.has_words) continue;
      out += "# " + block.label + "\n\n";
      write_items(out, block);
      out += "\n\n";
    }
  } else {
    if (blocks.empty() || !blocks.front().has_words) return std::nullopt;
    write_items(out, blocks.front());
  }
  std::string text = trim_white_space(out);
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<std::optional<std::string>, store::ReducerError> selection_transcript_text(
    const store::Project& project, const store::ResolvedTimeline& timeline) {
  if (project.active_tool != store::ActiveProjectTool::Edit || !project.timeline_range) return std::nullopt;
  auto ends = store::resolve_timeline_range(timeline, *project.timeline_range);
  if (!ends) return std::unexpected(ends.error());
  if (ends->start == ends->end) return std::nullopt;
  // The formatter's overlap test needs the smaller end first.
  Tick lower = std::min(ends->start, ends->end), upper = std::max(ends->start, ends->end);
  auto selected = timeline_range_scene_entries(timeline, *project.timeline_range);
  if (!selected) return std::unexpected(selected.error());
  if (selected->empty()) return std::nullopt;
  auto words = store::generate_scene_transcript(project, timeline);
  auto blocks = collect_selection_transcript_blocks(timeline, *selected, words);
  // Counts the selected scenes, so a heading is written even when only one of them has words.
  return format_selection_transcript(blocks, lower, upper, selected->size() > 1);
}

}  // namespace ostrel::clipboard
