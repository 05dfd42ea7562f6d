// Sources, takes, segment properties, paste, scenes, media, dialogs and wallpapers of the project
// reducer: offers the command to each family in turn.
#include <chrono>

#include "project_structure_internal.hpp"

namespace ostrel::store {

std::optional<ReduceResult> project_structure_cases(ProjectCtx& ctx) {
  for (auto family : {&project_source_cases, &project_take_cases, &project_segment_cases, &project_scene_cases,
                      &project_media_cases}) {
    if (std::optional<ReduceResult> handled = family(ctx)) return handled;
  }
  return std::nullopt;
}

std::expected<double, ReducerError> wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return reducer_error("The system clock is set before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

const SceneScope* command_scene_scope(const GenericCommand& command) noexcept {
  if (!command.scope) return nullptr;
  return std::get_if<SceneScope>(&command.scope->value);
}

}  // namespace ostrel::store
