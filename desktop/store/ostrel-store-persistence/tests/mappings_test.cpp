// Conversions between store and persisted records: the older forms, the defaults for missing
// values, what a save writes, and that the enumerations converted by position agree by name.
#include <gtest/gtest.h>

#include "ostrel/json/read.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/names.hpp"
#include "ostrel/store_persistence/mappings.hpp"
#include "../src/unit_enums.hpp"

namespace ostrel::store_persistence {
namespace {

namespace st = ::ostrel::store;

// Feeds JSON text through the persisted types and the mapping functions, then compares the
// resulting store values, or the text they are saved as, with what is expected. Older forms are
// written out as literal JSON, since a save produces only the current ones. The enumerations
// converted by position are checked separately, by comparing the variant names on both sides.
template <class T>
T parse(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  // On a parse failure the expectation above is already recorded, and a default value lets the
  // test run on. A fatal assertion is not possible here because GoogleTest allows those only in
  // functions returning void.
  return r ? std::move(*r) : T{};
}

// Takes the JSON of a whole segment and returns the layout inside it, so older and current forms
// pass through the same mapping. A segment of another kind or without a layout fails the test and
// yields a default layout.
st::LayoutKind load_layout(std::string_view segment_json) {
  auto kind = map_segment_kind(parse<st::PersistedSceneTimelineSegmentKind>(segment_json));
  const auto* layout = kind.get_if<st::SceneTimelineSegmentKind::Layout>();
  EXPECT_NE(layout, nullptr);
  EXPECT_TRUE(layout && layout->layout_kind);
  return layout && layout->layout_kind ? *layout->layout_kind : st::LayoutKind{};
}

TEST(Mappings, LegacyImportingStatusLoadsAsErrorAndSavesAsError) {
  // The progress of 0.4 has no place in the error status and is dropped.
  auto status = map_media_status(parse<st::PersistedMediaStatus>(R"({"kind":"Importing","progress":0.4})"));
  ASSERT_TRUE(status.is<st::MediaStatus::Error>());
  EXPECT_EQ(status.get_if<st::MediaStatus::Error>()->error, "Stuck in legacy importing status");
  // The older kind is not written back: after one load and save the record is an ordinary error.
  EXPECT_EQ(json::to_text(persist_media_status(status)), R"({"kind":"Error","error":"Stuck in legacy importing status"})");
}

TEST(Mappings, CurrentLayoutWinsOverTheOlderOneAndIsTheOnlyOneSaved) {
  // The two layouts disagree on purpose: a camera on layer 2 in the current form, a full screen in
  // the older one. Whichever was used is plain from the result.
  auto layout = load_layout(
      R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":{"content_kind":{"kind":"Camera"},"layer_index":2}},)"
      R"("layout_kind":{"kind":"ScreenFullscreen"}})");
  const auto* full = layout.get_if<st::LayoutKind::Fullscreen>();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->source.content_kind, st::VideoContentKind::Camera);
  EXPECT_EQ(full->source.layer_index, 2);
  st::SceneTimelineSegmentKind kind{st::SceneTimelineSegmentKind::Layout{layout}};
  // The older member is saved as null even though the input had one, and the fit that the input
  // left out appears as an explicit null.
  EXPECT_EQ(json::to_text(persist_segment_kind(kind)),
            R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":{"content_kind":{"kind":"Camera"},)"
            R"("layer_index":2},"fit":null},"layout_kind":null})");
  // No layout at all stays no layout, and saves as two nulls.
  auto none = map_segment_kind(parse<st::PersistedSceneTimelineSegmentKind>(R"({"kind":"Layout"})"));
  EXPECT_FALSE(none.get_if<st::SceneTimelineSegmentKind::Layout>()->layout_kind);
  EXPECT_EQ(json::to_text(persist_segment_kind(none)), R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":null})");
}

// A kind mapped into a segment's kind replaces all it held, whatever that was.
TEST(Mappings, SegmentKindMappedIntoAHeldKindReplacesIt) {
  // Video and audio clips come twice, once with few members and once with the optional ones
  // filled. Mapping the sparse one over the full one is the telling case: a speed of 2 or a crop
  // left over from the held value would make the comparison fail.
  const char* texts[] = {
      R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.5})",
      R"({"kind":"VideoClip","scene_id":"s2","take_id":"t2","clip_id":"c2","clip_start":0,"collapse_group_id":"g",)"
      R"("content_kind":{"kind":"Camera"},"mirrored":true,"crop":{"x_ratio":0,"y_ratio":0,"width_ratio":1,)"
      R"("height_ratio":1},"speed":2})",
      R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.5})",
      R"({"kind":"AudioClip","scene_id":"s2","take_id":"t2","clip_id":"c2","clip_start":3,"volume_filter":0.5,)"
      R"("noise_cancelling_filter":0.25,"noise_cancelling_mode":{"kind":"Quality"},"collapse_group_id":"g",)"
      R"("content_kind":{"kind":"SystemSound"},"voice_enhancement_filter":true,"speed":1.5})",
      R"({"kind":"Layout","layout_kind":{"kind":"VideoFullscreen"}})",
      R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":2}})",
  };
  // Every text over every text, itself included: 6 by 6 gives 36 pairs.
  for (const char* held : texts)
    for (const char* text : texts) {
      // Built anew for each pair, so that one result does not become the starting point of the
      // next.
      st::SceneTimelineSegmentKind dest = map_segment_kind(parse<st::PersistedSceneTimelineSegmentKind>(held));
      map_segment_kind_into(parse<st::PersistedSceneTimelineSegmentKind>(text), dest);
      // A fresh mapping of the same text is the reference, so the in-place version must give the
      // same result whatever was held before.
      EXPECT_EQ(dest, map_segment_kind(parse<st::PersistedSceneTimelineSegmentKind>(text))) << held << "\n" << text;
    }
}

TEST(Mappings, OlderLayoutVariants) {
  struct Case {
    const char* legacy;
    st::LayoutKind expected;
  };
  // Sources the older variants are expected to turn into; layer 0 is what they get when the JSON
  // names no source.
  const st::LayoutSource screen{st::VideoContentKind::Screen, 0}, camera{st::VideoContentKind::Camera, 0};
  const st::LayoutSource plain{std::nullopt, 0}, screen3{st::VideoContentKind::Screen, 3};
  // The camera radius of 12 and the TopLeft corner do not appear in the expected values: those
  // members are not carried over. A source given in the JSON is kept, as layer 3 shows, and
  // VideoFullscreen yields a source without a content kind.
  const Case cases[] = {
      {R"({"kind":"CameraFullscreen","camera_radius":12})", st::LayoutKind::Fullscreen{camera, std::nullopt}},
      {R"({"kind":"ScreenFullscreen","screen_source":{"content_kind":{"kind":"Screen"},"layer_index":3}})",
       st::LayoutKind::Fullscreen{screen3, std::nullopt}},
      {R"({"kind":"VideoFullscreen"})", st::LayoutKind::Fullscreen{plain, std::nullopt}},
      {R"({"kind":"ScreenWithCameraCorner","camera_corner":{"kind":"TopLeft"}})",
       st::LayoutKind::Corner{screen, camera, std::nullopt, std::nullopt}},
      {R"({"kind":"ScreenWithCameraSide"})", st::LayoutKind::Side{screen, std::nullopt, camera}},
  };
  for (const auto& c : cases) {
    // The std::string at the front makes the additions join text; two string literals cannot be
    // added.
    auto got = load_layout(std::string(R"({"kind":"Layout","layout_kind":)") + c.legacy + "}");
    EXPECT_EQ(got, c.expected) << c.legacy;
  }
}

TEST(Mappings, OlderCustomSourcesFromRatiosPixelsOrDefaults) {
  log::Capture logs;
  // Four sources, one per path: pixels with no size, no position at all, a ratio next to a pixel
  // value, and a full set of pixels with a radius.
  auto layout = load_layout(
      R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[)"
      R"({"id":"Camera-1","x":960,"y":540,"lock_aspect_ratio":true,"hide_on_cursor_overlap":true},)"
      R"({"id":"Window"},)"
      R"({"id":"Screen 2","x_ratio":0.25,"x":5},)"
      R"({"id":"Scree","x":0,"y":0,"width":1920,"height":1080,"border_radius":54}]}})");
  const auto* custom = layout.get_if<st::LayoutKind::Custom>();
  ASSERT_NE(custom, nullptr);
  // Fatal, because the checks below index into the list.
  ASSERT_EQ(custom->sources.size(), 4u);
  const auto& cam = custom->sources[0];
  EXPECT_EQ(cam.source, (st::LayoutSource{st::VideoContentKind::Camera, 0}));
  // Pixels are measured against a 1920 by 1080 frame: 960 / 1920 and 540 / 1080 both give 0.5.
  EXPECT_EQ(cam.x_ratio, 0.5);
  EXPECT_EQ(cam.y_ratio, 0.5);
  // The JSON has no width or height, so 1000 pixels stand in for each, which gives about 0.52 of
  // the width and 0.93 of the height.
  EXPECT_EQ(cam.width_ratio, 1000.0 / 1920.0);
  EXPECT_EQ(cam.height_ratio, 1000.0 / 1080.0);
  EXPECT_EQ(cam.border_radius_ratio, 0.0);
  EXPECT_EQ(cam.lock_aspect_ratio, true);
  EXPECT_EQ(cam.overflow, std::nullopt);
  EXPECT_EQ(cam.corner_shape, std::nullopt);

  const auto& window = custom->sources[1];
  EXPECT_EQ(window.source, (st::LayoutSource{std::nullopt, 0}));
  // With neither ratios nor pixels the defaults apply directly, and they differ from the pixel
  // fallback: a size of 0.8, not 1000 pixels.
  EXPECT_EQ(std::tuple(window.x_ratio, window.y_ratio, window.width_ratio, window.height_ratio, window.border_radius_ratio),
            std::tuple(0.1, 0.1, 0.8, 0.8, 0.0));

  // Ratios win over pixels; the id test looks at six characters only.
  const auto& screen = custom->sources[2];
  EXPECT_EQ(screen.source.content_kind, st::VideoContentKind::Screen);
  // One ratio is enough to choose the ratio path. The pixel x of 5 is then ignored, and the ratios
  // not given come from the defaults 0.1 and 0.8.
  EXPECT_EQ(std::tuple(screen.x_ratio, screen.y_ratio, screen.width_ratio, screen.height_ratio), std::tuple(0.25, 0.1, 0.8, 0.8));
  // "Scree" is one character short of "Screen", so no content kind is recognized.
  EXPECT_EQ(custom->sources[3].source.content_kind, std::nullopt);
  // The radius is measured against the frame height: 54 / 1080 is 0.05, while 54 / 1920 would be
  // about 0.028.
  EXPECT_EQ(custom->sources[3].border_radius_ratio, 0.05);

  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Using legacy properties for custom layout source Camera-1, x_ratio: 0.5, y_ratio: 0.5, "
                            "width_ratio: 0.5208333333333334, height_ratio: 0.9259259259259259, border_radius_ratio: 0"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "No new or legacy properties found for custom layout source, using defaults"));
  // Holds for all captured records, so a message logged under another target fails the test as
  // well.
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, kMappingsTarget);
}

TEST(Mappings, CurrentCustomSourceDefaultsAndSavesAllRatios) {
  // Only x_ratio is given, so the other four ratios must be filled in from the defaults.
  auto layout = load_layout(
      R"({"kind":"Layout","layout_kind_v2":{"kind":"Custom","sources":[{"source":{"layer_index":1},"x_ratio":0.3,"hide_on_cursor_overlap":true}]}})");
  const auto& src = layout.get_if<st::LayoutKind::Custom>()->sources.at(0);
  EXPECT_EQ(std::tuple(src.x_ratio, src.y_ratio, src.width_ratio, src.height_ratio, src.border_radius_ratio),
            std::tuple(0.3, 0.1, 0.8, 0.8, 0.0));
  // The filled-in ratios are written out, so a later load no longer depends on the defaults. The
  // hide_on_cursor_overlap flag, true in the input, is saved as null.
  EXPECT_EQ(json::to_text(persist_layout_kind(layout)),
            R"({"kind":"Custom","sources":[{"source":{"content_kind":null,"layer_index":1},"x_ratio":0.3,"y_ratio":0.1,)"
            R"("width_ratio":0.8,"height_ratio":0.8,"border_radius_ratio":0.0,"lock_aspect_ratio":null,"overflow":null,)"
            R"("corner_shape":null,"hide_on_cursor_overlap":null}]})");
}

TEST(Mappings, OneToOneConversionsRoundTrip) {
  // A value of each converted store type, through the persisted form and back.
  st::CaptionsStyle captions;
  // Each member gets a different number, so that two swapped in the conversion would not compare
  // equal.
  captions.position = st::CaptionsPosition::Custom{0.1, 0.2, 0.3, 0.4};
  captions.text_color = st::RgbaColor{1, 2, 3, 4};
  captions.background_color = st::RgbaColor{5, 6, 7, 8};
  captions.casing_mode = st::CaptionsCasingMode::Uppercase;
  captions.font_families = std::vector<std::string>{"A", "B"};
  captions.stroke_width = 1.5;
  // The inner call gives the persisted style and the outer one turns it back; the argument type
  // selects the direction.
  EXPECT_EQ(map_captions_style(map_captions_style(captions)), captions);

  // One value of each listed kind, including a media background that holds nothing.
  for (st::BackgroundKind bg : {st::BackgroundKind{st::BackgroundKind::Solid{{1, 2, 3}}},
                                st::BackgroundKind{st::BackgroundKind::Gradient{{1, 2, 3}, {4, 5, 6}}},
                                st::BackgroundKind{st::BackgroundKind::Wallpaper{"w"}},
                                st::BackgroundKind{st::BackgroundKind::Media{std::nullopt}}})
    EXPECT_EQ(map_background_kind(persist_background_kind(bg)), bg);

  // Nested down to a single token, so that each level of the transcription is converted both ways.
  st::TranscriptionStatus ts = st::TranscriptionStatus::Success{
      st::Transcription{{st::TranscriptionSegment{{st::TranscriptionToken{"hi", 0.5, 0.75}}}}, "whisper"}};
  EXPECT_EQ(map_transcription_status(persist_transcription_status(ts)), ts);

  st::SourceConfiguration sc = st::SourceConfiguration::Screen{st::ScreenRegion{1, 2, 3, 4}};
  EXPECT_EQ(map_source_configuration(map_source_configuration(sc)), sc);
  st::LatestProjectSourceConfig latest{st::SourceKind::Screen{true}, {"a", "b"}};
  EXPECT_EQ(map_latest_project_source_config(persist_latest_project_source_config(latest)), latest);

  // No cursor style is stored as a variant of its own, Hidden. The two enumerations therefore do
  // not line up one to one, and this pair is not in the list of those converted by position.
  EXPECT_EQ(persist_cursor_style(std::nullopt), st::PersistedCursorStyle::Hidden);
  EXPECT_EQ(map_cursor_style(st::PersistedCursorStyle::Hidden), std::nullopt);
  EXPECT_EQ(map_cursor_style(persist_cursor_style(st::CursorStyle::Mac)), st::CursorStyle::Mac);
}

// Every pair converted by position has the same variant names in the same order.
template <class A, class B>
void expect_same_names(int count) {
  // Converts each position the way the real code does and compares names, so a reordered or
  // renamed variant is reported with its index.
  for (int i = 0; i < count; ++i) {
    auto a = static_cast<A>(i);
    EXPECT_EQ(st::variant_name(a), st::variant_name(same_unit<B>(a))) << i;
  }
  // Looks one past the last position: a variant added to only one of the two enumerations gives
  // names that differ here.
  EXPECT_EQ(st::variant_name(static_cast<A>(count)), st::variant_name(static_cast<B>(count)));
}

TEST(Mappings, EnumerationsConvertedByPositionAgreeByName) {
  // The number is how many variants each pair has. A new pair converted with same_unit needs a
  // line here, because the cast itself compiles for any two enumerations and would silently map to
  // the wrong variant.
  expect_same_names<st::VideoContentKind, st::PersistedVideoContentKind>(2);
  expect_same_names<st::AudioContentKind, st::PersistedAudioContentKind>(2);
  expect_same_names<st::NoiseCancellingMode, st::PersistedNoiseCancellingMode>(3);
  expect_same_names<st::LayoutFitBehavior, st::PersistedLayoutFitBehavior>(2);
  expect_same_names<st::LayoutCornerShape, st::PersistedLayoutCornerShape>(3);
  expect_same_names<st::CustomLayoutCornerShape, st::PersistedCustomLayoutCornerShape>(2);
  expect_same_names<st::ScreenBlurKind, st::PersistedScreenBlurKind>(3);
  expect_same_names<st::CaptionsParagraphMode, st::PersistedCaptionsParagraphMode>(2);
  expect_same_names<st::CaptionsCasingMode, st::PersistedCaptionsCasingMode>(2);
  expect_same_names<st::MediaTrack, st::PersistedMediaTrack>(3);
  expect_same_names<st::ActiveProjectTool, st::PersistedActiveProjectTool>(3);
  expect_same_names<st::CursorFollowingMode, st::PersistedCursorFollowingMode>(4);
  // This pair and the next are the ones the settings database converts by position.
  expect_same_names<st::PlaybackQuality, st::PersistedPlaybackQuality>(5);
  expect_same_names<st::CountdownSound, st::PersistedCountdownSound>(2);
}

}  // namespace
}  // namespace ostrel::store_persistence
