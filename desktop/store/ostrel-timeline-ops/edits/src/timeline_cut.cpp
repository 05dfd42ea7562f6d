/*
 * Cuts a range of ticks out of the chosen segments and, with collapse, closes the hole. One pass
 * over the map turns overlaps into removals, trims and splits, and keeps the former durations
 * beside them. From these and from the empty time inside the range comes one signed delta per
 * layer. The cut is then applied to a separate map, which shows what starts late enough to shift,
 * and group members join in. Finally the shifts are folded into the changes already listed, and
 * segments that only move get updates of their own.
 */
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "ostrel/timeline_ops/intervals/check_overlap_range.hpp"
#include "ostrel/timeline_ops/intervals/mask.hpp"
#include "ostrel/timeline_ops/intervals/mask_gaps_in_range.hpp"
#include "edit_segment_group.hpp"

namespace ostrel::timeline_ops {
// Edit segments take part in the interval operations by their start and duration.
template <>
struct IntervalTraits<const store::EditSegment*> {
  // There is no with_bounds here, so these pointers can be measured by the interval operations but
  // not cut into pieces by them.
  static std::int64_t start(const store::EditSegment* item) { return item->start; }
  static std::int64_t end(const store::EditSegment* item) { return item->end(); }
};
}  // namespace ostrel::timeline_ops

namespace ostrel::store {
namespace {

constexpr std::string_view kTimelineCutTarget = "ostrel_timeline_ops::ops::cut_range";

using timeline_ops::RangeOverlap;
using timeline_ops::tick_add;

// An entry without a stored segment does not count as an effect, so it is split like a clip.
bool is_effect_kind(const EditSegment& segment) {
  return segment.segment != nullptr && !is_clip_kind(segment.segment->kind);
}

}  // namespace

std::expected<SegmentChanges, ReducerError> timeline_cut_range(const SegmentSelection& selection,
                                                               const SceneSegmentMap& segments, Tick start, Tick end,
                                                               bool collapse) {
  // A reversed range would give pieces of negative length.
  if (end < start)
    return reducer_error(fmt::format("Cannot cut the range from {} to {}: its end is before its start",
                                     timeline_ops::tick_debug_text(start), timeline_ops::tick_debug_text(end)));
  // A range of -20 to 30 cuts [0, 30), while one of -50 to -10 becomes empty and changes nothing.
  const Tick a = std::max<Tick>(start, 0);
  const Tick b = end;
  if (b <= a) return SegmentChanges{};

  // The views point into the selection's strings, so this set must not outlive the call.
  const std::unordered_set<std::string_view> selected(selection.begin(), selection.end());
  std::unordered_set<std::uint32_t> affected_layers;
  if (selected.empty()) {
    for (const auto& [id, segment] : segments) affected_layers.insert(segment.layer);
  } else {
    // A selected segment makes its layer affected even when it lies outside the range, so empty
    // time there is closed too. Ids that the map lacks are skipped; if none is found, nothing is
    // cut.
    for (std::string_view id : selected) {
      auto entry = segments.find(std::string(id));
      if (entry != segments.end()) affected_layers.insert(entry->second.layer);
    }
  }
  if (affected_layers.empty()) return SegmentChanges{};

  // The cut: each change with the duration its segment had before it (for the layer deltas).
  SegmentChanges cut;
  // Runs parallel to `cut`, index by index, until the deltas have been summed; `append` keeps the
  // two in step.
  std::vector<Tick> before_durations;
  std::unordered_map<std::string_view, std::vector<const EditSegment*>> group_members;
  auto append = [&](SegmentChange::Kind kind, EditSegment after, Tick before_duration) {
    cut.push_back({kind, std::move(after)});
    before_durations.push_back(before_duration);
  };
  for (const auto& [id, segment] : segments) {
    // Gathered before the selection test, because unselected group members must also follow a
    // shifted segment.
    if (const auto& group = group_of(segment)) group_members[*group].push_back(&segment);
    if (!selected.empty() && !selected.contains(id)) continue;
    const Tick s = segment.start;
    const Tick e = segment.end();
    switch (timeline_ops::check_overlap_range(s, e, a, b).kind) {
      case RangeOverlap::Kind::NoOverlap:
        break;
      case RangeOverlap::Kind::Full:
        append(SegmentChange::Kind::Remove, segment, segment.duration);
        break;
      // For a segment [0, 100) and a range [30, 50), the left piece keeps 30 ticks, and the right
      // one starts at 50 with 50 ticks and a source start 50 later.
      case RangeOverlap::Kind::Middle: {
        if (collapse && is_effect_kind(segment)) {
          EditSegment shorter = segment;
          // The effect keeps its id and start and loses only the length of the range: 100 ticks
          // cut by 20 leave 80.
          shorter.duration = segment.duration - (b - a);
          append(SegmentChange::Kind::Update, std::move(shorter), segment.duration);
          break;
        }
        EditSegment left = segment;
        left.duration = a - s;
        append(SegmentChange::Kind::Update, std::move(left), segment.duration);
        EditSegment right = segment_copy_with_new_id(segment);
        right.start = b;
        right.duration = e - b;
        if (right.source_start) *right.source_start = tick_add(*right.source_start, b - s);
        // The 0 only keeps the lists aligned, as the delta of an insert is its whole duration.
        append(SegmentChange::Kind::Insert, std::move(right), 0);
        break;
      }
      case RangeOverlap::Kind::End: {
        EditSegment left = segment;
        left.duration = a - s;
        append(SegmentChange::Kind::Update, std::move(left), segment.duration);
        break;
      }
      case RangeOverlap::Kind::Start: {
        EditSegment right = segment;
        right.start = b;
        right.duration = e - b;
        // The source start advances by as much as the start does, so the media that remains keeps
        // its place in scene time until the shift.
        if (right.source_start) *right.source_start = tick_add(*right.source_start, b - s);
        append(SegmentChange::Kind::Update, std::move(right), segment.duration);
        break;
      }
    }
  }
  if (!collapse) return cut;

  // Layer deltas: the time the cut took out of each layer, plus the empty time of the range on
  // each affected layer (time that unselected segments occupy in the range stays).
  std::unordered_map<std::uint32_t, Tick> deltas;
  std::unordered_set<std::string> removed;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const SegmentChange& change = cut[i];
    // A negative delta means a move to the left. A split of 100 ticks into 30 and 50 adds -70 for
    // the update and 50 for the insert, which makes -20, the length cut out.
    Tick& delta = deltas[change.segment.layer];
    switch (change.kind) {
      case SegmentChange::Kind::Insert:
        delta += change.segment.duration;
        break;
      case SegmentChange::Kind::Update:
        delta += change.segment.duration - before_durations[i];
        break;
      case SegmentChange::Kind::Remove:
        delta -= change.segment.duration;
        removed.insert(change.segment.id);
        break;
    }
  }
  std::unordered_map<std::uint32_t, std::vector<const EditSegment*>> layers;
  for (const auto& [id, segment] : segments)
    if (affected_layers.contains(segment.layer)) layers[segment.layer].push_back(&segment);
  // Gaps are measured on the segments as they were before the cut, so trimmed time is not counted
  // twice. With [0, 40) and [60, 90) and a cut of [30, 70), the trims give -20 and the gap gives
  // -20; the second segment, now starting at 70, lands at 30.
  for (std::uint32_t layer : affected_layers) {
    Tick& delta = deltas[layer];
    for (const auto& gap : timeline_ops::mask_gaps_in_range(timeline_ops::mask(layers[layer]), a, b))
      delta -= gap.end - gap.start;
  }

  // Shifts: on each layer with a delta, every segment (after the cut) that starts at or after
  // the range start.
  const SceneSegmentMap updated = apply_segment_updates(segments, cut);
  std::unordered_map<std::uint32_t, std::vector<const EditSegment*>> updated_layers;
  for (const auto& [id, segment] : updated)
    if (deltas.contains(segment.layer)) updated_layers[segment.layer].push_back(&segment);
  std::unordered_map<std::string, Tick> shifts;
  for (auto& [layer, entries] : updated_layers) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EditSegment* x, const EditSegment* y) { return x->start < y->start; });
    const Tick delta = deltas[layer];
    // With ascending starts, the walk from the back can stop at the first segment that starts
    // before the range.
    for (auto it = entries.rbegin(); it != entries.rend() && (*it)->start >= a; ++it) shifts[(*it)->id] = delta;
  }

  // Group members of a shifted segment move with it, unless they start before the range or the
  // cut removed them (a shift would bring a removed member back).
  const std::vector<std::pair<std::string, Tick>> direct(shifts.begin(), shifts.end());
  for (const auto& [id, amount] : direct) {
    const auto& group = group_of(updated.at(id));
    if (!group) continue;
    auto members = group_members.find(*group);
    if (members == group_members.end()) continue;
    for (const EditSegment* member : members->second) {
      if (member->start < a || removed.contains(member->id)) continue;
      // A member that already has a shift, from its own layer or an earlier group mate, keeps it.
      shifts.try_emplace(member->id, amount);
    }
  }

  // Each shift used here is erased. Otherwise the next loop would add a second update built from
  // the uncut segment, undoing the trim, and would look for new right pieces in a map that does
  // not hold them.
  for (SegmentChange& change : cut) {
    if (change.kind == SegmentChange::Kind::Remove) continue;
    auto shift = shifts.find(change.segment.id);
    if (shift == shifts.end()) continue;
    change.segment.start = tick_add(change.segment.start, shift->second);
    shifts.erase(shift);
  }
  for (const auto& [id, amount] : shifts) {
    auto entry = segments.find(id);
    if (entry == segments.end()) {
      log::error(kTimelineCutTarget, "Segment not found: {} in cut_range", id);
      continue;
    }
    EditSegment moved = entry->second;
    moved.start = tick_add(moved.start, amount);
    cut.push_back({SegmentChange::Kind::Update, std::move(moved)});
  }
  return cut;
}

}  // namespace ostrel::store
