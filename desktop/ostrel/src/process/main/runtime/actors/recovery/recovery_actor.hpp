#pragma once
// The recovery actor: recovers interrupted recordings.
// It serves a bounded request queue of 32; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Recovery actor is not available".

#include <string>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::recovery {

inline constexpr std::string_view kActorName = "Recovery";
inline constexpr size_t kRequestCapacity = 32;

// Recover one medium of a project (an interrupted recording); no reply.
struct RecoverMedia {
  std::string project_id;
  std::string media_id;
};

// The requests of this actor; each carries its reply slot. The rest are declared with its loop.
struct RecoveryActorRequest {
  std::variant<RecoverMedia> value;
};

struct RecoveryActorHandle {
  RequestSender<RecoveryActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

RecoveryActorHandle spawn_recovery_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::recovery
