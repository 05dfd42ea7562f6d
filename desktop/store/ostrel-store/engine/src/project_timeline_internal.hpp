#pragma once
// The families of timeline cases of the project reducer, each answering nullopt for a command
// kind that it does not serve (see project_reducer_internal.hpp).
#include <optional>
#include <string>
#include <vector>

#include "project_reducer_internal.hpp"

namespace ostrel::store {

// Trims and untrims, cut range, split and delete: project_timeline_edits.cpp.
std::optional<ReduceResult> project_timeline_edit_cases(ProjectCtx& ctx);
// Moves, clip speed and transcript text: project_timeline_moves.cpp.
std::optional<ReduceResult> project_timeline_move_cases(ProjectCtx& ctx);
// Control segments over a range or a selection: project_timeline_controls.cpp.
std::optional<ReduceResult> project_timeline_control_cases(ProjectCtx& ctx);

// The segment ids of the selection's Segment entries, in list order, whatever their scene.
std::vector<std::string> selected_segment_ids(const std::vector<TimelineSelection>& selection);

// Ends the command with success, no further patch and no sub-dispatch.
inline std::optional<ReduceResult> end_early(ProjectCtx& ctx) {
  ctx.ended_early = true;
  return ReduceResult{};
}

}  // namespace ostrel::store
