// The persisted record forms: what each reader accepts and refuses, and the exact compact text of
// the writers (key order, nulls for absent values, the tagged forms, float notation).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"

namespace ostrel::store {
namespace {

// Reduces a parse to whether it succeeded, dropping both the value and the reason for a refusal;
// ReadValues looks at the values themselves. T cannot be deduced from the text, so each call names
// the form it reads.
template <class T>
bool reads(std::string_view text) {
  return json::from_text<T>(text).has_value();
}

TEST(PersistedForms, ReadersAcceptAndRefuse) {
  // One input with its expected verdict. The loops print `text` when a check fails, and the checks
  // are EXPECTs, so one wrong verdict does not hide the others in its list.
  struct Case {
    const char* text;
    bool ok;
  };
  // Media status: the tag anywhere, extra keys skipped, required fields, unknown variants.
  for (auto [text, ok] : {Case{R"({"progress":0.25,"kind":"Recovering"})", true},
                          Case{R"({"kind":"Ready","progress":1})", true},
                          Case{R"({"kind":"Recovering"})", false},
                          Case{R"({"kind":"Paused"})", false},
                          Case{R"({"progress":1})", false},
                          Case{R"({"kind":"Ready","kind":"Ready"})", false},
                          Case{R"( {"kind":"Importing","progress":0.5} )", true},
                          Case{R"({"kind":"Ready"} x)", false},
                          Case{R"("Ready")", false}})
    EXPECT_EQ(reads<PersistedMediaStatus>(text), ok) << text;
  // Render target: int32 strictness.
  for (auto [text, ok] : {Case{R"({"width":1920,"height":1080})", true},
                          Case{R"({"template":null,"width":1920.0,"height":1080})", false},
                          Case{R"({"width":2147483648,"height":1})", false},
                          Case{R"({"width":-2147483648,"height":1})", true},
                          Case{R"({"width":1e3,"height":1})", false},
                          Case{R"(["youtube",1920,1080])", true},
                          Case{R"(["youtube",1920])", false}})
    EXPECT_EQ(reads<PersistedRenderTarget>(text), ok) << text;
  // Captions: the lenient colours take a missing alpha, the background colour does not.
  for (auto [text, ok] : {Case{R"({})", true},
                          Case{R"({"text_color":{"r":255,"g":0,"b":0}})", true},
                          Case{R"({"background_color":{"r":255,"g":0,"b":0}})", false},
                          Case{R"({"text_color":{"r":255,"g":0}})", false},
                          Case{R"({"position":{"kind":"Custom","x_ratio":0.1}})", false}})
    EXPECT_EQ(reads<PersistedCaptionsStyle>(text), ok) << text;
  // Segment kinds, with the older layout form beside the current one.
  for (auto [text, ok] : {
           // The three ids and clip_start are enough for a clip. A key given twice is refused even
           // when both values agree, and null does not count as a value for clip_start. The
           // integer 2 is taken for a floating-point field, unlike the opposite case above, where
           // 1920.0 is refused for an integer width.
           Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2})", true},
           Case{R"({"kind":"VideoClip","scene_id":"s","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2})", false},
           Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":null})", false},
           Case{R"({"kind":"Layout"})", true},
           Case{R"({"kind":"Layout","layout_kind_v2":{"kind":"Custom","sources":[]}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner"}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","screen_source":null}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraSide","camera_side":{"kind":"After"},"camera_corner":{"kind":"TopLeft"}}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"VideoFullscreen","video_source":{"layer_index":0}}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_position":{"anchor":{"kind":"BottomRight"},"x":16,"y":16}}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_position":{"x":16,"y":16}}})", false},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_size":{"width":1920}}})", false},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[{"id":"a","x":100,"y":50,"width":640,"height":360}]}})", true},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[{"x":100}]}})", false},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"Custom"}})", false},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[{"id":"a","x":100.5}]}})", false},
           Case{R"({"kind":"Layout","layout_kind":{"kind":"Sideways"}})", false},
           Case{R"({"kind":"ScreenZoom","screen_zoom":{}})", true},
           Case{R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":2.0,"focus_point":{"kind":"Cursor"}}})", true},
       })
    EXPECT_EQ(reads<PersistedSceneTimelineSegmentKind>(text), ok) << text;
  // The older media kind knows Video and Audio only.
  EXPECT_TRUE(reads<LegacyPersistedMediaKind>(R"({"kind":"Audio"})"));
  EXPECT_FALSE(reads<LegacyPersistedMediaKind>(R"({"kind":"Image"})"));
  // The text refused one line up is accepted here, so that refusal comes from the variants the
  // older type knows and not from the shape of the object.
  EXPECT_TRUE(reads<PersistedMediaTrack>(R"({"kind":"Image"})"));
}

TEST(PersistedForms, ReadValues) {
  // The progress key stands ahead of the tag, so the reader meets it before it can know which
  // variant the object is. 0.25 has an exact binary form, which lets the test compare with plain
  // equality.
  auto status = json::from_text<PersistedMediaStatus>(R"({"progress":0.25,"kind":"Recovering"})");
  ASSERT_TRUE(status);
  // This must stop the test on a mismatch, because the next line dereferences the pointer from
  // get_if without looking at it.
  ASSERT_TRUE(status->is<PersistedMediaStatus::Recovering>());
  EXPECT_EQ(status->get_if<PersistedMediaStatus::Recovering>()->progress, 0.25);

  // For Pending a missing progress and an explicit null both mean no value, whereas Recovering is
  // refused when its progress is missing.
  for (const char* text : {R"({"kind":"Pending"})", R"({"kind":"Pending","progress":null})"}) {
    auto t = json::from_text<PersistedTranscriptionStatus>(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->get_if<PersistedTranscriptionStatus::Pending>()->progress, std::nullopt);
  }

  auto captions = json::from_text<PersistedCaptionsStyle>(R"({"text_color":{"r":255,"g":0,"b":0}})");
  ASSERT_TRUE(captions);
  // The input has only r, g and b; the reader fills the alpha with 255.
  EXPECT_EQ(captions->text_color->a, 255);

  // The first text has the "kind" key that the writer produces and the number as 2.0; the second
  // leaves the key out and has the number as 2. Both must give equal values.
  auto zoom_a = json::from_text<PersistedScreenZoom>(
      R"({"kind":"PersistedScreenZoom","zoom_factor":2.0,"focus_point":{"kind":"Cursor"}})");
  auto zoom_b = json::from_text<PersistedScreenZoom>(R"({"zoom_factor":2,"focus_point":{"kind":"Cursor"}})");
  ASSERT_TRUE(zoom_a && zoom_b);
  EXPECT_EQ(*zoom_a, *zoom_b);
  // The "kind" key carries nothing for the reader, whatever it holds.
  for (const char* kind : {R"("Other")", "5", "null", R"({"x":[1]})"}) {
    // Starting from a std::string makes the + signs join text, since the pieces are plain
    // character pointers. For "5" the input begins {"kind":5,"zoom_factor":2.
    auto zoom = json::from_text<PersistedScreenZoom>(std::string(R"({"kind":)") + kind +
                                                     R"(,"zoom_factor":2,"focus_point":{"kind":"Cursor"}})");
    // The part after << is evaluated only when the assertion fails, so error() is asked for only
    // when there is an error.
    ASSERT_TRUE(zoom) << kind << ": " << zoom.error().text();
    EXPECT_EQ(zoom->zoom_factor, 2.0) << kind;
  }

  auto legacy = json::from_text<PersistedSceneTimelineSegmentKind>(
      R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_position":{"anchor":{"kind":"BottomRight"},"x":16,"y":16}}})");
  ASSERT_TRUE(legacy);
  // The input holds the older layout_kind key, so the layout is looked up there and not in
  // layout_kind_v2. The reference points into `legacy`, which has to stay alive for the checks
  // below.
  const auto& layout = *legacy->get_if<PersistedSceneTimelineSegmentKind::Layout>()->layout_kind;
  const auto* camera = layout.get_if<LegacyPersistedLayoutKind::CameraFullscreen>();
  // get_if gives a null pointer when the value holds another variant, so the test ends here before
  // the pointer is used.
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->camera_position->x, 16.0);
  EXPECT_EQ(camera->camera_position->anchor, PersistedLayoutPositionAnchor::BottomRight);
}

TEST(PersistedForms, WritersGiveTheCompactForms) {
  // An absent template is written as an explicit null and keeps its place as the first key. The
  // reader takes the object without that key as well.
  EXPECT_EQ(json::to_text(PersistedRenderTarget{std::nullopt, 1920, 1080}), R"({"template":null,"width":1920,"height":1080})");
  // A plain enumerator is written as an object with a tag, not as a bare string.
  EXPECT_EQ(json::to_text(PersistedActiveProjectTool::Edit), R"({"kind":"Edit"})");
  // A floating-point field keeps its decimal point, so 2.0 does not turn into 2, while integer
  // fields such as the width above have none.
  EXPECT_EQ(json::to_text(PersistedMediaStatus{PersistedMediaStatus::Recovering{2.0}}), R"({"kind":"Recovering","progress":2.0})");
  EXPECT_EQ(json::to_text(PersistedCursorStyle::Hidden), R"({"kind":"Hidden"})");
  // The writer emits the "kind" key although the reader pays no attention to it, and unset fields
  // appear as null.
  EXPECT_EQ(json::to_text(PersistedScreenZoom{}), R"({"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":null})");
  // These pin the number notation: 1e16 has neither a plus sign nor a decimal point, 1.5e-7 has no
  // padded exponent, and negative zero keeps its sign.
  EXPECT_EQ(json::to_text(PersistedMediaAudioStats{1e16, 1.5e-7, -0.0, std::nullopt}),
            R"({"overall_lufs_db":1e16,"max_peak":1.5e-7,"max_lufs_db":-0.0,"snr_db":null})");
  // Three initialisers leave the alpha at its default, which the expected text shows to be 255,
  // the same value the reader fills in.
  PersistedRgbaColorBackwardCompat c{1, 2, 3};
  EXPECT_EQ(json::to_text(c), R"({"r":1,"g":2,"b":3,"a":255})");

  PersistedSceneTimelineSegmentKind::VideoClip clip;
  clip.scene_id = "s";
  clip.take_id = "t";
  // The quote and the newline have to come out as escapes, or the string would end early or break
  // the JSON. In the raw literal below, \"\n stands for four characters.
  clip.clip_id = "c\"\n";
  clip.clip_start = 2;
  // JSON has no notation for NaN, so the writer puts null for this optional number.
  clip.speed = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_text(PersistedSceneTimelineSegmentKind{clip}),
            R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c\"\n","clip_start":2.0,)"
            R"("collapse_group_id":null,"content_kind":null,"mirrored":null,"crop":null,"speed":null})");
  // Reading the writer's own text back works, but the NaN speed returns as no value. That is why
  // only this field is compared and not the whole clip.
  auto back = json::from_text<PersistedSceneTimelineSegmentKind>(json::to_text(PersistedSceneTimelineSegmentKind{clip}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_if<PersistedSceneTimelineSegmentKind::VideoClip>()->speed, std::nullopt);

  PersistedSceneTimelineSegmentKind::Layout layout;
  // The inner braces are a source with no content kind and layer index 0; the second nullopt is
  // the fit. In the text both appear as null.
  layout.layout_kind_v2 = PersistedLayoutKind{PersistedLayoutKind::Fullscreen{PersistedLayoutSource{std::nullopt, 0}, std::nullopt}};
  // The current key comes first, and the older layout_kind is still written, as null, when only
  // the current one is set.
  EXPECT_EQ(json::to_text(PersistedSceneTimelineSegmentKind{layout}),
            R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":{"content_kind":null,"layer_index":0},"fit":null},"layout_kind":null})");
}

}  // namespace
}  // namespace ostrel::store
