/*
 * Moves one edge of the selected segments by a shared signed amount. The first pass finds the
 * segments at the edge and lowers the amount to the tightest media room; they are rewritten only
 * afterwards, so that they get the same final value. With `shift`, those updates are applied to a
 * separate map, from which the later segments on the changed layers are picked, and group members
 * follow. Shifts of segments already updated are merged into their updates, and the others are
 * appended.
 */
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "edit_segment_group.hpp"

namespace ostrel::store {
namespace {

constexpr std::string_view kTimelineExtendTarget = "ostrel_timeline_ops::ops::extend_range";

using timeline_ops::tick_add;
using timeline_ops::tick_sub;

}  // namespace

std::expected<SegmentChanges, ReducerError> timeline_extend_range(const SegmentSelection& selection,
                                                                  const SceneSegmentMap& segments, Tick start,
                                                                  Tick end, bool left, bool shift) {
  // The amount is signed: a range whose end is before its start shrinks the selected segments,
  // and so does a clip that already runs past its media (a negative room) when it is at the edge.
  const Tick anchor = left ? end : start;
  Tick amount = tick_sub(end, start);

  const std::unordered_set<std::string_view> chosen(selection.begin(), selection.end());
  std::unordered_map<std::string_view, std::vector<const EditSegment*>> group_members;
  std::vector<const EditSegment*> selected;
  std::optional<Tick> shortest;
  for (const auto& [id, segment] : segments) {
    if (const auto& group = group_of(segment)) group_members[*group].push_back(&segment);
    const Tick s = segment.start;
    const Tick e = segment.end();
    // Where [0, 50) meets [50, 90), an anchor of 50 picks the second for a left drag and the first
    // for a right drag. A segment with the anchor strictly inside it passes in both cases.
    const bool at_edge = left ? (s <= anchor && anchor < e) : (s < anchor && anchor <= e);
    if (!at_edge) continue;
    if (!chosen.empty() && !chosen.contains(id)) continue;
    selected.push_back(&segment);
    shortest = std::min(shortest.value_or(segment.duration), segment.duration);
    // The media left on the dragged side.
    std::optional<Tick> room;
    // With 100 ticks of source, a source start of 20 and a duration of 50, there are 30 left on
    // the right. A missing source start counts as 0.
    if (!left && segment.source_duration)
      room = tick_sub(tick_sub(*segment.source_duration, segment.source_start.value_or(0)), segment.duration);
    // On the left, the room is the media that lies before the source start.
    if (left && segment.source_start) room = *segment.source_start;
    // The tightest clip decides for the whole selection: a wish of 40 with rooms of 30 and 10
    // gives 10. Segments without a known room set no limit.
    if (room) amount = std::min(amount, *room);
  }
  // A shrink stops at the length of the shortest selected segment: no segment is left with a
  // negative length.
  if (shortest) amount = std::max(amount, -std::max<Tick>(*shortest, 0));

  SegmentChanges out;
  std::unordered_map<std::uint32_t, Tick> layer_shifts;
  std::unordered_set<std::string_view> lengthened;
  for (const EditSegment* segment : selected) {
    EditSegment longer = *segment;
    longer.duration = tick_add(longer.duration, amount);
    // Start and source start go back together, so the right end and the media already shown keep
    // their places in scene time, unless a shift follows.
    if (left) {
      longer.start = tick_sub(longer.start, amount);
      if (longer.source_start) *longer.source_start = tick_sub(*longer.source_start, amount);
    }
    if (shift) layer_shifts[segment->layer] += amount;
    lengthened.insert(segment->id);
    out.push_back({SegmentChange::Kind::Update, std::move(longer)});
  }
  if (!shift) return out;

  // Applied to a separate map, since `segments` must keep the old positions for the updates
  // appended at the end.
  const SceneSegmentMap updated = apply_segment_updates(segments, out);
  std::unordered_map<std::uint32_t, std::vector<const EditSegment*>> layers;
  for (const auto& [id, segment] : updated)
    if (layer_shifts.contains(segment.layer)) layers[segment.layer].push_back(&segment);
  std::unordered_map<std::string, Tick> shifts;
  // Example for the left edge: [50, 90) with source start 20 and an amount of 10 first becomes
  // [40, 90) with source start 10. The shift of 10 then makes it [50, 100), and a neighbour at 90
  // moves to 100.
  for (auto& [layer, entries] : layers) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EditSegment* x, const EditSegment* y) { return x->start < y->start; });
    const Tick amount_on_layer = layer_shifts[layer];
    // At the left edge the lengthened segments go back to their old start: they grow to the
    // right and start their media earlier.
    if (left)
      for (const EditSegment* entry : entries)
        if (lengthened.contains(entry->id)) shifts[entry->id] = amount_on_layer;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (lengthened.contains((*it)->id)) continue;
      // Entries are sorted by start, so the rest of this walk lies before the anchor too and
      // stays.
      if ((*it)->start < anchor) break;
      shifts[(*it)->id] = amount_on_layer;
    }
  }

  // The copy lets the loop add to `shifts` and limits the spread to one step: members added here
  // do not carry their own groups along.
  const std::vector<std::pair<std::string, Tick>> direct(shifts.begin(), shifts.end());
  for (const auto& [id, offset] : direct) {
    const auto& group = group_of(updated.at(id));
    if (!group) continue;
    auto members = group_members.find(*group);
    if (members == group_members.end()) continue;
    // Group members move wherever they start, even before the anchor or on another layer; an
    // existing shift is kept.
    for (const EditSegment* member : members->second) shifts.try_emplace(member->id, offset);
  }

  for (SegmentChange& change : out) {
    auto entry = shifts.find(change.segment.id);
    if (entry == shifts.end()) continue;
    change.segment.start = tick_add(change.segment.start, entry->second);
    // Erased so that the loop below does not add an update with the old duration for the same
    // segment.
    shifts.erase(entry);
  }
  for (const auto& [id, offset] : shifts) {
    auto entry = segments.find(id);
    if (entry == segments.end()) {
      log::error(kTimelineExtendTarget, "Segment not found: {} in extend_range", id);
      continue;
    }
    EditSegment moved = entry->second;
    moved.start = tick_add(moved.start, offset);
    out.push_back({SegmentChange::Kind::Update, std::move(moved)});
  }
  return out;
}

}  // namespace ostrel::store
