#pragma once
// The permission actor: keeps the store's permission record in step with what the system allows
// (camera, microphone, screen capture, accessibility, system sound). It runs the task kind
// "check_permissions" through the task actor once at start and on every refresh request (at
// critical priority) and every 10 seconds (at background priority), and sends
// "app.permissions.update" when the answer changed. Asking the user for one permission is an
// operation of the handle that runs "request_permissions" on the caller's task, so that it never
// waits behind a check. It serves a bounded request queue of 8. Log target
// "ostrel::process::main::runtime::actors::permission".
//
// The stop token ends it: no check starts once it is cancelled, and a check that fails after it
// (its worker, the task actor or the command queue gone with the main process's end) ends the
// actor with a debug line instead of an error. The runtime cancels it when the end is asked
// for, before it stops the actors that the checks need.

#include <asio/any_io_executor.hpp>

#include <expected>
#include <string>
#include <variant>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/task_runner.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::permission {

inline constexpr std::string_view kActorName = "Permission";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::permission";
inline constexpr size_t kRequestCapacity = 8;
inline constexpr async::Duration kCheckPeriod = std::chrono::seconds(10);

enum class PermissionKind { Screen, Camera, Microphone, Accessibility, SystemSound };
namespace request {
// Checks every permission again at once and reports a change to the store; nothing answers.
struct Refresh {};
}  // namespace request
using PermissionActorRequest = std::variant<request::Refresh>;

struct PermissionActorHandle {
  // Runs the permission tasks of the handle's own operations; absent while the actor is not
  // built.
  SharedTaskRunner task_actor;
  RequestSender<PermissionActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// Queues a refresh; succeeds once it is queued, fails when the actor has ended.
asio::awaitable<std::expected<void, ActorError>> permission_actor_request(const PermissionActorHandle& handle);

// Runs "request_permissions" for the permission through the handle's task runner and waits for
// its end. Success whether or not the user granted it: the next check brings the answer to the
// store. Any failure of the run is the error.
asio::awaitable<std::expected<void, ActorError>> request_permissions(const PermissionActorHandle& handle,
                                                                    PermissionKind kind);

struct PermissionActorStart {
  asio::any_io_executor executor;
  SharedTaskRunner task_actor;
  runtime::CommandSender command_sender;
  source_detect::SourceDetectActorHandle source_detect;
  runtime::StoreManagerHandle store_manager;
  async::Clock clock;
  // Ends the actor when cancelled (never, by default).
  async::CancellationToken stop;
};

PermissionActorHandle spawn_permission_actor(PermissionActorStart start);
PermissionActorHandle spawn_permission_actor(asio::any_io_executor executor, task::TaskActorHandle task,
                                             runtime::CommandSender command_sender,
                                             source_detect::SourceDetectActorHandle source_detect,
                                             runtime::StoreManagerHandle store_manager, async::CancellationToken stop);

}  // namespace ostrel::app::actors::permission
