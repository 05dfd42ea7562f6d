/*
 * Merges what the store says now with what the previous result remembers, project by project. The
 * has_ flags stay true once set while the project remains in the store, and the first-sight values
 * are carried over unchanged. Only projects in the store reach the result, so one that disappears
 * and returns starts afresh.
 */
#include "process/main/runtime/actors/tour/variables.hpp"

namespace ostrel::app::actors::tour {

TourVariables compute_tour_variables(const std::optional<TourVariables>& previous, const store::Root& root,
                                     async::TimePoint now, std::optional<double> wall_seconds) {
  TourVariables out;
  if (!previous) {
    out.started_at = now;
    return out;
  }
  out.started_at = previous->started_at;
  for (const auto& [id, project] : root.projects) {
    const auto before = previous->projects.find(id);
    const ProjectTourVariables* last = before == previous->projects.end() ? nullptr : &before->second;
    // A project without scenes must start at false here, because no pass of the loop would clear
    // the flag.
    bool any_script = false, any_take = false, every_scene_has_takes = !project.scenes.empty();
    std::optional<double> latest_update;
    for (const auto& [scene_id, scene] : project.scenes) {
      any_script = any_script || scene.script.has_value();
      any_take = any_take || !scene.takes.empty();
      every_scene_has_takes = every_scene_has_takes && !scene.takes.empty();
      if (scene.last_script_update && (!latest_update || *scene.last_script_update > *latest_update))
        latest_update = scene.last_script_update;
    }
    ProjectTourVariables v;
    // With an update at 100 and the clock at 130 the value is 30; with the clock at 100 or earlier
    // it stays empty.
    if (latest_update && wall_seconds && *wall_seconds > *latest_update)
      v.seconds_since_last_script_update = *wall_seconds - *latest_update;
    v.first_seen_at = last ? last->first_seen_at : now;
    v.has_used_record_tool = project.active_tool == store::ActiveProjectTool::Record || (last && last->has_used_record_tool);
    v.has_used_edit_tool = project.active_tool == store::ActiveProjectTool::Edit || (last && last->has_used_edit_tool);
    v.had_no_script_at_first_sight = last ? last->had_no_script_at_first_sight : !any_script;
    v.has_had_script = any_script || (last && last->has_had_script);
    v.had_no_takes_at_first_sight = last ? last->had_no_takes_at_first_sight : !any_take;
    // Stays false on the tick that first sees the project, even if it has takes already.
    v.has_had_takes_since_first_sight = last && (any_take || last->has_had_takes_since_first_sight);
    v.has_had_takes_in_every_scene = every_scene_has_takes || (last && last->has_had_takes_in_every_scene);
    out.projects.emplace(id, v);
  }
  return out;
}

const AdviceRules& advice_rules() {
  static const AdviceRules rules;
  return rules;
}

}  // namespace ostrel::app::actors::tour
