/*
 * Turns wished durations into capped changes and ripples them along the layers. One pass over the
 * map works out the real differences and gathers layers and groups; each layer is then swept in
 * start order, summing the differences of segments that have already ended. Group members take
 * over the shifts, and a segment that both changes length and moves goes out as a single update.
 * Positions are compared as they were before the edit throughout.
 */
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "edit_segment_group.hpp"

namespace ostrel::store {
namespace {

constexpr std::string_view kTimelineDurationsTarget = "ostrel_timeline_ops::ops::change_durations";

using timeline_ops::tick_add;
using timeline_ops::tick_sub;

}  // namespace

SegmentChanges timeline_change_durations(const SceneSegmentMap& segments,
                                         const std::unordered_map<std::string, Tick>& durations) {
  if (durations.empty()) return {};
  std::unordered_map<std::string_view, Tick> new_durations;
  // Keyed by map key but looked up by the segment's own id, so the two must be equal.
  std::unordered_map<std::string_view, Tick> deltas;
  std::unordered_map<std::uint32_t, std::vector<const EditSegment*>> layers;
  std::unordered_map<std::string_view, std::vector<const EditSegment*>> group_members;
  for (const auto& [id, segment] : segments) {
    if (const auto& group = group_of(segment)) group_members[*group].push_back(&segment);
    layers[segment.layer].push_back(&segment);
    auto wanted = durations.find(id);
    if (wanted == durations.end()) continue;
    Tick d = std::max<Tick>(wanted->second, 0);
    if (segment.source_duration) {
      // The media left from the source start.
      Tick room = *segment.source_duration;
      if (segment.source_start) room = std::max<Tick>(tick_sub(*segment.source_duration, *segment.source_start), 0);
      // With 100 ticks of source, a source start of 30 and a wish of 90, the room is 70 and so is
      // the result. Without a source duration there is no cap.
      d = std::min(d, room);
    }
    // Compared after capping, so a wish that the media cannot meet may turn out to change nothing.
    if (d == segment.duration) continue;
    new_durations[id] = d;
    deltas[id] = d - segment.duration;
  }
  if (new_durations.empty()) return {};

  // Ripple: on each layer, every segment moves by the changes of the segments that end at or
  // before its start.
  std::unordered_map<std::string_view, Tick> shifts;
  for (auto& [layer, entries] : layers) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EditSegment* x, const EditSegment* y) { return x->start < y->start; });
    std::vector<const EditSegment*> changed;
    for (const EditSegment* entry : entries)
      if (deltas.contains(entry->id)) changed.push_back(entry);
    if (changed.empty()) continue;
    // Segments that overlap can end in another order than they start, and the cursor below only
    // moves forward, so it needs them sorted by end.
    std::stable_sort(changed.begin(), changed.end(),
                     [](const EditSegment* x, const EditSegment* y) { return x->end() < y->end(); });
    Tick sum = 0;
    std::size_t cursor = 0;
    // With [0, 10) growing by 5, [10, 20) shrinking by 2 and a third starting at 25, the second
    // moves by 5 and the third by 3.
    for (const EditSegment* entry : entries) {
      while (cursor < changed.size() && changed[cursor]->end() <= entry->start) sum += deltas[changed[cursor++]->id];
      if (sum != 0) shifts[entry->id] = sum;
    }
  }

  const std::vector<std::pair<std::string_view, Tick>> direct(shifts.begin(), shifts.end());
  for (const auto& [id, offset] : direct) {
    const auto& group = group_of(segments.at(std::string(id)));
    if (!group) continue;
    auto members = group_members.find(*group);
    if (members == group_members.end()) continue;
    // A shift from the member's own layer wins over one from its group. Walking the copy keeps
    // these insertions from disturbing the loop.
    for (const EditSegment* member : members->second) shifts.try_emplace(member->id, offset);
  }

  SegmentChanges out;
  auto emit = [&](std::string_view id, std::optional<Tick> duration, Tick offset) {
    auto entry = segments.find(std::string(id));
    if (entry == segments.end()) {
      log::error(kTimelineDurationsTarget, "Segment not found: {} in change_durations", id);
      return;
    }
    EditSegment changed = entry->second;
    if (duration) changed.duration = *duration;
    changed.start = tick_add(changed.start, offset);
    out.push_back({SegmentChange::Kind::Update, std::move(changed)});
  };
  for (const auto& [id, d] : new_durations) {
    Tick offset = 0;
    if (auto shift = shifts.find(id); shift != shifts.end()) {
      offset = shift->second;
      // Erased so that the last loop does not send this segment again with its old duration.
      shifts.erase(shift);
    }
    emit(id, d, offset);
  }
  for (const auto& [id, offset] : shifts) emit(id, std::nullopt, offset);
  return out;
}

}  // namespace ostrel::store
