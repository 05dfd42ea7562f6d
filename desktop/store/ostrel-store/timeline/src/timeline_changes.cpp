/*
 * Turns the stored segments of a scene into EditSegments measured in ticks, and writes edited ones
 * back as a patch in seconds. collect_edit_segments builds the working map, apply_segment_updates
 * plays a change list onto a copy of such a map, and commit_segment_changes turns the list into
 * insertions and removals of one timeline patch. Each collected EditSegment points at its stored
 * segment, from which a commit copies the fields that the edit does not carry, so the scene must
 * stay alive and unchanged until then.
 */
#include "ostrel/store/timeline_changes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <utility>

#include "ostrel/store/clip_ref.hpp"
#include "ostrel/store/gen/patch_builders.hpp"

namespace ostrel::store {
namespace {

using timeline_ops::tick_seconds;
using timeline_ops::ticks;

// The clip's length, else its medium's, at the clip speed.
std::optional<Tick> source_duration_of(const Project& project, const ClipRef& ref, double speed) {
  const Clip* clip = find_clip(project, ref);
  if (clip == nullptr) return std::nullopt;
  // A clip of 10 seconds at speed 2 lasts 5 seconds on the timeline. The divisor comes from
  // segment_clip_speed and so is above 0.
  if (clip->duration) return ticks(*clip->duration / speed);
  auto media = project.medias.find(clip->media);
  if (media != project.medias.end() && media->second.duration) return ticks(*media->second.duration / speed);
  return std::nullopt;
}

// Points into `kind` so that write_times can change the value in place; null for kinds that are
// not clips.
double* clip_start_field(SceneTimelineSegmentKind& kind) {
  if (auto* video = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) return &video->clip_start;
  if (auto* audio = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) return &audio->clip_start;
  return nullptr;
}

// Two levels of absence: a null pointer means the kind has no such field, an empty optional that
// the clip is in no collapse group.
std::optional<std::string>* collapse_group_field(SceneTimelineSegmentKind& kind) {
  if (auto* video = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) return &video->collapse_group_id;
  if (auto* audio = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) return &audio->collapse_group_id;
  return nullptr;
}

// Writes start, duration and (for clips with a source start) the clip start into `copy`.
void write_times(SceneTimelineSegment& copy, const EditSegment& segment, double duration_seconds) {
  copy.start = tick_seconds(segment.start);
  copy.duration = duration_seconds;
  // Without a source start the copy keeps the clip start it was stored with.
  if (!segment.source_start) return;
  const double speed = segment_clip_speed(copy.kind);
  // Undoes the division made in collect_edit_segments: a source start of 3 seconds at speed 2 is
  // written as clip start 6.
  if (double* clip_start = clip_start_field(copy.kind)) *clip_start = tick_seconds(*segment.source_start) * speed;
}

// The new id for an old group id: the same for every insert of one change list.
std::string remapped(std::unordered_map<std::string, std::string>& ids, const std::string& old_id) {
  // An id is drawn just on the first sight of `old_id`; later lookups return the same one, so
  // segments that shared a group still share one after the insert.
  auto [entry, added] = ids.try_emplace(old_id);
  if (added) entry->second = new_uuid_v4();
  return entry->second;
}

}  // namespace

bool is_clip_kind(const SceneTimelineSegmentKind& kind) noexcept {
  return kind.is<SceneTimelineSegmentKind::VideoClip>() || kind.is<SceneTimelineSegmentKind::AudioClip>();
}

double segment_clip_speed(const SceneTimelineSegmentKind& kind) noexcept {
  std::optional<double> speed;
  if (const auto* video = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) speed = video->speed;
  if (const auto* audio = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) speed = audio->speed;
  // Callers divide by the result, so zero, negative, infinite and NaN speeds fall back to 1, as do
  // kinds that are not clips.
  if (speed && *speed > 0.0 && std::isfinite(*speed)) return *speed;
  return 1.0;
}

std::string new_uuid_v4() {
  // One generator per thread, so concurrent callers share no state and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  high = (high & ~0xF000ull) | 0x4000ull;                        // version 4
  low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);          // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  auto put = [&](std::uint64_t word, int from_nibble, int count) {
    // Nibble 0 is the top four bits of the word. Nibble 12 is shifted by 12, which is where the
    // version digit was set above.
    for (int i = from_nibble; i < from_nibble + count; ++i) out.push_back(kHex[(word >> (60 - 4 * i)) & 0xF]);
  };
  put(high, 0, 8);
  out.push_back('-');
  put(high, 8, 4);
  out.push_back('-');
  put(high, 12, 4);
  out.push_back('-');
  put(low, 0, 4);
  out.push_back('-');
  put(low, 4, 12);
  return out;
}

SceneSegmentMap collect_edit_segments(const Project& project, const ResolvedTimeline& timeline, const Scene& scene) {
  SceneSegmentMap out;
  out.reserve(scene.timeline.segments.size());
  for (const auto& [id, stored] : scene.timeline.segments) {
    EditSegment segment;
    segment.id = id;
    // Points into `scene`; removing the stored segment would leave it dangling.
    segment.segment = &stored;
    segment.start = ticks(stored.start);
    segment.duration = ticks(stored.duration);
    segment.layer = resolved_segment_layer(timeline, id);
    if (auto ref = clip_ref(stored.kind)) {
      const double speed = segment_clip_speed(stored.kind);
      // Clip starts count seconds of media, source starts count ticks of timeline: clip start 6 at
      // speed 2 becomes 3 seconds' worth of ticks.
      segment.source_start = ticks(ref->clip_start / speed);
      segment.source_duration = source_duration_of(project, *ref, speed);
    }
    out.emplace(id, std::move(segment));
  }
  return out;
}

// The copy still points at the same stored segment, so an insert of it takes its remaining fields
// from the original.
EditSegment segment_copy_with_new_id(const EditSegment& segment) {
  EditSegment copy = segment;
  copy.id = new_uuid_v4();
  return copy;
}

// Changes apply in list order, so the last one for an id wins. Inserts and updates act alike, and
// segments below the minimum length stay in the map, unlike in a commit.
SceneSegmentMap apply_segment_updates(const SceneSegmentMap& segments, const SegmentChanges& changes) {
  SceneSegmentMap out = segments;
  for (const SegmentChange& change : changes) {
    if (change.kind == SegmentChange::Kind::Remove) {
      out.erase(change.segment.id);
    } else {
      out.insert_or_assign(change.segment.id, change.segment);
    }
  }
  return out;
}

void commit_segment_changes(const SceneTimeline& timeline, const SceneTimelineScope& scope,
                            const SegmentChanges& changes, double now, Patches& patches) {
  SceneTimelinePatchBuilder builder = scene_timeline_patch_builder_new(timeline, scope);
  // Both maps live for one call, so inserting the same group in a later commit gives it another
  // new id.
  std::unordered_map<std::string, std::string> groups;
  std::unordered_map<std::string, std::string> collapse_groups;  // shared by video and audio clips
  for (const SegmentChange& change : changes) {
    const EditSegment& segment = change.segment;
    const double duration = tick_seconds(segment.duration);
    switch (change.kind) {
      case SegmentChange::Kind::Insert: {
        // A new segment that is too short, or has no stored segment to copy from, is left out
        // without an error.
        if (duration < kMinSegmentSeconds || segment.segment == nullptr) break;
        SceneTimelineSegment copy = *segment.segment;
        copy.id = segment.id;
        copy.created_at = now;
        write_times(copy, segment, duration);
        // Gives the inserted copies a group of their own, so they do not join the group of the
        // segments they were copied from.
        if (copy.group) copy.group = remapped(groups, *copy.group);
        if (auto* collapse = collapse_group_field(copy.kind); collapse != nullptr && collapse->has_value())
          *collapse = remapped(collapse_groups, **collapse);
        scene_timeline_patch_segments_minsert(builder, segment.id, std::move(copy));
        break;
      }
      case SegmentChange::Kind::Update: {
        // An update that shrinks a segment below the minimum length deletes it.
        if (duration < kMinSegmentSeconds) {
          scene_timeline_patch_segments_mremove(builder, segment.id);
          break;
        }
        if (segment.segment == nullptr) break;
        SceneTimelineSegment copy = *segment.segment;
        // Just the times change here; the id, creation time and groups stay as stored.
        write_times(copy, segment, duration);
        scene_timeline_patch_segments_minsert(builder, segment.id, std::move(copy));
        break;
      }
      case SegmentChange::Kind::Remove:
        scene_timeline_patch_segments_mremove(builder, segment.id);
        break;
    }
  }
  // The operations list their changes in the order of a hash map; removals go in id order so
  // that the patch does not depend on it.
  auto& removals = builder.patch().segments_mremove;
  // Must happen before the commit below takes the patch from the builder.
  std::sort(removals.begin(), removals.end());
  commit_scene_timeline_patch(builder, patches);
}

ReduceResult commit_segment_changes(const SceneTimeline& timeline, const SceneTimelineScope& scope,
                                    const SegmentChanges& changes, Patches& patches) {
  // Only a segment that is written new takes the time; without one the clock is not read.
  const bool writes_new_segment = std::any_of(changes.begin(), changes.end(), [](const SegmentChange& change) {
    // Has to match the condition under which the Insert case above writes a segment; if the two
    // drift apart, a new segment could be stamped with time 0.
    return change.kind == SegmentChange::Kind::Insert && change.segment.segment != nullptr &&
           tick_seconds(change.segment.duration) >= kMinSegmentSeconds;
  });
  double now = 0.0;
  if (writes_new_segment) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Returns before the commit, so `patches` is untouched on failure.
    if (since_epoch.count() < 0) return reducer_error("The system clock is set before the Unix epoch");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The part below a whole second, added as a fraction: 1.5 seconds is 1 plus 500000000 / 1e9.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    now = static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  commit_segment_changes(timeline, scope, changes, now, patches);
  return {};
}

// The ids in the result are pointers into `kind` and hold just as long as it does; the clip start
// is copied.
std::optional<ClipRef> clip_ref(const SceneTimelineSegmentKind& kind) {
  if (const auto* video = kind.get_if<SceneTimelineSegmentKind::VideoClip>())
    return ClipRef{&video->scene_id, &video->take_id, &video->clip_id, video->clip_start};
  if (const auto* audio = kind.get_if<SceneTimelineSegmentKind::AudioClip>())
    return ClipRef{&audio->scene_id, &audio->take_id, &audio->clip_id, audio->clip_start};
  return std::nullopt;
}

// Walks from scene to take to clip and gives null at the first id that is not found. The result
// points into `project`.
const Clip* find_clip(const Project& project, const ClipRef& ref) {
  auto scene = project.scenes.find(*ref.scene_id);
  if (scene == project.scenes.end()) return nullptr;
  auto take = scene->second.takes.find(*ref.take_id);
  if (take == scene->second.takes.end()) return nullptr;
  auto clip = take->second.clips.find(*ref.clip_id);
  return clip == take->second.clips.end() ? nullptr : &clip->second;
}

}  // namespace ostrel::store
