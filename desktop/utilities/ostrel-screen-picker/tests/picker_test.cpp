// The picker's native side without windows: the result line, the region arithmetic, the page
// events and the state machine, with the page scripts collected by a fake host.
#include <gtest/gtest.h>

#include <cmath>

#include "ostrel/screen_picker/picker.hpp"

namespace ostrel::screen_picker {
namespace {

TEST(PickerResult, Lines) {
  EXPECT_EQ(result_line(Canceled{}), "\"Canceled\"");
  // The line break in the message must come out as an escape, or the result would span two lines.
  EXPECT_EQ(result_line(PickerError{"UI Error: bad \"quote\" \\ end\n"}),
            "{\"Error\":\"UI Error: bad \\\"quote\\\" \\\\ end\\n\"}");
  EXPECT_EQ(result_line(ScreenPickerSelection{ScreenSelection{}}), "{\"Success\":{\"Screen\":{}}}");
  // The numbers 1 to 12 are all different, so two swapped fields can't go unnoticed.
  RegionSelection r{"DP-1", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(result_line(ScreenPickerSelection{r}),
            "{\"Success\":{\"Region\":{\"display_id\":\"DP-1\",\"logical_x\":1,\"logical_y\":2,\"logical_width\":3,"
            "\"logical_height\":4,\"logical_absolute_x\":5,\"logical_absolute_y\":6,\"physical_x\":7,\"physical_y\":8,"
            "\"physical_width\":9,\"physical_height\":10,\"physical_absolute_x\":11,\"physical_absolute_y\":12}}}");
  EXPECT_EQ(parse_mode("region"), ScreenPickerMode::Region);
  EXPECT_FALSE(parse_mode("Region"));
}

// A region row is window id, x, y, width, height and scale. The expected values are the display
// id, then x, y, width, height and absolute x, y, first logical and then physical.
TEST(PickerResult, RegionArithmeticTable) {
  struct Row {
    StateRegion region;
    StateWindow window;
    RegionSelection expected;
  };
  // In the row with scale -1, x -10 becomes 10 while width 100 becomes -100 and is held at 0. In
  // the last row INT32_MAX times 4 stays at INT32_MAX, and the sizes become 40 as usual.
  const Row rows[] = {
      // Second monitor at x 1920, scale 1.5.
      {{1, 2020, 50, 400, 300, 1.5}, {1, "HDMI-1", 1920, 0, 1920, 1080},
       {"HDMI-1", 100, 50, 400, 300, 2020, 50, 150, 75, 600, 450, 3030, 75}},
      // Truncation, not rounding.
      {{0, 0, 0, 333, 10, 1.25}, {0, "DP-1", 0, 0, 1920, 1080}, {"DP-1", 0, 0, 333, 10, 0, 0, 0, 0, 416, 12, 0, 0}},
      // Negative products saturate at 0 for the sizes; NaN gives 0.
      {{0, -10, 0, 100, 100, -1.0}, {0, "A", 0, 0, 10, 10}, {"A", -10, 0, 100, 100, -10, 0, 10, 0, 0, 0, 10, 0}},
      {{0, 5, 5, 10, 10, std::nan("")}, {0, "A", 0, 0, 10, 10}, {"A", 5, 5, 10, 10, 5, 5, 0, 0, 0, 0, 0, 0}},
      {{0, INT32_MAX, 0, 10, 10, 4.0}, {0, "A", 0, 0, 10, 10}, {"A", INT32_MAX, 0, 10, 10, INT32_MAX, 0, INT32_MAX, 0, 40, 40, INT32_MAX, 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(region_selection(r.region, r.window), r.expected);
}

TEST(PickerEvents, ParseTable) {
  // The extra field, the trailing space and `kind` coming last must all be accepted.
  auto ok = parse_ui_event(R"({"region":{"window_id":1,"x":2,"y":3,"width":4,"height":5,"scale_factor":1.5,"extra":0},"kind":"UpdateRegion"} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->kind, UiEvent::Kind::UpdateRegion);
  EXPECT_EQ(ok->region.width, 4u);
  EXPECT_EQ(parse_ui_event(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})")->aspect_ratio, std::nullopt);
  EXPECT_EQ(parse_ui_event(R"({"kind":"Error","error":"boom"})")->error, "boom");
  // In order: an unknown kind, no kind, no region, text after the object, an error that isn't a
  // string, and a value that isn't an object.
  for (const char* bad : {R"({"kind":"Nope"})", R"({"x":1})", R"({"kind":"UpdateRegion"})", R"({"kind":"Cancel"} x)",
                          R"({"kind":"Error","error":3})", "[]"}) {
    EXPECT_FALSE(parse_ui_event(bad)) << bad;
  }
  EXPECT_NE(parse_ui_event(R"({"kind":"Nope"})").error().find("`Cancel`, `Confirm`"), std::string::npos);
}

// Stands in for the window host: posts and scripts are recorded and nothing runs until run() is
// called. The lambdas hold `this`, so a FakeHost must not be copied or moved.
struct FakeHost {
  std::vector<std::pair<LoopEvent, std::string>> posted;
  std::vector<std::pair<size_t, std::string>> scripts;
  // Declared after the two vectors, so they exist before the core can call back into them.
  PickerCore core{ScreenPickerMode::Region,
                  [this](LoopEvent e, std::string m) {
                    posted.emplace_back(e, std::move(m));
                    return true;
                  },
                  [this](size_t w, const std::string& s) {
                    scripts.emplace_back(w, s);
                    return true;
                  }};
  // Adding windows pushes nothing by itself, so a test starts with an empty script list.
  FakeHost() {
    core.add_window({0, "DP-1", 0, 0, 1920, 1080});
    core.add_window({1, "HDMI-1", 1920, 0, 1280, 720});
  }
  // Runs the loop events posted so far, as the event loop does on its next turns.
  bool run() {
    bool done = false;
    // Takes the list before running it, so an event posted meanwhile would wait for the next run
    // and not disturb this loop.
    auto events = std::exchange(posted, {});
    // The call stands left of ||, so it is made for each event even after one has ended the
    // picking.
    for (auto& [e, m] : events) done = core.handle_loop_event(e, m) || done;
    return done;
  }
};

TEST(PickerCore, RegionFromTheSecondWindowConfirms) {
  FakeHost host;
  host.core.handle_ipc_message(R"({"kind":"UpdateRegion","region":{"window_id":1,"x":2020,"y":50,"width":400,"height":300,"scale_factor":1.0}})");
  ASSERT_EQ(host.scripts.size(), 2u);  // every window gets the state
  // rfind from position 0 is a prefix test. The backslashes belong to the script, as the state
  // travels inside a JavaScript string literal.
  EXPECT_EQ(host.scripts[0].second.rfind("window.stateManager.updateState(\"{\\\"mode\\\":{\\\"kind\\\":\\\"Region\\\"}", 0), 0u);
  EXPECT_NE(host.scripts[1].second.find("\\\"current_region\\\":{\\\"window_id\\\":1"), std::string::npos);
  // Confirm is only posted here; the selection is made when run() handles it.
  host.core.handle_ipc_message(R"({"kind":"Confirm"})");
  EXPECT_TRUE(host.run());
  auto outcome = host.core.outcome();
  ASSERT_TRUE(outcome && *outcome);
  const auto& region = std::get<RegionSelection>(**outcome);
  EXPECT_EQ(region.display_id, "HDMI-1");
  // 2020 less the second window's origin 1920. Matching the first window by mistake would give
  // 2020.
  EXPECT_EQ(region.logical_x, 100);
}

// A fresh host for each block, since an ended core stays done and would hide what the next case
// does.
TEST(PickerCore, CancelConfirmWithoutRegionUnknownWindowAndPageError) {
  {
    FakeHost host;
    host.core.handle_ipc_message(R"({"kind":"Confirm"})");
    EXPECT_TRUE(host.run());
    EXPECT_EQ(host.core.outcome().value(), std::nullopt);  // a cancellation
  }
  {
    FakeHost host;
    host.core.handle_ipc_message(R"({"kind":"UpdateRegion","region":{"window_id":5,"x":0,"y":0,"width":4,"height":4,"scale_factor":1}})");
    host.core.handle_ipc_message(R"({"kind":"Confirm"})");
    // The failed confirm must leave the core usable, which the cancel that follows proves.
    EXPECT_FALSE(host.run());  // no window 5: picking goes on
    host.core.handle_ipc_message(R"({"kind":"Cancel"})");
    EXPECT_TRUE(host.run());
    EXPECT_EQ(host.core.outcome().value(), std::nullopt);
  }
  {
    FakeHost host;
    // The count is compared and not the content, because a dropped message must not even repeat
    // the old state.
    const size_t before = host.scripts.size();
    host.core.handle_ipc_message("not json");  // logged and dropped: no push
    EXPECT_EQ(host.scripts.size(), before);
    host.core.handle_ipc_message(R"({"kind":"Error","error":"render failed"})");
    EXPECT_TRUE(host.run());
    // The core adds the "UI Error: " prefix; the page sends just the text after it.
    EXPECT_EQ(host.core.outcome().error(), "UI Error: render failed");
  }
  // The id replaces the placeholder inside the quotes, so the page parses it back from a string.
  EXPECT_NE(init_script(3).find("parseInt(\"3\", 10)"), std::string::npos);
  EXPECT_NE(init_script(3).find("window.UNIT_MODE = \"physical\""), std::string::npos);
  EXPECT_NE(page_html().find("window.stateManager.addStateListener"), std::string_view::npos);
}

}  // namespace
}  // namespace ostrel::screen_picker
