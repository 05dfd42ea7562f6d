#pragma once
// The import actor: imports media into projects.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Import actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "process/main/runtime/actors/project/mod.hpp"

namespace ostrel::app::actors::import_ {

inline constexpr std::string_view kActorName = "Import";


struct ImportActor {
  bool built = false;

  bool available() const { return built; }
};

ImportActor build_import_actor(task::TaskActorHandle task, project::ProjectActorHandle project, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::import_
