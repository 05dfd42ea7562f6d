// Sources, takes, segment properties, paste, scenes, media, dialogs and wallpapers of the project
// reducer: offers the command to each family in turn.
#include "project_structure_internal.hpp"

namespace ostrel::store {

std::optional<ReduceResult> project_structure_cases(ProjectCtx& ctx) {
  for (auto family : {&project_source_cases, &project_take_cases, &project_segment_cases, &project_scene_cases,
                      &project_media_cases}) {
    if (std::optional<ReduceResult> handled = family(ctx)) return handled;
  }
  return std::nullopt;
}

const SceneScope* command_scene_scope(const GenericCommand& command) noexcept {
  if (!command.scope) return nullptr;
  return std::get_if<SceneScope>(&command.scope->value);
}

}  // namespace ostrel::store
