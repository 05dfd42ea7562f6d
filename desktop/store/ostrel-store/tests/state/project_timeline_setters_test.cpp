// The project-level setters of the project reducer, its frame, and the timeline selection and
// range cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "project_timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using test::reduce;
using test::sel;

// The returned reference points into the given patches, so callers keep the reduce result in a
// named variable while they read it. The checks also pin that a command wrote exactly one patch
// and addressed it to project p.
const ProjectPatch& only_project_patch(const Patches& patches) {
  EXPECT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches.at(0).scope, Scope(Scope::Project{"p"}));
  return *patches.at(0).kind.get_if<ProjectPatch>();
}

// A setter does not compare with the present value: closing is already true and is still written.
// Each row reduces against the same unchanged root, so the rows do not depend on each other.
TEST(ProjectSetters, EachSetsItsFieldEvenToTheValueItHas) {
  Project project = test::timeline_project();
  // Gives AdviceCreate an entry to replace and AdviceClose one to remove; closing an unknown id
  // would write no patch.
  project.advices["old"] = Advice{"old", "Old advice", std::nullopt};
  project.closing = true;
  project.background_media_import_status = BackgroundMediaImportStatus::Loading{};
  const Root root = test::root_with(project);
  const Advice advice{"old", "Replaced", std::string("tour")};
  struct Case {
    const char* name;
    CommandKind kind;
    // A std::function because the advice row captures the local advice by reference, which a plain
    // function pointer could not hold.
    std::function<bool(const ProjectPatch&)> holds;
  };
  // An optional field of the patch can be untouched, cleared or set. The rows that pass nullopt
  // therefore check is_cleared: a missing value alone would not show that the patch asks for the
  // field to be emptied.
  const Case cases[] = {
      {"tool", cmd::SelectActiveProjectTool{ActiveProjectTool::Edit},
       [](const ProjectPatch& p) { return p.active_tool == ActiveProjectTool::Edit; }},
      {"storage status", cmd::ProjectStorageStatusUpdate{ProjectStorageStatus::Saving},
       [](const ProjectPatch& p) { return p.storage_status == ProjectStorageStatus::Saving; }},
      {"transcript panel", cmd::ProjectIsTranscriptPanelActiveUpdate{true},
       [](const ProjectPatch& p) { return p.is_transcript_panel_active == true; }},
      {"preset category", cmd::ProjectActiveLayoutPresetCategoryUpdate{LayoutPresetCategory::Builtin},
       [](const ProjectPatch& p) {
         return p.active_layout_preset_category.has_value() &&
                p.active_layout_preset_category.value() == LayoutPresetCategory::Builtin;
       }},
      {"preset category cleared", cmd::ProjectActiveLayoutPresetCategoryUpdate{std::nullopt},
       [](const ProjectPatch& p) { return p.active_layout_preset_category.is_cleared(); }},
      {"import status cleared", cmd::ProjectBackgroundMediaImportStatusUpdate{std::nullopt},
       [](const ProjectPatch& p) { return p.background_media_import_status.is_cleared(); }},
      {"closing, already true", cmd::ProjectClosingUpdate{true},
       [](const ProjectPatch& p) { return p.closing == true; }},
      {"advice replaces one with its id", cmd::AdviceCreate{advice},
       [&](const ProjectPatch& p) { return p.advices_minsert.size() == 1 && p.advices_minsert.at("old") == advice; }},
      {"advice closed", cmd::AdviceClose{"old"},
       [](const ProjectPatch& p) { return p.advices_mremove == std::vector<std::string>{"old"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto patches = reduce(root, c.kind);
    ASSERT_TRUE(patches.has_value());
    EXPECT_TRUE(c.holds(only_project_patch(*patches)));
  }
}

// Having nothing to do is a success with no patches, not an error. Select-all runs through the
// same loop as a contrast: it has a case, and it writes its one patch even though the other two
// kinds write none.
TEST(ProjectSetters, AKindWithoutACaseAndAClosedUnknownAdviceAppendNothing) {
  const Root root = test::root_with(test::timeline_project());
  for (CommandKind kind : {CommandKind(cmd::AdviceClose{"missing"}), CommandKind(cmd::RequestProjectClose{}),
                           CommandKind(cmd::ProjectTimelineSelectionSelectAllSegments{})}) {
    auto patches = reduce(root, kind);
    ASSERT_TRUE(patches.has_value());
    if (kind.is<cmd::ProjectTimelineSelectionSelectAllSegments>())
      EXPECT_EQ(patches->size(), 1u);
    else
      EXPECT_TRUE(patches->empty()) << command_kind_name(kind);
  }
}

// The stored panel depends on the request, on the panel now open and on only_if_open. That flag
// holds back opening when no panel is open, but it does not stop a request for no panel from
// closing the open one.
TEST(ProjectSetters, EditPanelRule) {
  using Panel = ActiveEditPanel;
  struct Case {
    const char* name;
    std::optional<Panel> current;
    std::optional<Panel> requested;
    std::optional<bool> only_if_open;
    bool writes;
    // Read just for rows that write; for a row that writes nothing the value has no effect.
    std::optional<Panel> stored;
  };
  // A layout request without a value takes over the open layout's value: Layout{true} followed by
  // Layout{nullopt} stores Layout{true}, while an explicit false stores false. The value is not
  // carried over between captions and layout, nor from captions to captions.
  const Case cases[] = {
      {"only if open, none open: nothing", std::nullopt, Panel::Clip{}, true, false, std::nullopt},
      {"not only if open: opens", std::nullopt, Panel::Clip{}, std::nullopt, true, Panel::Clip{}},
      {"layout keeps its advanced view", Panel::Layout{true}, Panel::Layout{std::nullopt}, false, true,
       Panel::Layout{true}},
      {"layout told otherwise", Panel::Layout{true}, Panel::Layout{false}, false, true, Panel::Layout{false}},
      {"captions do not keep it", Panel::Captions{true}, Panel::Captions{std::nullopt}, false, true,
       Panel::Captions{std::nullopt}},
      {"layout after captions does not take theirs", Panel::Captions{true}, Panel::Layout{std::nullopt}, false, true,
       Panel::Layout{std::nullopt}},
      {"none closes, only if open", Panel::Zoom{}, std::nullopt, true, true, std::nullopt},
      {"none closes", Panel::Zoom{}, std::nullopt, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project = test::timeline_project();
    project.active_edit_panel = c.current;
    const Root root = test::root_with(project);
    auto patches = reduce(root, cmd::ProjectActiveEditPanelUpdate{c.requested, c.only_if_open});
    ASSERT_TRUE(patches.has_value());
    if (!c.writes) {
      EXPECT_TRUE(patches->empty());
      // The helper below records a failure when there is no patch, so a row that expects none has
      // to stop here.
      continue;
    }
    const ProjectPatch& patch = only_project_patch(*patches);
    // Closing writes the field with no panel in it. Checking is_set first separates that from a
    // patch that leaves the panel alone, since both would otherwise look empty.
    ASSERT_TRUE(patch.active_edit_panel.is_set());
    EXPECT_EQ(patch.active_edit_panel.get(), c.stored);
  }
}

// Selection and range -------------------------------------------------------------------------------

std::vector<TimelineSelection> selection_after(const Project& project, CommandKind kind) {
  const Root root = test::root_with(project);
  auto patches = reduce(root, std::move(kind));
  EXPECT_TRUE(patches.has_value());
  // ASSERT macros cannot be used in a function that returns a value, so a failed reduce is
  // recorded by the EXPECT above and leaves here before the result is read.
  if (!patches) return {};
  const ProjectPatch& patch = only_project_patch(*patches);
  // Without this check a patch lacking the selection would pass for an empty one, because value_or
  // below turns it into an empty list.
  EXPECT_TRUE(patch.timeline_selection.has_value());
  return patch.timeline_selection.value_or(std::vector<TimelineSelection>{});
}

// Update replaces the selection, add appends what is missing, and xor toggles. All three widen to
// groups, unless update is told not to by its second value.
TEST(TimelineSelectionCases, ReplaceAddAndToggle) {
  using List = std::vector<TimelineSelection>;
  const TimelineSelection captions = TimelineSelection::Global{TimelineGlobalSelectionKind::Captions};
  struct Case {
    const char* name;
    List current;
    CommandKind kind;
    List expected;
  };
  // Xor tests its entries against the selection as it was, not against the growing result;
  // otherwise the second ac would cancel the first. In the last row la is removed, vc and captions
  // stay, za and vb are appended, and ab follows as vb's group partner.
  const Case cases[] = {
      {"update widens to the group",
       {},
       cmd::ProjectTimelineSelectionUpdate{{sel("A", "va")}, false},
       {sel("A", "va"), sel("A", "aa")}},
      {"update without group selection",
       {},
       cmd::ProjectTimelineSelectionUpdate{{sel("A", "va")}, true},
       {sel("A", "va")}},
      {"update to nothing clears", {sel("A", "vc")}, cmd::ProjectTimelineSelectionUpdate{{}, std::nullopt}, {}},
      {"add keeps order and adds each once",
       {sel("A", "vc"), captions},
       cmd::ProjectTimelineSelectionAdd{{captions, sel("A", "ac"), sel("A", "ac")}},
       {sel("A", "vc"), captions, sel("A", "ac")}},
      {"add widens to the group",
       {sel("A", "vc")},
       cmd::ProjectTimelineSelectionAdd{{sel("B", "ab")}},
       {sel("A", "vc"), sel("B", "ab"), sel("B", "vb")}},
      {"xor removes selected entries with their duplicates",
       {sel("A", "vc"), sel("A", "ac"), sel("A", "vc")},
       cmd::ProjectTimelineSelectionXor{{sel("A", "vc")}},
       {sel("A", "ac")}},
      {"xor appends an unselected entry twice",
       {sel("A", "vc")},
       cmd::ProjectTimelineSelectionXor{{sel("A", "ac"), sel("A", "ac")}},
       {sel("A", "vc"), sel("A", "ac"), sel("A", "ac")}},
      {"xor mixes: removals, then the rest appended",
       {sel("A", "vc"), sel("A", "la"), captions},
       cmd::ProjectTimelineSelectionXor{{sel("A", "za"), sel("A", "la"), sel("B", "vb")}},
       {sel("A", "vc"), captions, sel("A", "za"), sel("B", "vb"), sel("B", "ab")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project = test::timeline_project();
    project.timeline_selection = c.current;
    EXPECT_EQ(selection_after(project, c.kind), c.expected);
  }
}

TEST(TimelineSelectionCases, SelectAllNamesEverySegmentInIdOrder) {
  Project project = test::timeline_project();
  // A global entry that must be gone afterwards: select-all replaces the selection instead of
  // adding to it.
  project.timeline_selection = {TimelineSelection::Global{TimelineGlobalSelectionKind::Background}};
  const std::vector<TimelineSelection> expected = {sel("A", "aa"), sel("A", "ac"), sel("A", "ba"), sel("A", "la"),
                                                   sel("A", "va"), sel("A", "vc"), sel("A", "za"), sel("B", "ab"),
                                                   sel("B", "vb"), sel("B", "zb")};
  EXPECT_EQ(selection_after(project, cmd::ProjectTimelineSelectionSelectAllSegments{}), expected);
  // A project without scenes still gets a patch, holding an empty list. The id must be p, since
  // the helper checks the patch's scope against it.
  Project empty;
  empty.id = "p";
  EXPECT_EQ(selection_after(empty, cmd::ProjectTimelineSelectionSelectAllSegments{}), std::vector<TimelineSelection>{});
}

TEST(TimelineSelectionCases, RangeIsSetOrCleared) {
  Project project = test::timeline_project();
  // Starts with a range so that the second value has something to clear.
  project.timeline_range = test::range(1, 2);
  const Root root = test::root_with(project);
  // Both elements are spelled as optionals because a braced list in a range-for needs a single
  // element type.
  for (const std::optional<TimelineRange>& value : {std::optional(test::range(3, 4)), std::optional<TimelineRange>()}) {
    auto patches = reduce(root, cmd::ProjectTimelineRangeUpdate{value});
    ASSERT_TRUE(patches.has_value());
    const ProjectPatch& patch = only_project_patch(*patches);
    ASSERT_TRUE(patch.timeline_range.is_set());
    EXPECT_EQ(patch.timeline_range.get(), value);
  }
}

}  // namespace
}  // namespace ostrel::store
