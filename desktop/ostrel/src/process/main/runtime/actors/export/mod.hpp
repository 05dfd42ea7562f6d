#pragma once
// The export actor: starts video and recordings exports and reports their progress.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Export actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/mod.hpp"

namespace ostrel::app::actors::export_ {

inline constexpr std::string_view kActorName = "Export";


struct ExportActorHandle {
  bool built = false;

  bool available() const { return built; }
};

ExportActorHandle spawn_export_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::export_
