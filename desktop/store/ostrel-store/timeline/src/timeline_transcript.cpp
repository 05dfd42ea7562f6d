#include "ostrel/store/timeline_transcript.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"
#include "ostrel/timeline_ops/intervals/non_overlapping_intervals.hpp"

namespace ostrel::store {
namespace {

constexpr std::string_view kTimelineTranscriptTarget = "ostrel_store::store::project::timeline::transcript";

// A word without a length of its own lasts this long, or up to the next word if that is sooner.
constexpr Tick kDefaultWordTicks = 2000;
// Words less visible than this fraction after cutting are dropped.
constexpr double kMinVisibleFraction = 0.1;
// Two placements of one word within this many ticks are the same word.
const Tick kSameWordTolerance = timeline_ops::ticks(0.001);

constexpr std::int32_t kRankMicrophoneWithCamera = 0;
constexpr std::int32_t kRankMicrophone = 1;
constexpr std::int32_t kRankUnknown = 10;
constexpr std::int32_t kRankSystemSound = 100;

using timeline_ops::tick_add;
using timeline_ops::tick_sub;
using timeline_ops::ticks;

struct Candidate {
  const std::string* media_id = nullptr;
  const Transcription* transcription = nullptr;
  Tick start = 0;
  Tick end = 0;
  Tick media_start = 0;
  double speed = 1.0;
  std::int32_t order = 0;
  std::int32_t rank = 0;
};

struct PlacedWord {
  const std::string* text = nullptr;
  const std::string* media_id = nullptr;
  Tick start = 0;
  Tick end = 0;
  Tick media_start = 0;
  Tick media_end = 0;
  Tick visible_media_duration = 0;
};

// The clip and the medium that an audio clip segment names, looked up through its scene, take
// and clip ids; the first lookup that fails is logged.
const Media* find_media(const Project& project, const SceneTimelineSegmentKind::AudioClip& clip,
                        const Clip** found_clip) {
  const auto scene = project.scenes.find(clip.scene_id);
  if (scene == project.scenes.end()) {
    log::error(kTimelineTranscriptTarget, "Scene '{}' not found while generating transcript", clip.scene_id);
    return nullptr;
  }
  const auto take = scene->second.takes.find(clip.take_id);
  if (take == scene->second.takes.end()) {
    log::error(kTimelineTranscriptTarget, "Take '{}' not found in scene '{}' while generating transcript", clip.take_id,
               clip.scene_id);
    return nullptr;
  }
  const auto stored = take->second.clips.find(clip.clip_id);
  if (stored == take->second.clips.end()) {
    log::error(kTimelineTranscriptTarget, "Clip '{}' not found in take '{}' while generating transcript", clip.clip_id,
               clip.take_id);
    return nullptr;
  }
  const auto media = project.medias.find(stored->second.media);
  if (media == project.medias.end()) {
    log::error(kTimelineTranscriptTarget, "Media '{}' not found while generating transcript", stored->second.media);
    return nullptr;
  }
  *found_clip = &stored->second;
  return &media->second;
}

// The ids of the camera video clips of one scene timeline by collapse group.
class CameraGroups {
 public:
  explicit CameraGroups(const SceneTimeline& timeline) {
    for (const auto& [id, segment] : timeline.segments) {
      const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>();
      if (video != nullptr && video->content_kind == VideoContentKind::Camera && video->collapse_group_id)
        ids_[*video->collapse_group_id].push_back(&segment.id);
    }
  }

  // Whether another segment is a camera clip of this collapse group: then a microphone
  // recording of the group belongs to a camera take.
  bool has_partner(const std::string& collapse_group_id, const std::string& segment_id) const {
    const auto it = ids_.find(collapse_group_id);
    if (it == ids_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::string* id) { return *id != segment_id; });
  }

 private:
  std::map<std::string_view, std::vector<const std::string*>, std::less<>> ids_;
};

std::int32_t rank_of(const CameraGroups& cameras, const SceneTimelineSegment& segment,
                     const SceneTimelineSegmentKind::AudioClip& clip) {
  if (!clip.content_kind) return kRankUnknown;
  if (*clip.content_kind == AudioContentKind::SystemSound) return kRankSystemSound;
  if (clip.collapse_group_id && cameras.has_partner(*clip.collapse_group_id, segment.id))
    return kRankMicrophoneWithCamera;
  return kRankMicrophone;
}

std::vector<Candidate> collect_candidates(const Project& project, const ResolvedTimeline& timeline) {
  std::vector<Candidate> candidates;
  for (const ResolvedScene& span : timeline.scenes) {
    const SceneTimeline& scene_timeline = span.scene->timeline;
    const CameraGroups cameras(scene_timeline);
    for (const auto& [id, segment] : scene_timeline.segments) {
      const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
      if (audio == nullptr) continue;
      const Clip* clip = nullptr;
      const Media* media = find_media(project, *audio, &clip);
      if (media == nullptr) continue;
      if (!media->transcription_status) continue;
      const auto* success = media->transcription_status->get_if<TranscriptionStatus::Success>();
      if (success == nullptr) continue;
      Candidate c;
      c.start = tick_add(ticks(segment.start), span.absolute_start_time);
      c.end = std::min(tick_add(c.start, ticks(segment.duration)), span.absolute_end_time);
      if (c.end < c.start) continue;
      c.media_id = &clip->media;
      c.transcription = &success->transcription;
      c.media_start = tick_add(ticks(audio->clip_start), ticks(clip->start_offset));
      c.speed = audio->speed && *audio->speed > 0 ? *audio->speed : 1.0;
      c.order = segment.order;
      c.rank = rank_of(cameras, segment, *audio);
      candidates.push_back(c);
    }
  }
  return candidates;
}

// Keeps, in preference order, the candidates that overlap none kept before.
std::vector<Candidate> select_candidates(std::vector<Candidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.order != b.order) return a.order > b.order;
    return a.start < b.start;
  });
  std::vector<Candidate> kept;
  timeline_ops::NonOverlappingIntervals taken;
  for (const Candidate& c : candidates) {
    if (taken.overlaps(c.start, c.end)) continue;
    taken.insert(c.start, c.end);
    kept.push_back(c);
  }
  return kept;
}

// A media time in project ticks on the candidate's segment.
Tick timeline_time(const Candidate& c, Tick media_time) {
  const double seconds = static_cast<double>(tick_sub(media_time, c.media_start)) / 10000.0;
  return tick_add(c.start, ticks(seconds / c.speed));
}

void place_words(const Candidate& c, std::vector<PlacedWord>& out) {
  for (const TranscriptionSegment& segment : c.transcription->segments) {
    const auto& tokens = segment.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Tick ts = ticks(tokens[i].start);
      const Tick te = ticks(tokens[i].end);
      const Tick ws = timeline_time(c, ts);
      const Tick we = timeline_time(c, te);
      Tick d = tick_sub(we, ws);
      if (d <= 0) {
        // No length of its own: up to the next word of the segment, at most the default.
        if (i + 1 < tokens.size()) {
          const Tick ns = timeline_time(c, ticks(tokens[i + 1].start));
          if (ns <= we) continue;
          d = std::min(kDefaultWordTicks, tick_sub(ns, ws));
          if (d <= 0) continue;
        } else {
          d = kDefaultWordTicks;
        }
      }
      const Tick vs = std::max(c.start, ws);
      const Tick ve = std::min(c.end, tick_add(ws, d));
      if (ve <= vs || ve < 0) continue;
      const double visible = static_cast<double>(tick_sub(ve, vs)) / 10000.0;
      if (visible / (static_cast<double>(d) / 10000.0) < kMinVisibleFraction) continue;
      out.push_back({&tokens[i].text, c.media_id, vs, ve, ts, te, ticks(visible * c.speed)});
    }
  }
}

bool within_tolerance(Tick a, Tick b) {
  const Tick difference = tick_sub(a, b);
  return difference >= -kSameWordTolerance && difference <= kSameWordTolerance;
}

// The same spoken word placed twice, where one recording goes on across adjacent segments.
bool same_word(const PlacedWord& last, const PlacedWord& next) {
  return *last.media_id == *next.media_id && *last.text == *next.text &&
         within_tolerance(last.media_start, next.media_start) && within_tolerance(last.media_end, next.media_end) &&
         next.start <= tick_add(last.end, kSameWordTolerance);
}

}  // namespace

std::vector<TranscriptWord> generate_scene_transcript(const Project& project, const ResolvedTimeline& timeline) {
  const auto kept = select_candidates(collect_candidates(project, timeline));
  std::vector<PlacedWord> placed;
  for (const Candidate& c : kept) place_words(c, placed);
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedWord& a, const PlacedWord& b) { return a.start < b.start; });

  std::vector<PlacedWord> unique;
  unique.reserve(placed.size());
  if (placed.size() < 2) {
    unique = std::move(placed);
  } else {
    for (PlacedWord& word : placed) {
      if (!unique.empty() && same_word(unique.back(), word)) {
        // The placement that shows more of the word wins; the earlier one on a near tie.
        if (word.visible_media_duration > tick_add(unique.back().visible_media_duration, kSameWordTolerance))
          unique.back() = word;
        continue;
      }
      unique.push_back(word);
    }
  }

  std::vector<TranscriptWord> words;
  words.reserve(unique.size());
  for (const PlacedWord& word : unique) words.push_back({*word.text, word.start, word.end});
  return words;
}

}  // namespace ostrel::store
