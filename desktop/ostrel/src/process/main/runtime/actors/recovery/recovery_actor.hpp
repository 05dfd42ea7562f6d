#pragma once
// The recovery actor: repairs the media files of recordings that did not end normally. For every
// media whose repair is not already running it starts a flow of its own: the media joins the
// project's recovery dialog, shows as recovering, the task kind "recover_media" repairs the file
// in a task worker through the task actor, and the media becomes ready with its new duration or
// carries the error's text. A media is in progress from the acceptance of its request until its
// flow has ended, on every path. It serves a bounded request queue of 32. Log target
// "ostrel::process::main::runtime::actors::recovery".

#include <asio/any_io_executor.hpp>

#include <memory>
#include <set>
#include <string>
#include <variant>

#include "ostrel/async/lock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/task_runner.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::recovery {

inline constexpr std::string_view kActorName = "Recovery";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::recovery";
inline constexpr size_t kRequestCapacity = 32;

// Recover one media of a project (an interrupted recording); no reply.
struct RecoverMedia {
  std::string project_id;
  std::string media_id;
};

struct RecoveryActorRequest {
  std::variant<RecoverMedia> value;
};

struct RecoveryActorHandle {
  RequestSender<RecoveryActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// Queues the recovery of one media; succeeds once it is queued (not when the media is
// recovered), fails when the actor has ended.
asio::awaitable<std::expected<void, ActorError>> recovery_actor_request(const RecoveryActorHandle& handle,
                                                                       std::string media_id, std::string project_id);

// The media ids whose recovery runs, shared by the loop and the flows.
using RecoveriesInProgress = std::shared_ptr<async::AsyncMutex<std::set<std::string>>>;

struct RecoveryActorStart {
  asio::any_io_executor executor;
  runtime::StoreManagerHandle store_manager;
  SharedTaskRunner task_actor;
  runtime::CommandSender command_sender;
};

RecoveryActorHandle spawn_recovery_actor(RecoveryActorStart start);
RecoveryActorHandle spawn_recovery_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                                         task::TaskActorHandle task, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::recovery
