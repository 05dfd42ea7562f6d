// The windows reducer: each window report writes its own window and leaves the other alone.
#include <gtest/gtest.h>

#include <optional>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

TEST(WindowsReducer, EachReportWritesItsWindow) {
  Root root = store_new();
  // Both windows start out filled with different values, so a report that wrote or cleared the
  // wrong one would fail the comparison with `expected`, which is the whole windows state.
  root.windows.recorder_window = WindowState{3, true};
  root.windows.teleprompter_window = WindowState{4, false};

  struct Case {
    CommandKind kind;
    Windows expected;
  };
  const Case cases[] = {
      {cmd::WindowsRecorderWindowUpdate{WindowState{7, false}}, Windows{WindowState{7, false}, WindowState{4, false}}},
      {cmd::WindowsRecorderWindowUpdate{std::nullopt}, Windows{std::nullopt, WindowState{4, false}}},
      {cmd::WindowsTeleprompterWindowUpdate{WindowState{9, true}}, Windows{WindowState{3, true}, WindowState{9, true}}},
      {cmd::WindowsTeleprompterWindowUpdate{std::nullopt}, Windows{WindowState{3, true}, std::nullopt}},
      // The state it already has is written again.
      {cmd::WindowsRecorderWindowUpdate{WindowState{3, true}}, Windows{WindowState{3, true}, WindowState{4, false}}},
  };
  for (const Case& c : cases) {
    // The handler appends to the list it is given, so each case needs an empty one for the count
    // below to hold.
    Patches patches;
    ASSERT_TRUE(windows_handle_command(root.windows, command(c.kind), patches).has_value());
    ASSERT_EQ(patches.size(), 1u) << debug_text(c.kind);
    EXPECT_TRUE(patches[0].scope == Scope(WindowsScope{}));
    // A report of `nullopt` must still mark its field as set: that tells "this window is now
    // empty" from "this window was not reported".
    const auto* patch = patches[0].kind.get_if<WindowsPatch>();
    ASSERT_NE(patch, nullptr);
    // Only the reported window is in the patch.
    EXPECT_NE(patch->recorder_window.is_set(), patch->teleprompter_window.is_set());
    // The patch goes onto a copy, so every case starts from recorder 3/true and teleprompter
    // 4/false. Reporting 7/false for the recorder then gives 7/false beside an unchanged 4/false.
    Root applied = root;
    apply_generic_patch(applied, patches[0]);
    EXPECT_TRUE(applied.windows == c.expected) << debug_text(c.kind) << " -> " << debug_text(applied.windows);
  }
}

TEST(WindowsReducer, OtherCommandsAppendNothing) {
  const Root root = store_new();
  const CommandKind ignored[] = {
      cmd::SettingsShowTimelineDiagnosticsToggle{},
      cmd::TeleprompterFontSizeUpdate{12.0},
      cmd::LogsDialogClose{},
  };
  for (const CommandKind& kind : ignored) {
    Patches patches;
    // A command of another slice is answered with success and an empty list, not with an error.
    ASSERT_TRUE(windows_handle_command(root.windows, command(kind), patches).has_value());
    EXPECT_TRUE(patches.empty()) << debug_text(kind);
  }
}

TEST(WindowsReducer, ReachedThroughTheRootDispatch) {
  const Root root = store_new();
  Patches patches;
  // Exactly one patch may come back, so no other slice may answer this command.
  ASSERT_TRUE(root_handle_command(root, command(cmd::WindowsTeleprompterWindowUpdate{WindowState{2, true}}), patches)
                  .has_value());
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].kind.kind(), PatchKind::Kind::Windows);
}

}  // namespace
}  // namespace ostrel::store
