/*
 * Checks three steps that change one frame's cursor and layers in place. calculate_cursor_position
 * turns the recorded sample into a target box, tilt and opacity, animate_cursor moves the shown
 * values toward those targets, and cursor_overlap_hide_layer fades a camera layer that meets the
 * shown cursor box. Each test builds a CursorRig, alters its frame or context, runs a step and
 * reads the same frame back. Position has to run before animation, which works from the targets.
 * Frames are linked through context.previous: without it a cursor starts at its targets, with it
 * tilt and movement are measured from the earlier cursor.
 */
#include <gtest/gtest.h>

#include "ostrel/render/pipeline.hpp"

namespace ostrel::render {
namespace {

AnimatedRect settled_box(float x, float y, float w, float h) {
  return {AnimatedValue::settled(x), AnimatedValue::settled(y), AnimatedValue::settled(w), AnimatedValue::settled(h)};
}

// The sprite is square, so the tests can expect one size for both width and height. 16 pixels of 4
// bytes make a row of 64 bytes and a plane of 1024.
sample::VideoSamplePtr square_sprite() {
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(16 * 16 * 4, 255), 16 * 4});
  return std::make_shared<const sample::OwnedVideoSample>(16, 16, time::Time{0, 1}, sample::VideoPixelFormat::RGBA,
                                                          std::move(planes));
}

// A 1920x1080 canvas with the screen filling it, and a camera layer.
struct CursorRig {
  // context.timeline points at this rig's own member, so a copied rig would still point into the
  // one it came from. Layer order matters as well: the tests reach the screen as layers[0] and the
  // camera as layers[1].
  CursorRig() {
    RenderLayer screen;
    screen.id = "Screen:0";
    screen.content_kind = TrackContentKind::Screen;
    screen.source_rect = {0, 0, 1920, 1080};
    screen.animated_source = settled_box(0, 0, 1920, 1080);
    screen.animated_content = settled_box(0, 0, 1920, 1080);
    screen.frame_size = {1920, 1080};
    frame.layers.push_back(screen);
    RenderLayer camera;
    camera.id = "Camera:0";
    camera.content_kind = TrackContentKind::Camera;
    camera.animated_content = settled_box(600, 400, 200, 200);
    frame.layers.push_back(camera);
    CursorState cursor;
    cursor.layer_id = "Screen:0";
    cursor.sprite = square_sprite();
    // The position is a fraction of the screen. Source and content both fill the canvas, so this
    // lands on pixel (500, 300).
    cursor.sample.position = Vec2{500.0F / 1920.0F, 300.0F / 1080.0F};
    frame.cursor = cursor;
    timeline.global_properties = std::make_shared<const GlobalProperties>(properties);
    context.timeline = &timeline;
    context.target_width = 1920;
    context.target_height = 1080;
    context.frame_rate = 60;
  }
  // The timeline holds its own immutable copy, so an edit to properties reaches the steps only
  // after this publishes a new one.
  void set_properties() { timeline.global_properties = std::make_shared<const GlobalProperties>(properties); }

  GlobalProperties properties{std::nullopt, true, 1.0F, true, CursorFollowingMode{}};
  RenderTimeline timeline = render_timeline_default();
  FrameContext frame;
  PipelineContext context;
};

TEST(RenderCursorPosition, SizeCornerTiltAndStillness) {
  struct Case {
    const char* name;
    bool pressed;
    std::optional<double> still_time;
    std::optional<float> previous_target_x;  // a previous frame with a cursor
    float size, left, top, tilt, opacity;
  };
  // At rest the cursor is a 35th of the canvas width, about 54.86 px. The pressed size of 38.4 is
  // 0.7 of that.
  const float b = 1920.0F / 35.0F;
  // The recorded spot lies 0.2647059 of the size in from the sprite's left and 0.1608696 down from
  // its top, so at rest the corner is near (485.5, 291.2). Movement is measured between the left
  // edges of two frames: 50 px tilts by 15, while 200 px stops at 30. Stillness hides the cursor
  // only beyond 2 s; exactly 2.0 still shows it.
  const Case cases[] = {
      {"at rest", false, std::nullopt, std::nullopt, b, 500 - 0.2647059F * b, 300 - 0.1608696F * b, 0, 1},
      {"pressed", true, std::nullopt, std::nullopt, 38.4F, 500 - 0.2647059F * 38.4F, 300 - 0.1608696F * 38.4F, 0, 1},
      {"moved 50 px right", false, std::nullopt, 500 - 0.2647059F * b - 50, b, 500 - 0.2647059F * b, 300 - 0.1608696F * b, 15, 1},
      {"moved 200 px right", false, std::nullopt, 500 - 0.2647059F * b - 200, b, 500 - 0.2647059F * b, 300 - 0.1608696F * b, 30, 1},
      {"moved 50 px left", false, std::nullopt, 500 - 0.2647059F * b + 50, b, 500 - 0.2647059F * b, 300 - 0.1608696F * b, -15, 1},
      {"still for 2 s", false, 2.0, std::nullopt, b, 500 - 0.2647059F * b, 300 - 0.1608696F * b, 0, 1},
      {"still for 2.01 s", false, 2.01, std::nullopt, b, 500 - 0.2647059F * b, 300 - 0.1608696F * b, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorRig rig;
    rig.frame.cursor->sample.pressed = c.pressed;
    rig.frame.cursor->sample.still_time = c.still_time;
    // Declared outside the if because the context keeps only its address, which must stay valid
    // for the call below.
    FrameContext previous;
    if (c.previous_target_x) {
      previous.cursor = CursorState{};
      previous.cursor->target_x = *c.previous_target_x;
      rig.context.previous = &previous;
    }
    ASSERT_TRUE(calculate_cursor_position(rig.context, rig.frame).has_value());
    const CursorState& cursor = *rig.frame.cursor;
    EXPECT_NEAR(cursor.target_width, c.size, 1e-3);
    EXPECT_NEAR(cursor.target_height, c.size, 1e-3);
    EXPECT_NEAR(cursor.target_x, c.left, 1e-3);
    EXPECT_NEAR(cursor.target_y, c.top, 1e-3);
    EXPECT_NEAR(cursor.target_rotation, c.tilt, 1e-3);
    EXPECT_EQ(cursor.target_opacity, c.opacity);
    // The position step also puts the shown values on the targets, so they agree before
    // animate_cursor has run.
    EXPECT_EQ(cursor.x.value, cursor.target_x);
    EXPECT_EQ(cursor.opacity.value, cursor.target_opacity);
  }
}

// A missing input is not an error: the step succeeds and leaves the cursor's fields at their
// initial zeros.
TEST(RenderCursorPosition, LeftAloneWithoutItsLayerOrPosition) {
  for (const char* missing : {"layer", "position", "source size"}) {
    SCOPED_TRACE(missing);
    CursorRig rig;
    if (std::string(missing) == "layer") rig.frame.cursor->layer_id = "Screen:9";
    if (std::string(missing) == "position") rig.frame.cursor->sample.position.reset();
    if (std::string(missing) == "source size") rig.frame.layers[0].source_rect.width = 0;
    ASSERT_TRUE(calculate_cursor_position(rig.context, rig.frame).has_value());
    EXPECT_EQ(rig.frame.cursor->target_width, 0);
    EXPECT_EQ(rig.frame.cursor->x.value, 0);
  }
}

TEST(RenderCursorAnimation, FirstFrameAtTheTargetsLaterFramesMoveTowardThem) {
  CursorRig rig;
  ASSERT_TRUE(calculate_cursor_position(rig.context, rig.frame).has_value());
  ASSERT_TRUE(animate_cursor(rig.context, rig.frame).has_value());
  const float first_x = rig.frame.cursor->x.value;
  EXPECT_EQ(first_x, rig.frame.cursor->target_x);

  // The target moves 400 px to the right, from 500 to 900. The first rig has to stay alive, since
  // context.previous points at its frame.
  CursorRig next;
  next.frame.cursor->sample.position = Vec2{900.0F / 1920.0F, 300.0F / 1080.0F};
  next.context.previous = &rig.frame;
  ASSERT_TRUE(calculate_cursor_position(next.context, next.frame).has_value());
  ASSERT_TRUE(animate_cursor(next.context, next.frame).has_value());
  const CursorState& moving = *next.frame.cursor;
  // Both bounds are strict: one step may neither stay where it was nor arrive at the target.
  EXPECT_GT(moving.x.value, first_x);
  EXPECT_LT(moving.x.value, moving.target_x);
  EXPECT_EQ(moving.target_rotation, 30.0F);
  EXPECT_GT(moving.rotation.value, 0.0F);
  EXPECT_LT(moving.rotation.value, 30.0F);
}

TEST(RenderCursorOverlap, ContentLayersUnderTheCursorFade) {
  struct Case {
    const char* name;
    float camera_x;  // the camera's left edge; the cursor spans x 100 to 150, y 100 to 150
    bool hide_on_overlap, skip_transitions, faded;
  };
  // Touching counts as overlap: a camera starting at 150 meets a cursor ending at 150, one
  // starting at 150.5 does not.
  const Case cases[] = {
      {"over the cursor", 120, true, false, true},
      {"touching its right edge", 150, true, false, true},
      {"just beyond it", 150.5F, true, false, false},
      {"hiding switched off", 120, false, false, false},
      {"transitions skipped", 120, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorRig rig;
    rig.properties.cursor_hide_camera_on_overlap = c.hide_on_overlap;
    rig.set_properties();
    rig.context.skip_transitions = c.skip_transitions;
    CursorState& cursor = *rig.frame.cursor;
    // Only the shown box is set and the targets stay at zero, so the overlap is judged by what is
    // drawn.
    cursor.x = AnimatedValue::settled(100);
    cursor.y = AnimatedValue::settled(100);
    cursor.width = AnimatedValue::settled(50);
    cursor.height = AnimatedValue::settled(50);
    rig.frame.layers[1].animated_content = settled_box(c.camera_x, 120, 100, 100);
    ASSERT_TRUE(cursor_overlap_hide_layer(rig.context, rig.frame).has_value());
    EXPECT_EQ(rig.frame.layers[1].target_opacity, c.faded ? 0.0F : 1.0F);
    // There is no previous frame to fade from, so the shown opacity reaches its target within the
    // same call.
    EXPECT_EQ(rig.frame.layers[1].animated_opacity.value, c.faded ? 0.0F : 1.0F);
    EXPECT_EQ(rig.frame.layers[0].target_opacity, 1.0F) << "the screen layer is never faded";
  }
}

}  // namespace
}  // namespace ostrel::render
