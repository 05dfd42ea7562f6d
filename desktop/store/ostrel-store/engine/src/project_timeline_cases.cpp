// Project-level setters, timeline selection and range, and the entry of the timeline cases of
// the project reducer.
#include <utility>
#include <vector>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "project_timeline_internal.hpp"
#include "selection_keys.hpp"

namespace ostrel::store {
namespace {

// Builds one project patch with `fill` and commits it.
template <class Fill>
ReduceResult write_project_patch(ProjectCtx& ctx, Fill&& fill) {
  // The patch is built against ctx.project and lands in ctx.patches, so `fill` only has to name
  // the fields that change. `fill` runs exactly once and before this function returns, which is
  // why callers can capture locals by reference and move out of them.
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder builder = project_patch_builder_new(ctx.project, scope);
  fill(builder);
  commit_project_patch(builder, ctx.patches);
  return {};
}

// The panel to store: the requested one, except that a Layout panel without a preference
// keeps the preference of the Layout panel that is open.
ActiveEditPanel next_edit_panel(const ActiveEditPanel& requested, const std::optional<ActiveEditPanel>& current) {
  // Work on a copy, since the requested panel belongs to the command and is const. A request for
  // another kind of panel gives a null `layout` and comes back unchanged, as does a Layout request
  // when no panel, or another kind of panel, is open.
  ActiveEditPanel next = requested;
  auto* layout = next.get_if<ActiveEditPanel::Layout>();
  if (layout != nullptr && !layout->show_advanced && current) {
    if (const auto* open = current->get_if<ActiveEditPanel::Layout>()) layout->show_advanced = open->show_advanced;
  }
  return next;
}

// With only_if_open set and no panel open, the command ends early and writes no patch; an absent
// flag counts as false. A command without a panel leaves `next` empty, and storing that empty
// value clears the active panel.
std::optional<ReduceResult> update_edit_panel(ProjectCtx& ctx, const cmd::ProjectActiveEditPanelUpdate& p) {
  const std::optional<ActiveEditPanel>& current = ctx.project.active_edit_panel;
  if (p.only_if_open.value_or(false) && !current) return end_early(ctx);
  std::optional<ActiveEditPanel> next;
  if (p.panel) next = next_edit_panel(*p.panel, current);
  return write_project_patch(ctx,
                             [&](ProjectPatchBuilder& b) { project_patch_set_active_edit_panel(b, std::move(next)); });
}

// Keeps the current selection in its order and appends the group-expanded entries that are not in
// it yet. insert reports whether the entry was new, so a repeat within the added entries is
// dropped too: without groups, [A, B] plus [B, C, C] gives [A, B, C].
std::vector<TimelineSelection> selection_added(const Project& project, const std::vector<TimelineSelection>& given) {
  const std::vector<TimelineSelection> added = expand_selection_to_groups(project, given);
  std::vector<TimelineSelection> result = project.timeline_selection;
  SelectionSet present(project.timeline_selection);
  for (const TimelineSelection& entry : added)
    if (present.insert(entry)) result.push_back(entry);
  return result;
}

// Entries selected before the command are taken out (with their duplicates), the others
// appended; the test is made against the selection before the command.
std::vector<TimelineSelection> selection_toggled(const Project& project, const std::vector<TimelineSelection>& given) {
  const std::vector<TimelineSelection>& current = project.timeline_selection;
  const std::vector<TimelineSelection> toggled = expand_selection_to_groups(project, given);
  // This set stays fixed while the loop runs, so an entry's outcome does not depend on those
  // handled before it. Without groups, current [A, B, A] toggled with [A, C] gives [B, C]: both
  // copies of A go and C is appended.
  const SelectionSet was_selected(current);
  SelectionSet removed;  // the selected entries that the toggle names
  // The pointers refer to elements of `toggled`, which must stay alive and unmodified until the
  // last loop has copied them.
  std::vector<const TimelineSelection*> appended;
  for (const TimelineSelection& entry : toggled) {
    if (was_selected.contains(entry))
      removed.insert(entry);
    else
      appended.push_back(&entry);
  }
  std::vector<TimelineSelection> result;
  result.reserve(current.size() + appended.size());
  for (const TimelineSelection& entry : current)
    if (!removed.contains(entry)) result.push_back(entry);
  for (const TimelineSelection* entry : appended) result.push_back(*entry);
  return result;
}

// Takes clips and control segments alike, with no filter on the kind. The order is that of the
// scene and segment containers, not one sorted by time here.
std::vector<TimelineSelection> every_segment(const Project& project) {
  std::vector<TimelineSelection> result;
  for (const auto& [scene_id, scene] : project.scenes)
    for (const auto& [segment_id, segment] : scene.timeline.segments)
      result.push_back(TimelineSelection::Segment{scene_id, segment_id});
  return result;
}

// The setters of this family and the selection cases.
std::optional<ReduceResult> project_setter_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  // Wraps the result in an engaged optional, which tells the caller that the command was handled.
  // An empty optional is reserved for commands that this function does not know.
  auto set = [&](auto&& fill) -> std::optional<ReduceResult> { return write_project_patch(ctx, fill); };
  if (const auto* p = kind.get_if<cmd::SelectActiveProjectTool>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_active_tool(b, p->tool); });
  if (const auto* p = kind.get_if<cmd::ProjectStorageStatusUpdate>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_storage_status(b, p->status); });
  if (const auto* p = kind.get_if<cmd::ProjectIsTranscriptPanelActiveUpdate>())
    return set([&](ProjectPatchBuilder& b) {
      project_patch_set_is_transcript_panel_active(b, p->is_transcript_panel_active);
    });
  if (const auto* p = kind.get_if<cmd::ProjectActiveLayoutPresetCategoryUpdate>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_active_layout_preset_category(b, p->category); });
  if (const auto* p = kind.get_if<cmd::ProjectBackgroundMediaImportStatusUpdate>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_background_media_import_status(b, p->status); });
  if (const auto* p = kind.get_if<cmd::ProjectClosingUpdate>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_closing(b, p->closing); });
  // Advices are keyed by their own id, which is why closing one needs nothing but the id.
  if (const auto* p = kind.get_if<cmd::AdviceCreate>())
    return set([&](ProjectPatchBuilder& b) { project_patch_advices_minsert(b, p->advice.id, p->advice); });
  if (const auto* p = kind.get_if<cmd::AdviceClose>())
    return set([&](ProjectPatchBuilder& b) { project_patch_advices_mremove(b, p->id); });
  if (const auto* p = kind.get_if<cmd::ProjectActiveEditPanelUpdate>()) return update_edit_panel(ctx, *p);

  // Replaces the whole selection. Groups are completed unless the command sets
  // prevent_group_selection, in which case its entries are stored exactly as given; an absent flag
  // means that groups are completed.
  if (const auto* p = kind.get_if<cmd::ProjectTimelineSelectionUpdate>()) {
    std::vector<TimelineSelection> next = p->prevent_group_selection.value_or(false)
                                              ? p->selection
                                              : expand_selection_to_groups(ctx.project, p->selection);
    return set([&](ProjectPatchBuilder& b) { project_patch_set_timeline_selection(b, std::move(next)); });
  }
  // The add and toggle cases always expand groups, and both compute the full new selection from
  // the one held in ctx.project.
  if (const auto* p = kind.get_if<cmd::ProjectTimelineSelectionAdd>())
    return set([&](ProjectPatchBuilder& b) {
      project_patch_set_timeline_selection(b, selection_added(ctx.project, p->selection));
    });
  if (const auto* p = kind.get_if<cmd::ProjectTimelineSelectionXor>())
    return set([&](ProjectPatchBuilder& b) {
      project_patch_set_timeline_selection(b, selection_toggled(ctx.project, p->selection));
    });
  if (kind.is<cmd::ProjectTimelineSelectionSelectAllSegments>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_timeline_selection(b, every_segment(ctx.project)); });
  // The range is stored as it comes, without a check against the timeline. cut_range falls back to
  // this stored value when its command carries no range, and clears it after the cut.
  if (const auto* p = kind.get_if<cmd::ProjectTimelineRangeUpdate>())
    return set([&](ProjectPatchBuilder& b) { project_patch_set_timeline_range(b, p->range); });
  return std::nullopt;
}

}  // namespace

// Keeps the order and any duplicates, skips entries that are not segments, and drops the scene
// ids. A selection across two scenes thus gives one flat list, and a caller that needs to know the
// scene must go back to the selection itself.
std::vector<std::string> selected_segment_ids(const std::vector<TimelineSelection>& selection) {
  std::vector<std::string> ids;
  for (const TimelineSelection& entry : selection)
    if (const auto* segment = entry.get_if<TimelineSelection::Segment>()) ids.push_back(segment->segment_id);
  return ids;
}

// Offers the command to one family after another and stops at the first that returns an engaged
// optional. The test is on the optional and not on the result inside it, so a family that fails
// with an error also ends the search. An empty optional from the last family means that none of
// them handled the command.
std::optional<ReduceResult> project_timeline_cases(ProjectCtx& ctx) {
  if (auto handled = project_setter_cases(ctx)) return handled;
  if (auto handled = project_timeline_edit_cases(ctx)) return handled;
  if (auto handled = project_timeline_move_cases(ctx)) return handled;
  return project_timeline_control_cases(ctx);
}

}  // namespace ostrel::store
