// Undoing the timeline cases: the inverses of a command's patches, applied newest first, give
// back the project as it was.
#include <gtest/gtest.h>

#include <vector>

#include "project_timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using test::range;
using test::sel;

// Every command starts from the same original. Its patches are applied to a copy, and the inverses
// returned by that step must lead back to a root equal to the original in full.
TEST(ProjectTimelineUndo, InversesRestoreTheProject) {
  Project base = test::timeline_project();
  // The base is given a range, a selection, an open layout panel and an advice so that the
  // commands that clear, replace or close them have something to change and to restore.
  base.timeline_range = range(1, 3);
  base.timeline_selection = {sel("A", "aa")};
  base.active_edit_panel = ActiveEditPanel::Layout{true};
  base.advices["a1"] = Advice{"a1", "Hint", std::nullopt};
  const Root original = test::root_with(base);

  const ScreenBlur blur{0.1, 0.2, 0.3, 0.4, ScreenBlurKind::Black};
  // A new entry must really change this base, since a command that yields no patches or leaves the
  // root equal fails below. AdviceClose, for example, names a1, which was added above.
  const std::vector<CommandKind> commands = {
      cmd::SelectActiveProjectTool{ActiveProjectTool::Record},
      cmd::ProjectStorageStatusUpdate{ProjectStorageStatus::Dirty},
      cmd::ProjectActiveEditPanelUpdate{ActiveEditPanel::Captions{std::nullopt}, false},
      cmd::ProjectActiveEditPanelUpdate{std::nullopt, true},
      cmd::ProjectBackgroundMediaImportStatusUpdate{BackgroundMediaImportStatus::Error{"bad file"}},
      cmd::ProjectClosingUpdate{true},
      cmd::AdviceCreate{Advice{"a2", "New", std::string("tour")}},
      cmd::AdviceClose{"a1"},
      cmd::ProjectTimelineSelectionUpdate{{sel("A", "va")}, false},
      cmd::ProjectTimelineSelectionXor{{sel("A", "aa"), sel("B", "vb")}},
      cmd::ProjectTimelineSelectionSelectAllSegments{},
      cmd::ProjectTimelineRangeUpdate{std::nullopt},
      cmd::ProjectTimelineClipRightTrim{range(8, 10), {sel("A", "vc")}, std::nullopt},
      cmd::ProjectTimelineClipLeftTrim{range(0, 1), {sel("A", "va"), sel("A", "aa")}, std::nullopt},
      cmd::ProjectTimelineClipRightUntrim{range(10, 12), {sel("A", "vc")}, std::nullopt},
      cmd::ProjectTimelineCutRange{range(1, 12), std::vector{sel("A", "va"), sel("B", "vb")}, std::nullopt},
      cmd::ProjectTimelineSplit{test::at(2), std::nullopt},
      cmd::ProjectTimelineSplit{test::at(2), std::vector<TimelineSelection>{}},
      cmd::ProjectTimelineDelete{{sel("A", "va"), sel("A", "aa"), sel("B", "zb")}, std::nullopt},
      cmd::ProjectTimelineMove{test::at(5), {sel("A", "vc")}},
      cmd::ProjectTimelineMove{test::at(12), {sel("A", "vc"), sel("A", "ac")}},
      cmd::ProjectTimelineClipSpeedUpdate{2.0, {sel("A", "va"), sel("B", "vb")}},
      cmd::ProjectTimelineTranscriptionChangeText{range(1, 3), std::nullopt, "new words"},
      cmd::ProjectTimelineLayoutUpdateForRange{range(3, 6), test::fullscreen(VideoContentKind::Screen, 0),
                                               std::nullopt},
      cmd::ProjectTimelineLayoutUpdateForRange{range(5, 6), std::nullopt, false},
      cmd::ProjectTimelineScreenZoomCreateForRange{range(1.5, 13), ScreenZoom{2.0, std::nullopt}},
      cmd::ProjectTimelineScreenBlurCreateForRange{range(5.5, 6), blur},
      cmd::ProjectTimelineScreenZoomApplyHints{{{ScreenZoom{}, range(2, 2)}, {ScreenZoom{}, range(12, 15)}}},
      cmd::ProjectTimelineLayoutUpdateForSelection{{sel("A", "la")}, LayoutUpdate{std::nullopt, true}},
      cmd::ProjectTimelineScreenZoomUpdateForSelection{{sel("A", "za"), sel("B", "zb")},
                                                       ScreenZoomUpdate{3.0, std::nullopt, std::nullopt, true}},
      cmd::ProjectTimelineScreenBlurUpdateForSelection{{sel("A", "ba")}, ScreenBlurUpdate{0.5}},
  };
  for (const CommandKind& kind : commands) {
    SCOPED_TRACE(command_kind_name(kind));
    auto patches = test::reduce(original, kind);
    ASSERT_TRUE(patches.has_value()) << patches.error().message;
    // With no patches there would be nothing to undo, and the final comparison would hold without
    // testing anything.
    ASSERT_FALSE(patches->empty());
    Root root = original;
    // The inverses come back newest first, so the loop below runs straight through them. If two
    // patches write one field, the older inverse holds the earlier value and has to be applied
    // last.
    const std::vector<GenericPatch> inverses = test::apply_all(root, *patches);
    // Proves that applying had an effect; without it, patches that change nothing would pass the
    // round trip.
    EXPECT_NE(root, original);
    for (const GenericPatch& inverse : inverses) apply_generic_patch(root, inverse);
    EXPECT_EQ(root, original);
  }
}

}  // namespace
}  // namespace ostrel::store
