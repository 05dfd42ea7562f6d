// The time queries of the render timeline.
#include "ostrel/render/queries.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/log/log.hpp"

namespace ostrel::render {
namespace {

// The end is exclusive, so where two segments meet at 2.0, that time belongs to the later one
// alone.
template <class S>
bool segment_contains(const S& segment, double t) {
  return segment.segment_start_time <= t && t < segment.segment_end_time;
}

template <class Track>
const Track* track_by_id(const std::vector<Shared<Track>>& tracks, std::string_view id) {
  for (const auto& track : tracks) {
    if (track->id == id) return track.get();
  }
  return nullptr;
}

bool ends_sentence(std::string_view text) {
  // Trimmed of Unicode white space: ASCII white space and the multi-byte spaces in UTF-8.
  auto is_space_at_end = [](std::string_view s, std::size_t& len) {
    static constexpr std::string_view kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                   "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                                   "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    // Reads the last byte, so the caller has to rule out empty text first, as the loop condition
    // does.
    const char c = s.back();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      len = 1;
      return true;
    }
    for (std::string_view space : kSpaces) {
      if (s.ends_with(space)) {
        // These spaces take two or three bytes in UTF-8, and the whole sequence has to be removed
        // at once.
        len = space.size();
        return true;
      }
    }
    return false;
  };
  std::size_t len = 0;
  while (!text.empty() && is_space_at_end(text, len)) text.remove_suffix(len);
  // Text made up of white space alone does not end a sentence.
  if (text.empty()) return false;
  const char last = text.back();
  return last == '.' || last == '!' || last == '?';
}

// A pause must be longer than this to split a sentence; one of exactly this length does not.
constexpr double kSentenceGapSeconds = 0.3;

void hash_bytes(std::uint64_t& h, const void* data, std::size_t size) {
  // FNV-1a over the bytes in field order.
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
}

// Hashes the object's raw bytes, so it suits types without padding. Values that compare equal but
// differ in bits, such as 0.0 and -0.0, hash differently.
template <class T>
void hash_value(std::uint64_t& h, const T& v) {
  hash_bytes(h, &v, sizeof v);
}

// Present or absent first, then the value, so that an absent field and a zero differ.
template <class T, class F>
void hash_optional(std::uint64_t& h, const std::optional<T>& v, F&& hash_inner) {
  hash_value(h, static_cast<unsigned char>(v ? 1 : 0));
  if (v) hash_inner(*v);
}

// Rounds to millionths so that tiny differences share a key: 0.1234567 becomes 123457. NaN and
// values out of range are settled before the cast, which would be undefined for them.
std::int64_t quantised_ratio(float ratio) {
  const double scaled = std::round(static_cast<double>(ratio) * 1000000.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

}  // namespace

Shared<VideoTrack> video_track_by_id(const VideoTracks& tracks, std::string_view layer_id) {
  for (const auto& track : tracks) {
    if (track->id == layer_id) return track;
  }
  return nullptr;
}

// Null means either an unknown layer or a gap at t; the unknown layer is the one that gets logged.
Shared<VideoSegment> video_segment_at(const VideoTracks& tracks, double t, std::string_view layer_id) {
  const VideoTrack* track = track_by_id(tracks, layer_id);
  if (!track) {
    log::warn(kQueriesLogTarget, "Layer {} not found", layer_id);
    return nullptr;
  }
  for (const auto& segment : track->segments) {
    if (segment_contains(*segment, t)) return segment;
  }
  return nullptr;
}

// Collects the segments that overlap [a, b). For a = 2 and b = 4, one ending at 2 is left out and
// one starting at 4 ends the search.
std::vector<Shared<AudioSegment>> audio_segments_in_range(const RenderTimeline& timeline, double a, double b,
                                                          std::string_view track_id) {
  std::vector<Shared<AudioSegment>> out;
  const AudioTrack* track = track_by_id(timeline.audio, track_id);
  if (!track) {
    log::warn(kQueriesLogTarget, "Layer {} not found", track_id);
    return out;
  }
  for (const auto& segment : track->segments) {
    // Stopping early relies on the segments being sorted by start time.
    if (segment->segment_start_time >= b) break;
    if (segment->segment_end_time > a) out.push_back(segment);
  }
  return out;
}

// Pairs the segment at t with its predecessor in the list, which is null for the first. The
// predecessor need not touch it in time.
std::optional<LayoutSegmentsAt> layout_segments_at(const RenderTimeline& timeline, double t) {
  const auto& segments = timeline.layout->segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segment_contains(*segments[i], t)) return LayoutSegmentsAt{segments[i], i > 0 ? segments[i - 1] : nullptr};
  }
  return std::nullopt;
}

Shared<BackgroundSegment> background_segment_at(const RenderTimeline& timeline, double t) {
  for (const auto& segment : timeline.background->segments) {
    if (segment_contains(*segment, t)) return segment;
  }
  return nullptr;
}

Shared<CaptionsStyle> captions_style(const RenderTimeline& timeline) {
  if (!timeline.captions || !*timeline.captions) return nullptr;
  return (*timeline.captions)->style;
}

// Returns a reference into the timeline, so it must not outlive it.
const Shared<GlobalProperties>& global_properties(const RenderTimeline& timeline) { return timeline.global_properties; }

// Finds a word to anchor on, then widens in both directions until a long pause or closing
// punctuation. Take "Hi." 0-0.4, "We" 0.5-0.7, "go" 0.8-1.0 and "now" 1.5-1.8 at t = 0.45: the
// anchor is "We", the full stop blocks the way back and the 0.5 pause blocks the way on, leaving
// "We go".
CaptionSentence caption_sentence_at(const RenderTimeline& timeline, double t) {
  if (!timeline.captions || !*timeline.captions) return nullptr;
  const auto& words = (*timeline.captions)->transcript->segments;
  const std::size_t n = words.size();
  std::size_t j = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (words[i].start_time <= t && t < words[i].end_time) {
      j = i;
      break;
    }
  }
  // Between words the next one to start becomes the anchor, so a caption appears ahead of its
  // speech. After the last word there is none and the result is null.
  if (j == n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (t <= words[i].start_time) {
        j = i;
        break;
      }
    }
  }
  if (j == n) return nullptr;
  std::size_t c = j;
  while (c > 0) {
    if (words[c].start_time - words[c - 1].end_time > kSentenceGapSeconds || ends_sentence(words[c - 1].text)) break;
    --c;
  }
  std::size_t e = j;
  while (e + 1 < n) {
    if (words[e + 1].start_time - words[e].end_time > kSentenceGapSeconds || ends_sentence(words[e].text)) break;
    ++e;
  }
  // The words are copied, so the sentence stays valid independently of the timeline; e is
  // inclusive, hence the + 1.
  return std::make_shared<const std::vector<TranscriptSegment>>(words.begin() + static_cast<std::ptrdiff_t>(c),
                                                                words.begin() + static_cast<std::ptrdiff_t>(e + 1));
}

// The views point into the strings of kind, which must outlive the result. Unset layers are left
// out, so a position in the list does not tell which slot an id came from.
std::vector<std::string_view> layout_layer_ids(const LayoutKind& kind) {
  std::vector<std::string_view> ids;
  auto add = [&](const std::optional<std::string>& id) {
    if (id) ids.push_back(*id);
  };
  if (const auto* custom = kind.get_if<LayoutKind::Custom>()) {
    for (const CustomLayoutSource& source : custom->sources) ids.push_back(source.id);
  } else if (const auto* fullscreen = kind.get_if<LayoutKind::Fullscreen>()) {
    add(fullscreen->layer);
  } else if (const auto* corner = kind.get_if<LayoutKind::Corner>()) {
    add(corner->main_layer);
    add(corner->corner_layer);
  } else if (const auto* side = kind.get_if<LayoutKind::Side>()) {
    add(side->main_layer);
    add(side->side_layer);
  } else if (const auto* floating = kind.get_if<LayoutKind::FloatingSide>()) {
    add(floating->main_layer);
    add(floating->side_layer);
  }
  return ids;
}

// Folds the style's fields into one 64-bit key. The order of the calls is part of the key, so
// moving or adding one changes the result for the same style. Different styles can in principle
// share a key.
std::uint64_t captions_style_key(const CaptionsStyle& style) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto hash_float = [&](float v) { hash_value(h, v); };
  auto hash_colour = [&](const RgbaColor& c) {
    // Copied into an array to fix the channel order and keep padding out of the hash.
    const unsigned char bytes[4] = {c.r, c.g, c.b, c.a};
    hash_bytes(h, bytes, sizeof bytes);
  };
  auto hash_flag = [&](bool v) { hash_value(h, static_cast<unsigned char>(v ? 1 : 0)); };
  hash_optional(h, style.position, [&](const CaptionsPosition& position) {
    // The kind goes in first, so positions that carry no ratios still differ from one another.
    hash_value(h, static_cast<unsigned char>(position.kind()));
    if (const auto* custom = position.get_if<CaptionsPosition::Custom>()) {
      for (float ratio : {custom->x_ratio, custom->y_ratio, custom->width_ratio, custom->height_ratio}) {
        hash_value(h, quantised_ratio(ratio));
      }
    }
  });
  hash_optional(h, style.paragraph_mode, [&](CaptionsParagraphMode m) { hash_value(h, m); });
  hash_optional(h, style.text_size, hash_float);
  hash_optional(h, style.text_color, hash_colour);
  hash_optional(h, style.future_color, hash_colour);
  hash_optional(h, style.background_color, hash_colour);
  hash_optional(h, style.border_radius, hash_float);
  hash_optional(h, style.accent_color, hash_colour);
  hash_optional(h, style.highlight_color, hash_colour);
  hash_optional(h, style.casing_mode, [&](CaptionsCasingMode m) { hash_value(h, m); });
  hash_optional(h, style.font_families, [&](const std::vector<std::string>& families) {
    // The count and each length come before the bytes; without them {"ab", "c"} and {"a", "bc"}
    // would feed in the same bytes and collide.
    hash_value(h, static_cast<std::uint64_t>(families.size()));
    for (const std::string& family : families) {
      hash_value(h, static_cast<std::uint64_t>(family.size()));
      hash_bytes(h, family.data(), family.size());
    }
  });
  hash_optional(h, style.bold, hash_flag);
  hash_optional(h, style.italic, hash_flag);
  hash_optional(h, style.stroke_color, hash_colour);
  hash_optional(h, style.stroke_width, hash_float);
  return h;
}

}  // namespace ostrel::render
