// Conversions between store records and persisted records.
#include "ostrel/store_persistence/mappings.hpp"

#include <string_view>
#include <type_traits>

#include "ostrel/log/log.hpp"
#include "unit_enums.hpp"

namespace ostrel::store_persistence {

namespace {

// Turns stored records into the store's records and back, with no error result in either
// direction. Variants go through std::visit with an overloaded set of lambdas, one per
// alternative, so an alternative without a lambda does not compile; plain enums go through
// same_unit, and structs are copied member by member. The small helpers for sources, colours and
// sizes serve the larger conversions of layouts, segments, backgrounds and captions. The
// directions are not exact inverses: defaults filled in and older forms resolved while loading are
// saved as ordinary current values. The functions share only constants, so they can be called in
// any order.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets overloaded{...} take its base types from the lambdas listed in it, whose types have no
// names that could be written out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Converts an optional enum and keeps "not set" as it is: an absent value does not become the
// first enumerator or any other default.
template <class To, class From>
std::optional<To> opt_unit(const std::optional<From>& v) {
  if (!v) return std::nullopt;
  return same_unit<To>(*v);
}

// A source stored without a content kind stays without one. Only the older layout forms get a
// fallback source, and that happens in legacy_source.
st::LayoutSource map_layout_source(const st::PersistedLayoutSource& v) {
  return st::LayoutSource{opt_unit<st::VideoContentKind>(v.content_kind), v.layer_index};
}
st::PersistedLayoutSource persist_layout_source(const st::LayoutSource& v) {
  return st::PersistedLayoutSource{opt_unit<st::PersistedVideoContentKind>(v.content_kind), v.layer_index};
}

// The channels are copied without scaling and filled in by position, so the member order of both
// colour types has to stay r, g, b.
st::RgbColor map_rgb(const st::PersistedRgbColor& c) { return {c.r, c.g, c.b}; }
st::PersistedRgbColor persist_rgb(const st::RgbColor& c) { return {c.r, c.g, c.b}; }

// A template because the captions store their colours in two persisted types; P is deduced from
// the field that is passed in.
template <class P>
std::optional<st::RgbaColor> map_rgba(const std::optional<P>& c) {
  if (!c) return std::nullopt;
  return st::RgbaColor{c->r, c->g, c->b, c->a};
}
// Here P appears only in the return type and cannot be deduced, so the caller names the persisted
// colour type of the field it fills.
template <class P>
std::optional<P> persist_rgba(const std::optional<st::RgbaColor>& c) {
  if (!c) return std::nullopt;
  return P{c->r, c->g, c->b, c->a};
}

// Only Fixed carries a ratio. The other case is not tested by name: whatever is not Fixed becomes
// Adaptive, so a further alternative would compile here without being handled, unlike in the
// std::visit conversions.
std::optional<st::SideLayoutSizeBehavior> map_side_size(const std::optional<st::PersistedSideLayoutSizeBehavior>& v) {
  if (!v) return std::nullopt;
  if (const auto* f = v->get_if<st::PersistedSideLayoutSizeBehavior::Fixed>())
    return st::SideLayoutSizeBehavior{st::SideLayoutSizeBehavior::Fixed{f->ratio}};
  return st::SideLayoutSizeBehavior{st::SideLayoutSizeBehavior::Adaptive{}};
}
// Follows the same rule as map_side_size: not set stays not set, Fixed keeps its ratio, and
// anything else is written as Adaptive.
std::optional<st::PersistedSideLayoutSizeBehavior> persist_side_size(const std::optional<st::SideLayoutSizeBehavior>& v) {
  if (!v) return std::nullopt;
  if (const auto* f = v->get_if<st::SideLayoutSizeBehavior::Fixed>())
    return st::PersistedSideLayoutSizeBehavior{st::PersistedSideLayoutSizeBehavior::Fixed{f->ratio}};
  return st::PersistedSideLayoutSizeBehavior{st::PersistedSideLayoutSizeBehavior::Adaptive{}};
}

// The sources assumed for older layouts that name none, all on layer index 0. The plain one has no
// content kind, for layouts that do not tell screen from camera.
const st::LayoutSource kScreenSource{st::VideoContentKind::Screen, 0};
const st::LayoutSource kCameraSource{st::VideoContentKind::Camera, 0};
const st::LayoutSource kPlainSource{std::nullopt, 0};

// A stored source is taken whole. If it is present but has no content kind, the kind stays unset;
// it is not filled in from the fallback.
st::LayoutSource legacy_source(const std::optional<st::PersistedLayoutSource>& v, const st::LayoutSource& fallback) {
  return v ? map_layout_source(*v) : fallback;
}

}  // namespace

// ---- media -----------------------------------------------------------------------------------

st::MediaStatus map_media_status(const st::PersistedMediaStatus& v) {
  using P = st::PersistedMediaStatus;
  using S = st::MediaStatus;
  // Each lambda states its return type because std::visit needs the same type from all of them.
  // Importing exists only on the persisted side, so its conversion goes one way: once the loaded
  // project is saved, the row holds an ordinary Error with this text.
  return std::visit(overloaded{
                        [](const P::Recording&) -> S { return S::Recording{}; },
                        [](const P::Ready&) -> S { return S::Ready{}; },
                        [](const P::Recovering& r) -> S { return S::Recovering{r.progress}; },
                        [](const P::Error& e) -> S { return S::Error{e.error}; },
                        [](const P::Importing&) -> S { return S::Error{"Stuck in legacy importing status"}; },
                    },
                    v.value);
}

st::PersistedMediaStatus persist_media_status(const st::MediaStatus& v) {
  using P = st::PersistedMediaStatus;
  using S = st::MediaStatus;
  // The store has no Importing status, so a save never writes one; loading that form matters only
  // for files that already contain it.
  return std::visit(overloaded{
                        [](const S::Recording&) -> P { return P::Recording{}; },
                        [](const S::Ready&) -> P { return P::Ready{}; },
                        [](const S::Recovering& r) -> P { return P::Recovering{r.progress}; },
                        [](const S::Error& e) -> P { return P::Error{e.error}; },
                    },
                    v.value);
}

st::TranscriptionStatus map_transcription_status(const st::PersistedTranscriptionStatus& v) {
  using P = st::PersistedTranscriptionStatus;
  using S = st::TranscriptionStatus;
  return std::visit(overloaded{
                        [](const P::Pending& p) -> S { return S::Pending{p.progress}; },
                        [](const P::Success& s) -> S {
                          // Segments and tokens have different types on the two sides, so the
                          // vectors cannot be assigned and are rebuilt level by level. Order and
                          // counts are kept: segments of 3 and 0 tokens come out as segments of 3
                          // and 0 tokens.
                          st::Transcription t;
                          t.engine = s.transcription.engine;
                          t.segments.reserve(s.transcription.segments.size());
                          for (const auto& seg : s.transcription.segments) {
                            st::TranscriptionSegment out;
                            out.tokens.reserve(seg.tokens.size());
                            // Filled in by position: text, start, end. Start and end must keep
                            // this order in both token types, since swapping them could still
                            // compile.
                            for (const auto& tok : seg.tokens) out.tokens.push_back({tok.text, tok.start, tok.end});
                            t.segments.push_back(std::move(out));
                          }
                          return S::Success{std::move(t)};
                        },
                        [](const P::Failed& f) -> S { return S::Failed{f.error}; },
                        [](const P::Cancelled&) -> S { return S::Cancelled{}; },
                    },
                    v.value);
}

st::PersistedTranscriptionStatus persist_transcription_status(const st::TranscriptionStatus& v) {
  using P = st::PersistedTranscriptionStatus;
  using S = st::TranscriptionStatus;
  return std::visit(overloaded{
                        [](const S::Pending& p) -> P { return P::Pending{p.progress}; },
                        [](const S::Success& s) -> P {
                          // The same rebuilding in the other direction. The source is const, so
                          // the token texts are copied and the store's transcription stays intact.
                          st::PersistedTranscription t;
                          t.engine = s.transcription.engine;
                          t.segments.reserve(s.transcription.segments.size());
                          for (const auto& seg : s.transcription.segments) {
                            st::PersistedTranscriptionSegment out;
                            out.tokens.reserve(seg.tokens.size());
                            for (const auto& tok : seg.tokens) out.tokens.push_back({tok.text, tok.start, tok.end});
                            t.segments.push_back(std::move(out));
                          }
                          // The finished local is moved into the alternative, which avoids a
                          // second copy of all segments and tokens.
                          return P::Success{std::move(t)};
                        },
                        [](const S::Failed& f) -> P { return P::Failed{f.error}; },
                        [](const S::Cancelled&) -> P { return P::Cancelled{}; },
                    },
                    v.value);
}

// Filled in by position, with max_peak between the two loudness values. Reordering the members of
// either struct could compile and quietly exchange values, so both structs and both functions have
// to change together.
st::MediaAudioStats map_audio_stats(const st::PersistedMediaAudioStats& v) {
  return {v.overall_lufs_db, v.max_peak, v.max_lufs_db, v.snr_db};
}
st::PersistedMediaAudioStats persist_audio_stats(const st::MediaAudioStats& v) {
  return {v.overall_lufs_db, v.max_peak, v.max_lufs_db, v.snr_db};
}

st::MediaTrack map_media_track(st::PersistedMediaTrack v) { return same_unit<st::MediaTrack>(v); }
st::PersistedMediaTrack persist_media_track(st::MediaTrack v) { return same_unit<st::PersistedMediaTrack>(v); }

st::ActiveProjectTool map_active_tool(st::PersistedActiveProjectTool v) { return same_unit<st::ActiveProjectTool>(v); }
st::PersistedActiveProjectTool persist_active_tool(st::ActiveProjectTool v) {
  return same_unit<st::PersistedActiveProjectTool>(v);
}

// Written out as a switch because Hidden has no counterpart in the store's enum: it becomes an
// empty optional, which persist_cursor_style turns back into Hidden.
std::optional<st::CursorStyle> map_cursor_style(st::PersistedCursorStyle v) {
  switch (v) {
    case st::PersistedCursorStyle::Hidden: return std::nullopt;
    case st::PersistedCursorStyle::Mac: return st::CursorStyle::Mac;
    case st::PersistedCursorStyle::Windows: return st::CursorStyle::Windows;
  }
  // Reached only by a value that is none of the enumerators; it is treated like Hidden. The switch
  // has no default label, so compilers can warn about an enumerator that is not handled.
  return std::nullopt;
}
st::PersistedCursorStyle persist_cursor_style(const std::optional<st::CursorStyle>& v) {
  if (!v) return st::PersistedCursorStyle::Hidden;
  // A choice of two: any style other than Mac is written as Windows, so a new style needs its own
  // case here and in map_cursor_style.
  return *v == st::CursorStyle::Mac ? st::PersistedCursorStyle::Mac : st::PersistedCursorStyle::Windows;
}

st::CursorFollowingMode map_cursor_following_mode(st::PersistedCursorFollowingMode v) {
  return same_unit<st::CursorFollowingMode>(v);
}
st::PersistedCursorFollowingMode persist_cursor_following_mode(st::CursorFollowingMode v) {
  return same_unit<st::PersistedCursorFollowingMode>(v);
}

// ---- sources ---------------------------------------------------------------------------------

st::SourceConfiguration map_source_configuration(const st::PersistedSourceConfiguration& v) {
  using P = st::PersistedSourceConfiguration;
  using S = st::SourceConfiguration;
  return std::visit(overloaded{
                        [](const P::Screen& s) -> S {
                          std::optional<st::ScreenRegion> region;
                          // A missing region stays missing and does not become a region of size
                          // zero, so the two remain distinct after a load.
                          if (s.region) region = st::ScreenRegion{s.region->x, s.region->y, s.region->width, s.region->height};
                          return S::Screen{region};
                        },
                        [](const P::Camera& c) -> S { return S::Camera{c.width, c.height, c.framerate}; },
                    },
                    v.value);
}

// Both directions share this name, unlike the map and persist pairs; the argument's type selects
// the overload.
st::PersistedSourceConfiguration map_source_configuration(const st::SourceConfiguration& v) {
  using P = st::PersistedSourceConfiguration;
  using S = st::SourceConfiguration;
  return std::visit(overloaded{
                        [](const S::Screen& s) -> P {
                          std::optional<st::PersistedScreenRegion> region;
                          if (s.region)
                            region = st::PersistedScreenRegion{s.region->x, s.region->y, s.region->width, s.region->height};
                          return P::Screen{region};
                        },
                        [](const S::Camera& c) -> P { return P::Camera{c.width, c.height, c.framerate}; },
                    },
                    v.value);
}

st::SourceKind map_source_kind(const st::PersistedSourceKind& v) {
  using P = st::PersistedSourceKind;
  using S = st::SourceKind;
  // Only Screen carries data. Its is_window flag has to be passed on, or a window source would
  // come back as a different kind of screen source.
  return std::visit(overloaded{
                        [](const P::Camera&) -> S { return S::Camera{}; },
                        [](const P::Microphone&) -> S { return S::Microphone{}; },
                        [](const P::Screen& s) -> S { return S::Screen{s.is_window}; },
                        [](const P::SystemSound&) -> S { return S::SystemSound{}; },
                    },
                    v.value);
}

st::PersistedSourceKind persist_source_kind(const st::SourceKind& v) {
  using P = st::PersistedSourceKind;
  using S = st::SourceKind;
  return std::visit(overloaded{
                        [](const S::Camera&) -> P { return P::Camera{}; },
                        [](const S::Microphone&) -> P { return P::Microphone{}; },
                        [](const S::Screen& s) -> P { return P::Screen{s.is_window}; },
                        [](const S::SystemSound&) -> P { return P::SystemSound{}; },
                    },
                    v.value);
}

// Only the kind needs converting; the affinities are copied straight across. The activity database
// calls this once for each entry of its stored source list.
st::LatestProjectSourceConfig map_latest_project_source_config(const st::PersistedLatestProjectSourceConfig& v) {
  return {map_source_kind(v.project_source_kind), v.preferred_source_affinities};
}
st::PersistedLatestProjectSourceConfig persist_latest_project_source_config(const st::LatestProjectSourceConfig& v) {
  return {persist_source_kind(v.project_source_kind), v.preferred_source_affinities};
}

// ---- layouts ---------------------------------------------------------------------------------

st::CustomLayoutSource map_custom_layout_source_v2(const st::PersistedCustomLayoutSource& v) {
  st::CustomLayoutSource out;
  out.source = map_layout_source(v.source);
  // Each ratio falls back by itself, and only when it is absent; a stored 0 is kept. A source with
  // just x_ratio 0.25 loads as x 0.25, y 0.1, width 0.8, height 0.8. With nothing stored the box
  // runs from 0.1 to 0.9 on both axes, which centres it.
  out.x_ratio = v.x_ratio.value_or(0.1);
  out.y_ratio = v.y_ratio.value_or(0.1);
  out.width_ratio = v.width_ratio.value_or(0.8);
  out.height_ratio = v.height_ratio.value_or(0.8);
  out.border_radius_ratio = v.border_radius_ratio.value_or(0.0);
  out.lock_aspect_ratio = v.lock_aspect_ratio;
  out.overflow = v.overflow;
  // Unlike the ratios, the corner shape gets no default here: when it is absent, the store's
  // record says so too.
  out.corner_shape = opt_unit<st::CustomLayoutCornerShape>(v.corner_shape);
  return out;
}

st::LayoutKind map_layout_kind(const st::PersistedLayoutKind& v) {
  using P = st::PersistedLayoutKind;
  using S = st::LayoutKind;
  return std::visit(
      overloaded{
          [](const P::Fullscreen& f) -> S {
            // A fit that is not stored stays unset and is not resolved to a particular behaviour
            // at this point.
            return S::Fullscreen{map_layout_source(f.source), opt_unit<st::LayoutFitBehavior>(f.fit)};
          },
          [](const P::Corner& c) -> S {
            // The members are assigned by name, so the two sources, which have the same type,
            // cannot trade places if the struct's member order changes.
            S::Corner out;
            out.main_source = map_layout_source(c.main_source);
            out.corner_source = map_layout_source(c.corner_source);
            out.corner_shape = opt_unit<st::LayoutCornerShape>(c.corner_shape);
            out.main_fit = opt_unit<st::LayoutFitBehavior>(c.main_fit);
            return out;
          },
          [](const P::Side& s) -> S {
            S::Side out;
            out.main_source = map_layout_source(s.main_source);
            out.main_size = map_side_size(s.main_size);
            out.side_source = map_layout_source(s.side_source);
            return out;
          },
          [](const P::Custom& c) -> S {
            // The sources keep their stored order, and each one gets the defaults for missing
            // ratios separately.
            S::Custom out;
            out.sources.reserve(c.sources.size());
            for (const auto& src : c.sources) out.sources.push_back(map_custom_layout_source_v2(src));
            return out;
          },
      },
      v.value);
}

st::PersistedLayoutKind persist_layout_kind(const st::LayoutKind& v) {
  using P = st::PersistedLayoutKind;
  using S = st::LayoutKind;
  // The inverse of map_layout_kind, and the only layout form written: layouts that were loaded
  // from the older form are also saved through here.
  return std::visit(
      overloaded{
          [](const S::Fullscreen& f) -> P {
            return P::Fullscreen{persist_layout_source(f.source), opt_unit<st::PersistedLayoutFitBehavior>(f.fit)};
          },
          [](const S::Corner& c) -> P {
            P::Corner out;
            out.main_source = persist_layout_source(c.main_source);
            out.corner_source = persist_layout_source(c.corner_source);
            out.main_fit = opt_unit<st::PersistedLayoutFitBehavior>(c.main_fit);
            out.corner_shape = opt_unit<st::PersistedLayoutCornerShape>(c.corner_shape);
            return out;
          },
          [](const S::Side& s) -> P {
            P::Side out;
            out.main_source = persist_layout_source(s.main_source);
            out.side_source = persist_layout_source(s.side_source);
            out.main_size = persist_side_size(s.main_size);
            return out;
          },
          [](const S::Custom& c) -> P {
            P::Custom out;
            out.sources.reserve(c.sources.size());
            for (const auto& src : c.sources) {
              st::PersistedCustomLayoutSource p;
              p.source = persist_layout_source(src.source);
              // The ratios are plain values in the store, so each one is written. A ratio that was
              // missing and loaded as 0.1 is stored as an explicit 0.1 from the next save on.
              p.x_ratio = src.x_ratio;
              p.y_ratio = src.y_ratio;
              p.width_ratio = src.width_ratio;
              p.height_ratio = src.height_ratio;
              p.border_radius_ratio = src.border_radius_ratio;
              p.lock_aspect_ratio = src.lock_aspect_ratio;
              p.overflow = src.overflow;
              p.corner_shape = opt_unit<st::PersistedCustomLayoutCornerShape>(src.corner_shape);
              out.sources.push_back(std::move(p));
            }
            return out;
          },
      },
      v.value);
}

std::vector<st::CustomLayoutSource> map_custom_layout_sources(
    const std::vector<st::LegacyPersistedCustomLayoutSource>& sources) {
  std::vector<st::CustomLayoutSource> out;
  out.reserve(sources.size());
  for (const auto& s : sources) {
    st::CustomLayoutSource c;
    // The older form has no source field, so the kind is read from the start of the id. Both words
    // have six letters: "Screen-2" gives "Screen", and "Camera" matches as it is. A shorter id
    // yields the whole id without an error, matches neither word and gets the plain source. The
    // comparison is case-sensitive.
    const std::string_view prefix = std::string_view(s.id).substr(0, 6);
    if (prefix == "Screen")
      c.source = kScreenSource;
    else if (prefix == "Camera")
      c.source = kCameraSource;
    else
      c.source = kPlainSource;
    // x_ratio alone decides which form an entry has. When it is present, pixel values are ignored
    // and the other ratios fall back one by one; when it is absent, the other ratios are not
    // looked at.
    if (s.x_ratio) {
      c.x_ratio = *s.x_ratio;
      c.y_ratio = s.y_ratio.value_or(0.1);
      c.width_ratio = s.width_ratio.value_or(0.8);
      c.height_ratio = s.height_ratio.value_or(0.8);
      c.border_radius_ratio = s.border_radius_ratio.value_or(0.0);
    } else if (s.x) {
      // Pixels of the 1920 by 1080 reference canvas of the oldest files.
      c.x_ratio = *s.x / 1920.0;
      // Dividing by a floating-point constant keeps the fraction: y 108 gives 108 / 1080 = 0.1. A
      // missing y means the top edge, 0, and not the 0.1 used for the ratio form.
      c.y_ratio = s.y ? *s.y / 1080.0 : 0.0;
      // A missing size counts as 1000 pixels on either axis, so the ratios differ: 1000 / 1920 is
      // about 0.52 in width and 1000 / 1080 about 0.93 in height.
      c.width_ratio = (s.width ? *s.width : 1000) / 1920.0;
      c.height_ratio = (s.height ? *s.height : 1000) / 1080.0;
      // The radius is measured against the canvas height, not the width: 54 pixels become 54 /
      // 1080 = 0.05.
      c.border_radius_ratio = s.border_radius ? *s.border_radius / 1080.0 : 0.0;
      log::warn(kMappingsTarget,
                "Using legacy properties for custom layout source {}, x_ratio: {}, y_ratio: {}, width_ratio: {}, "
                "height_ratio: {}, border_radius_ratio: {}",
                s.id, c.x_ratio, c.y_ratio, c.width_ratio, c.height_ratio, c.border_radius_ratio);
    } else {
      // Neither x_ratio nor x is present. The entry is kept with the same default box as a current
      // source, so the layout does not lose a source.
      log::warn(kMappingsTarget, "No new or legacy properties found for custom layout source, using defaults");
      c.x_ratio = 0.1;
      c.y_ratio = 0.1;
      c.width_ratio = 0.8;
      c.height_ratio = 0.8;
      c.border_radius_ratio = 0.0;
    }
    // Overflow and corner shape are not set for older entries; they keep the values a new
    // CustomLayoutSource starts with.
    c.lock_aspect_ratio = s.lock_aspect_ratio;
    out.push_back(std::move(c));
  }
  return out;
}

st::LayoutKind map_legacy_layout_kind(const st::LegacyPersistedLayoutKind& v) {
  using L = st::LegacyPersistedLayoutKind;
  using S = st::LayoutKind;
  // Every older layout has a current counterpart: the three fullscreen forms differ only in the
  // fallback source and all become Fullscreen with no fit. The screen is the main source in the
  // corner and side forms, and the camera is the smaller one.
  return std::visit(overloaded{
                        [](const L::CameraFullscreen& f) -> S {
                          return S::Fullscreen{legacy_source(f.camera_source, kCameraSource), std::nullopt};
                        },
                        [](const L::ScreenFullscreen& f) -> S {
                          return S::Fullscreen{legacy_source(f.screen_source, kScreenSource), std::nullopt};
                        },
                        [](const L::VideoFullscreen& f) -> S {
                          return S::Fullscreen{legacy_source(f.video_source, kPlainSource), std::nullopt};
                        },
                        [](const L::ScreenWithCameraCorner& c) -> S {
                          // Only the two sources are filled in. Corner shape and fit keep the
                          // values of a new Corner, since nothing is taken from the older form for
                          // them.
                          S::Corner out;
                          out.main_source = legacy_source(c.screen_source, kScreenSource);
                          out.corner_source = legacy_source(c.camera_source, kCameraSource);
                          return out;
                        },
                        [](const L::ScreenWithCameraSide& c) -> S {
                          // The main size is left as a new Side has it; only the sources come from
                          // the older form.
                          S::Side out;
                          out.main_source = legacy_source(c.screen_source, kScreenSource);
                          out.side_source = legacy_source(c.camera_source, kCameraSource);
                          return out;
                        },
                        [](const L::Custom& c) -> S { return S::Custom{map_custom_layout_sources(c.sources)}; },
                    },
                    v.value);
}

namespace {
// The alternative `Alt` of `v`: the one it holds when it holds that one already (its storage kept;
// the caller assigns every field of it), a new one otherwise.
template <class Alt, class Variant>
Alt& alternative_of(Variant& v) {
  if (auto* held = std::get_if<Alt>(&v)) return *held;
  // Destroys whatever alternative was held before, so references into the old one must not be used
  // afterwards.
  return v.template emplace<Alt>();
}
}  // namespace

// v is consumed: the lambdas take its alternatives by non-const reference so that the id strings
// can be moved out. Afterwards the persisted segment still exists, but its moved texts must not be
// read.
void map_segment_kind_into(st::PersistedSceneTimelineSegmentKind&& v, st::SceneTimelineSegmentKind& dest) {
  using P = st::PersistedSceneTimelineSegmentKind;
  using S = st::SceneTimelineSegmentKind;
  std::visit(
      overloaded{
          [&dest](P::VideoClip& c) {
            // The clip kinds reuse an alternative that dest already holds, so each field below has
            // to be assigned even when it is empty. A field added to the struct but not here would
            // keep the value of the segment held before.
            auto& out = alternative_of<S::VideoClip>(dest.value);
            out.scene_id = std::move(c.scene_id);
            out.take_id = std::move(c.take_id);
            out.clip_id = std::move(c.clip_id);
            out.clip_start = c.clip_start;
            out.collapse_group_id = std::move(c.collapse_group_id);
            out.content_kind = opt_unit<st::VideoContentKind>(c.content_kind);
            out.mirrored = c.mirrored;
            // The else branch is needed because of that reuse: without the reset, a clip with no
            // crop would inherit the crop of the previous clip in dest.
            if (c.crop)
              out.crop = st::CropRect{c.crop->x_ratio, c.crop->y_ratio, c.crop->width_ratio, c.crop->height_ratio};
            else
              out.crop.reset();
            out.speed = c.speed;
          },
          [&dest](P::AudioClip& c) {
            // Reused in the same way as the video clip, so the optional filters and kinds are
            // assigned directly, which also carries over "not set".
            auto& out = alternative_of<S::AudioClip>(dest.value);
            out.scene_id = std::move(c.scene_id);
            out.take_id = std::move(c.take_id);
            out.clip_id = std::move(c.clip_id);
            out.clip_start = c.clip_start;
            out.collapse_group_id = std::move(c.collapse_group_id);
            out.volume_filter = c.volume_filter;
            out.noise_cancelling_filter = c.noise_cancelling_filter;
            out.noise_cancelling_mode = opt_unit<st::NoiseCancellingMode>(c.noise_cancelling_mode);
            out.content_kind = opt_unit<st::AudioContentKind>(c.content_kind);
            out.voice_enhancement_filter = c.voice_enhancement_filter;
            out.speed = c.speed;
          },
          [&dest](P::Layout& l) {
            // Emplaced anew instead of reused, because the branches below may assign nothing: with
            // neither layout stored, the segment must not keep an earlier segment's layout.
            auto& out = dest.value.emplace<S::Layout>();
            // The current layout wins when both are stored; the older one is then not even
            // converted, so none of its warnings are logged.
            if (l.layout_kind_v2)
              out.layout_kind = map_layout_kind(*l.layout_kind_v2);
            else if (l.layout_kind)
              out.layout_kind = map_legacy_layout_kind(*l.layout_kind);
          },
          [&dest](P::ScreenZoom& z) {
            // Also built anew, so a stored segment without zoom data ends up without any zoom.
            auto& out = dest.value.emplace<S::ScreenZoom>();
            if (z.screen_zoom) {
              st::ScreenZoom zoom;
              zoom.zoom_factor = z.screen_zoom->zoom_factor;
              // A missing focus point is left as a new ScreenZoom has it. A point that is present
              // but not a Position becomes Cursor, which carries no coordinates.
              if (const auto& fp = z.screen_zoom->focus_point) {
                if (const auto* pos = fp->get_if<st::PersistedScreenZoomFocusPoint::Position>())
                  zoom.focus_point = st::ScreenZoomFocusPoint{st::ScreenZoomFocusPoint::Position{pos->x_ratio, pos->y_ratio}};
                else
                  zoom.focus_point = st::ScreenZoomFocusPoint{st::ScreenZoomFocusPoint::Cursor{}};
              }
              out.screen_zoom = std::move(zoom);
            }
          },
          [&dest](P::ScreenBlur& b) {
            auto& out = dest.value.emplace<S::ScreenBlur>();
            if (b.screen_blur) {
              const auto& sb = *b.screen_blur;
              // Filled in by position: x, y, width, height and then the kind. The order has to
              // match the member order of ScreenBlur.
              out.screen_blur = st::ScreenBlur{sb.x_ratio, sb.y_ratio, sb.width_ratio, sb.height_ratio,
                                               same_unit<st::ScreenBlurKind>(sb.blur_kind)};
            }
          },
      },
      v.value);
}

// For callers that have no segment to reuse. It goes through map_segment_kind_into, so there is a
// single set of loading rules; v is consumed here as well.
st::SceneTimelineSegmentKind map_segment_kind(st::PersistedSceneTimelineSegmentKind&& v) {
  st::SceneTimelineSegmentKind out;
  map_segment_kind_into(std::move(v), out);
  return out;
}

st::PersistedSceneTimelineSegmentKind persist_segment_kind(const st::SceneTimelineSegmentKind& v) {
  using P = st::PersistedSceneTimelineSegmentKind;
  using S = st::SceneTimelineSegmentKind;
  // The store's segment is const and stays in use after a save, so the ids are copied here,
  // whereas loading moves them.
  return std::visit(
      overloaded{
          [](const S::VideoClip& c) -> P {
            P::VideoClip out;
            out.scene_id = c.scene_id;
            out.take_id = c.take_id;
            out.clip_id = c.clip_id;
            out.clip_start = c.clip_start;
            out.collapse_group_id = c.collapse_group_id;
            out.content_kind = opt_unit<st::PersistedVideoContentKind>(c.content_kind);
            out.mirrored = c.mirrored;
            // No reset is needed here: out is a new record, so an absent crop simply leaves the
            // field as it started.
            if (c.crop)
              out.crop = st::PersistedCropRect{c.crop->x_ratio, c.crop->y_ratio, c.crop->width_ratio, c.crop->height_ratio};
            out.speed = c.speed;
            return out;
          },
          [](const S::AudioClip& c) -> P {
            P::AudioClip out;
            out.scene_id = c.scene_id;
            out.take_id = c.take_id;
            out.clip_id = c.clip_id;
            out.clip_start = c.clip_start;
            out.volume_filter = c.volume_filter;
            out.noise_cancelling_filter = c.noise_cancelling_filter;
            out.noise_cancelling_mode = opt_unit<st::PersistedNoiseCancellingMode>(c.noise_cancelling_mode);
            out.collapse_group_id = c.collapse_group_id;
            out.content_kind = opt_unit<st::PersistedAudioContentKind>(c.content_kind);
            out.voice_enhancement_filter = c.voice_enhancement_filter;
            out.speed = c.speed;
            return out;
          },
          [](const S::Layout& l) -> P {
            P::Layout out;
            // The older layout field is left alone. A segment loaded from its older layout
            // therefore holds the converted layout in the current field after one save, and the
            // next load takes that one.
            if (l.layout_kind) out.layout_kind_v2 = persist_layout_kind(*l.layout_kind);
            return out;
          },
          [](const S::ScreenZoom& z) -> P {
            P::ScreenZoom out;
            if (z.screen_zoom) {
              st::PersistedScreenZoom zoom;
              zoom.zoom_factor = z.screen_zoom->zoom_factor;
              // Mirrors the load: an absent focus point is not written, a Position keeps both
              // ratios, and anything else is stored as Cursor.
              if (const auto& fp = z.screen_zoom->focus_point) {
                if (const auto* pos = fp->get_if<st::ScreenZoomFocusPoint::Position>())
                  zoom.focus_point = st::PersistedScreenZoomFocusPoint{
                      st::PersistedScreenZoomFocusPoint::Position{pos->x_ratio, pos->y_ratio}};
                else
                  zoom.focus_point = st::PersistedScreenZoomFocusPoint{st::PersistedScreenZoomFocusPoint::Cursor{}};
              }
              out.screen_zoom = std::move(zoom);
            }
            return out;
          },
          [](const S::ScreenBlur& b) -> P {
            P::ScreenBlur out;
            // A blur segment without data is still saved as a blur segment, only with the field
            // empty, so the segment's kind survives the round trip.
            if (b.screen_blur) {
              const auto& sb = *b.screen_blur;
              out.screen_blur = st::PersistedScreenBlur{sb.x_ratio, sb.y_ratio, sb.width_ratio, sb.height_ratio,
                                                        same_unit<st::PersistedScreenBlurKind>(sb.blur_kind)};
            }
            return out;
          },
      },
      v.value);
}

// ---- backgrounds and captions ----------------------------------------------------------------

st::BackgroundKind map_background_kind(const st::PersistedBackgroundKind& v) {
  using P = st::PersistedBackgroundKind;
  using S = st::BackgroundKind;
  // Wallpaper and Media carry only an id, which is passed on without a lookup. An id whose
  // wallpaper or media no longer exists therefore loads like any other and has to be dealt with
  // where it is used.
  return std::visit(overloaded{
                        [](const P::Solid& s) -> S { return S::Solid{map_rgb(s.color)}; },
                        [](const P::Gradient& g) -> S { return S::Gradient{map_rgb(g.start), map_rgb(g.end)}; },
                        [](const P::Wallpaper& w) -> S { return S::Wallpaper{w.wallpaper_id}; },
                        [](const P::Media& m) -> S { return S::Media{m.media_id}; },
                    },
                    v.value);
}

st::PersistedBackgroundKind persist_background_kind(const st::BackgroundKind& v) {
  using P = st::PersistedBackgroundKind;
  using S = st::BackgroundKind;
  // The counterpart used by the activity save for the latest backgrounds; its alternatives have to
  // match those of map_background_kind, or a background would change when it is loaded again.
  return std::visit(overloaded{
                        [](const S::Solid& s) -> P { return P::Solid{persist_rgb(s.color)}; },
                        [](const S::Gradient& g) -> P { return P::Gradient{persist_rgb(g.start), persist_rgb(g.end)}; },
                        [](const S::Wallpaper& w) -> P { return P::Wallpaper{w.wallpaper_id}; },
                        [](const S::Media& m) -> P { return P::Media{m.media_id}; },
                    },
                    v.value);
}

st::ProjectBackground map_project_background(const st::PersistedProjectBackground& v) {
  st::ProjectBackground out;
  // Only the main kind is taken over; every other member, if there is one, keeps its initial
  // value.
  out.main_kind = map_background_kind(v.main_kind);
  return out;
}

st::CaptionsStyle map_captions_style(const st::PersistedCaptionsStyle& v) {
  // Captions settings are mostly optional, and no defaults are chosen here: a value that is not
  // stored stays unset, so "not set by the user" can still be told from a chosen value.
  st::CaptionsStyle out;
  // Without a stored position the member is left as a new CaptionsStyle has it. It is not set to
  // Bottom, although that is the first case below.
  if (v.position) {
    using P = st::PersistedCaptionsPosition;
    using S = st::CaptionsPosition;
    out.position = std::visit(overloaded{
                                  [](const P::Bottom&) -> S { return S::Bottom{}; },
                                  [](const P::Top&) -> S { return S::Top{}; },
                                  [](const P::Center&) -> S { return S::Center{}; },
                                  [](const P::Custom& c) -> S {
                                    // The ratios are passed by position in the order x, y, width,
                                    // height, the same order the saving side uses.
                                    return S::Custom{c.x_ratio, c.y_ratio, c.width_ratio, c.height_ratio};
                                  },
                              },
                              v.position->value);
  }
  out.paragraph_mode = opt_unit<st::CaptionsParagraphMode>(v.paragraph_mode);
  out.text_size = v.text_size;
  // An absent colour and a colour with alpha 0 remain two different values, since only presence is
  // tested.
  out.text_color = map_rgba(v.text_color);
  out.future_color = map_rgba(v.future_color);
  out.background_color = map_rgba(v.background_color);
  out.border_radius = v.border_radius;
  out.accent_color = map_rgba(v.accent_color);
  out.highlight_color = map_rgba(v.highlight_color);
  out.casing_mode = opt_unit<st::CaptionsCasingMode>(v.casing_mode);
  out.font_families = v.font_families;
  out.bold = v.bold;
  out.italic = v.italic;
  out.stroke_color = map_rgba(v.stroke_color);
  out.stroke_width = v.stroke_width;
  return out;
}

st::PersistedCaptionsStyle map_captions_style(const st::CaptionsStyle& v) {
  using Lenient = st::PersistedRgbaColorBackwardCompat;
  // The saving overload, chosen by the argument's type. It has to cover the same members as the
  // loading one above: a member missing in either would be lost on a save or ignored on a load.
  st::PersistedCaptionsStyle out;
  if (v.position) {
    using P = st::PersistedCaptionsPosition;
    using S = st::CaptionsPosition;
    out.position = std::visit(overloaded{
                                  [](const S::Bottom&) -> P { return P::Bottom{}; },
                                  [](const S::Top&) -> P { return P::Top{}; },
                                  [](const S::Center&) -> P { return P::Center{}; },
                                  [](const S::Custom& c) -> P {
                                    return P::Custom{c.x_ratio, c.y_ratio, c.width_ratio, c.height_ratio};
                                  },
                              },
                              v.position->value);
  }
  out.paragraph_mode = opt_unit<st::PersistedCaptionsParagraphMode>(v.paragraph_mode);
  out.text_size = v.text_size;
  out.text_color = persist_rgba<Lenient>(v.text_color);
  out.future_color = persist_rgba<Lenient>(v.future_color);
  // The background colour is the one colour stored as PersistedRgbaColor; the others use the
  // Lenient type. The template argument has to match the type of the field being assigned.
  out.background_color = persist_rgba<st::PersistedRgbaColor>(v.background_color);
  out.border_radius = v.border_radius;
  out.accent_color = persist_rgba<Lenient>(v.accent_color);
  out.highlight_color = persist_rgba<Lenient>(v.highlight_color);
  out.casing_mode = opt_unit<st::PersistedCaptionsCasingMode>(v.casing_mode);
  out.font_families = v.font_families;
  out.bold = v.bold;
  out.italic = v.italic;
  out.stroke_color = persist_rgba<Lenient>(v.stroke_color);
  out.stroke_width = v.stroke_width;
  return out;
}

}  // namespace ostrel::store_persistence
