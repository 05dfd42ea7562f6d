// Records and internally tagged enums read from text straight into their fields where the text
// has the plain form (the tag first, each known key once), and by the generic readers otherwise:
// both ways give the same value, end at the same place and fail with the same error at the same
// position, whatever the text holds.
#include <gtest/gtest.h>

#include "direct_read.hpp"
#include "ostrel/store/gen/json.hpp"

namespace ostrel::store {
namespace {

TEST(JsonDirectRead, SegmentKindsReadAsTheGenericReaderReadsThem) {
  using Case = direct_read::DirectCase;
  using direct_read::expect_same;
  expect_same<PersistedSceneTimelineSegmentKind>({
      // The form the writer writes, and its members in other orders, spaced and escaped.
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,)"
           R"("collapse_group_id":null,"content_kind":{"kind":"Screen"},"mirrored":true,)"
           R"("crop":{"x_ratio":0,"y_ratio":0.1,"width_ratio":1,"height_ratio":0.5},"speed":1.25})",
           true},
      Case{R"({"kind":"VideoClip","speed":2,"clip_start":1,"clip_id":"c","take_id":"t","scene_id":"s"})", true},
      Case{" { \"kind\" : \"VideoClip\" ,\n \"sc\\u0065ne_id\" : \"s\\n\" , \"take_id\":\"t\",\"clip_id\":\"c\","
           "\"clip_start\":-0.0 } ",
           true},
      Case{R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,)"
           R"("volume_filter":0.5,"noise_cancelling_mode":{"kind":"Quality"},"voice_enhancement_filter":false})",
           true},
      // The tag after other members, or missing.
      Case{R"({"scene_id":"s","kind":"VideoClip","take_id":"t","clip_id":"c","clip_start":2})", true},
      Case{R"({"scene_id":"s","take_id":"t","clip_id":"c","clip_start":2})", false},
      Case{R"({})", false},
      // Unknown keys with values of every shape are stepped over; a broken one is an error.
      Case{R"({"kind":"VideoClip","extra":[1,{"a":[null,true]}],"scene_id":"s","take_id":"t","clip_id":"c",)"
           R"("clip_start":2,"more":"x"})",
           true},
      Case{R"({"kind":"VideoClip","extra":[1,{"a":nul}],"scene_id":"s","take_id":"t","clip_id":"c","clip_start":2})",
           false},
      // Keys that begin as a field's key does, and the tag's.
      Case{R"({"kind":"VideoClip","scene_idx":"s","take_id":"t","clip_id":"c","clip_start":2})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2,"speed_":"x"})", true},
      Case{R"({"kinds":"VideoClip","kind":"Layout"})", true},
      // A key or the tag met twice.
      Case{R"({"kind":"VideoClip","scene_id":"s","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2,"kind":"VideoClip"})",
           false},
      Case{R"({"kind":"Layout","kind":"Layout"})", false},
      // Wrong types, a missing field, an unknown or unnamed variant.
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":"2"})", false},
      Case{R"({"kind":"VideoClip","scene_id":1,"take_id":"t","clip_id":"c","clip_start":2})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_start":2})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1e999})", false},
      Case{R"({"kind":"Clip","scene_id":"s"})", false},
      Case{R"({"kind":0,"scene_id":"s"})", false},
      Case{R"({"kind":null})", false},
      // A member that does not read, then a broken text or a second tag further on: the later
      // fault is the one reported.
      Case{R"({"kind":"VideoClip","clip_start":"x","scene_id":})", false},
      Case{R"({"kind":"VideoClip","clip_start":"x","kind":"Layout"})", false},
      Case{R"({"kind":"VideoClip","clip_start":"x","scene_id":"s"})", false},
      // Broken objects: trailing comma, no colon, no end, something after the value.
      Case{R"({"kind":"Layout",})", false},
      Case{R"({"kind":"Layout","layout_kind" null})", false},
      Case{R"({"kind":"Layout","layout_kind_v2":null)", false},
      Case{R"({"kind":"Layout" "x":1})", false},
      Case{R"({"kind":"Layout"} x)", false},
      Case{R"({"kind":"Layout"}})", false},
      Case{R"("VideoClip")", false},
      Case{R"(["Layout",null,null])", true},
      Case{R"(["Layout"])", false},
      // Nested records and tagged values, in order, out of order and failing inside.
      Case{R"({"kind":"Layout","layout_kind_v2":{"kind":"Custom","sources":[]}})", true},
      Case{R"({"kind":"Layout","layout_kind":{"camera_position":{"anchor":{"kind":"BottomRight"},"x":16,"y":16},)"
           R"("kind":"CameraFullscreen"}})",
           true},
      Case{R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_position":{"x":16,"y":16}}})", false},
      Case{R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[{"id":"a","x":100.5}]}})", false},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":2,)"
           R"("focus_point":{"kind":"Cursor","x_ratio":1}}})",
           true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"focus_point":{"kind":"Position","x_ratio":0.5,"y_ratio":0.25}}})",
           true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"focus_point":{"kind":"Cursor","kind":"Cursor"}}})", false},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":2,"zoom_factor":3}})", false},
      Case{R"({"kind":"ScreenBlur","screen_blur":{"x_ratio":0,"y_ratio":0,"width_ratio":1,"height_ratio":1,)"
           R"("blur_kind":{"kind":"Grainy"}}})",
           true},
      Case{R"({"kind":"ScreenBlur","screen_blur":[0,0,1,1,{"kind":"Black"}]})", true},
  });
}

TEST(JsonDirectRead, RecordsAndTagsAnywhereReadAsTheGenericReaderReadsThem) {
  using Case = direct_read::DirectCase;
  using direct_read::expect_same;
  expect_same<PersistedRenderTarget>({
      Case{R"({"template":"youtube","width":1920,"height":1080})", true},
      Case{R"({"width":1920,"height":1080,"unknown":{"x":[]}})", true},
      Case{R"({"width":1920})", false},
      Case{R"({"width":1920,"height":1080,"width":1})", false},
      Case{R"({"width":2147483648,"height":1})", false},
      Case{R"(["youtube",1920,1080])", true},
      Case{R"({"width":1,"height":2,})", false},
  });
  expect_same<PersistedMediaStatus>({
      Case{R"({"kind":"Recovering","progress":0.25})", true},
      Case{R"({"progress":0.25,"kind":"Recovering"})", true},
      Case{R"({"kind":"Ready","progress":1})", true},
      Case{R"({"kind":"Recovering"})", false},
      Case{R"({"kind":"Ready","kind":"Ready"})", false},
  });
}

// The members that stand as the writer writes them are read where they stand, one after the
// other; wherever the text leaves that form (white space, another order, an unknown or repeated
// key, a value that does not read) the walk over the members goes on from there.
TEST(JsonDirectRead, WhereTheWritersFormEndsTheWalkGoesOn) {
  using Case = direct_read::DirectCase;
  using direct_read::expect_same;
  expect_same<PersistedSceneTimelineSegmentKind>({
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,)"
           R"("collapse_group_id":null,"content_kind":{"kind":"Screen"},"mirrored":null,"crop":null,"speed":1.0})",
           true},
      Case{R"({"kind":"VideoClip", "scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t" ,"clip_id":"c","clip_start":2.5})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id" :"c","clip_start":2.5})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5 })", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","clip_id":"c","take_id":"t","clip_start":2.5})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","x":[1],"take_id":"t","clip_id":"c","clip_start":2.5})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","take_id":"u","clip_id":"c","clip_start":2.5})",
           false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"scene_id":"s"})",
           false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"kind":"Layout"})",
           false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":7,"clip_id":"c","clip_start":2.5})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5e1})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":02})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.})", false},
      Case{R"({"kind":"VideoClip","scene_id":"s\u0031","take_id":"t\n","clip_id":"é","clip_start":-0})", true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"speed":1.0,)"
           R"("crop":null})",
           true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c")", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,)", false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"content_kind":)"
           R"({"kind":"Screen" },"mirrored":true})",
           true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"content_kind":)"
           R"({"kind":"Screen","kind":"Camera"}})",
           false},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"content_kind":)"
           R"({"kind":"Screen","x":1}})",
           true},
      Case{R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.5,"content_kind":)"
           R"({"kind":"Scree"}})",
           false},
      // A record with a member the writer writes and the reader steps over ("kind" of a zoom).
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":2.0,)"
           R"("focus_point":null}})",
           true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"Other","zoom_factor":2.0,"focus_point":null}})", true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":7,"zoom_factor":2.0}})", true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom" ,"zoom_factor":2.0}})", true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","kind":"PersistedScreenZoom",)"
           R"("zoom_factor":2.0}})",
           true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":2.0,"kind":"PersistedScreenZoom"}})", true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":2.0,)"
           R"("zoom_factor":3.0}})",
           false},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom"}})", true},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom",})", false},
      Case{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":"2"}})", false},
  });
  expect_same<PersistedRenderTarget>({
      Case{R"({"template":"youtube","width":1920,"height":1080})", true},
      Case{R"({"template":null,"width":1920,"height":1080})", true},
      Case{R"({ "template":"youtube","width":1920,"height":1080})", true},
      Case{R"({"template":"youtube","height":1080,"width":1920})", true},
      Case{R"({"template":"youtube","width":1920,"height":1080,"width":1})", false},
      Case{R"({"template":"youtube","width":1920.5,"height":1080})", false},
      Case{R"({"template":"youtube","width":1920})", false},
  });
}

// A read into a value that held data replaces all of it, also when the text is read directly.
TEST(JsonDirectRead, ReadIntoAFilledValueReplacesIt) {
  PersistedRenderTarget target;
  target.template_ = "old";
  target.width = 1;
  json::TextReader r(R"({"width":1920,"height":1080})");
  json::TextDe de(r);
  ASSERT_TRUE(json::Codec<PersistedRenderTarget>::read(de, target));
  EXPECT_FALSE(target.template_.has_value());
  EXPECT_EQ(target.width, 1920);
  EXPECT_EQ(target.height, 1080);
}

}  // namespace
}  // namespace ostrel::store
