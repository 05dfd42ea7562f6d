/*
 * Runs permission checks as tasks and sends the store a command when an answer differs from the
 * one before. The detached loop owns the actor's state and runs one check at a time, woken by the
 * stop token, a queued refresh or the timer. Each result is compared with the last one kept in
 * that state, so repeated equal answers stop there. Asking the user for a permission does not pass
 * through the loop: it runs its own task in the caller's coroutine, with the runner kept in the
 * handle.
 */
#include "process/main/runtime/actors/permission/permission_actor.hpp"

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/task/kinds/media_work.hpp"

namespace ostrel::app::actors::permission {

namespace {

namespace cmd = ::ostrel::store::cmd;
using ::ostrel::task::TaskPriority;
using ::ostrel::tasks::CheckPermissionsTaskArgs;
using ::ostrel::tasks::CheckPermissionsTaskResult;
using ::ostrel::tasks::RequestPermissionsTaskArgs;
using ::ostrel::tasks::RequestPermissionsTaskResult;
using Result = std::expected<void, ActorError>;

struct Actor {
  SharedTaskRunner tasks;
  runtime::CommandSender commands;
  source_detect::SourceDetectActorHandle source_detect;
  runtime::StoreManagerHandle store;
  async::Clock clock;
  async::CancellationToken stop;
  // Empty until a check has succeeded, so the first answer is sent to the store whatever it holds.
  std::optional<CheckPermissionsTaskResult> last_permissions;
};

// Decides whether a result counts as a change. A field added to the task result has to be compared
// here too, or a change in that field alone would not be sent.
bool same(const CheckPermissionsTaskResult& a, const CheckPermissionsTaskResult& b) {
  return a.camera == b.camera && a.microphone == b.microphone && a.screen == b.screen &&
         a.accessibility == b.accessibility && a.system_sound == b.system_sound;
}

// One check: urgent ones at critical priority, the timer's at background priority.
asio::awaitable<Result> run_permission_check(Actor& a, bool urgent) {
  TaskRunRequest run{"check_permissions",
                     ::ostrel::task::make_task_args(CheckPermissionsTaskArgs{true}),
                     urgent ? TaskPriority::Critical : TaskPriority::Background,
                     ::ostrel::task::TaskProfile::CPUBound,
                     true,
                     std::nullopt};
  auto result = co_await run_task_for<CheckPermissionsTaskResult>(a.tasks, std::move(run));
  if (!result) co_return std::unexpected(ActorError{result.error().message});
  // An equal answer is a success that ends here, with no log line and no command. If the camera
  // answer flips between two ticks, only the tick that sees the flip goes further.
  if (a.last_permissions && same(*a.last_permissions, *result)) co_return Result{};
  a.last_permissions = *result;
  store::Permissions permissions{true,           result->camera, result->microphone, result->accessibility,
                                 result->screen, result->system_sound};
  std::string text;
  store::append_debug_text(text, permissions);
  ::ostrel::log::info(kTarget, "Permissions changed: {}", text);
  store::GenericCommand update = runtime::command_of(store::CommandKind(cmd::AppPermissionsUpdate{permissions}));
  // A closed command queue becomes an error here, and check() decides from the stop token whether
  // it ends the actor or is only logged.
  auto sent = co_await a.commands.send(std::move(update));
  if (!sent) co_return std::unexpected(ActorError{"command channel closed"});
  co_return Result{};
}

// A check that fails (a crashed worker, say) is logged and the next tick or request checks
// again: the permissions in the store never freeze for the rest of the run. Once the stop has
// been requested, the task actor, its worker and the command queue go away as part of the same
// end, so a check that fails then ends the actor quietly. False when the actor is to end.
asio::awaitable<bool> check(Actor& a, bool urgent) {
  auto checked = co_await run_permission_check(a, urgent);
  // The stop may have been requested while the check ran, so even a successful check can end the
  // loop.
  if (checked) co_return !a.stop.is_cancelled();
  if (a.stop.is_cancelled()) {
    ::ostrel::log::debug(kTarget, "Permission check ended by the shutdown: {}", checked.error().message);
    co_return false;
  }
  ::ostrel::log::error(kTarget, "Failed to check permissions: {}", checked.error().message);
  co_return true;
}

// The actor is taken by value so that the coroutine frame owns it; the checks borrow it by
// reference while the loop awaits them. The first check runs before the timer exists, so the store
// gets its first answer without waiting for a tick.
asio::awaitable<void> permission_actor_loop(Actor a, async::Receiver<PermissionActorRequest> requests) {
  if (!co_await check(a, true)) co_return;
  async::Interval ticks(a.clock, kCheckPeriod, async::MissedTicks::Delay);
  for (;;) {
    auto next = co_await async::select_random(a.stop, requests, ticks);
    // When several sources are ready the choice among them is random, so a cancelled token can
    // lose to a request or a tick. Testing the token again keeps a new check from starting after
    // the stop.
    if (next.index() == 0 || a.stop.is_cancelled()) co_return;
    bool go_on = true;
    if (next.index() == 1) {
      // An empty receive means that the request queue has closed, which ends the actor although
      // the timer could go on. The request itself is not read, because a refresh is the only kind;
      // another kind would need its own branch here.
      if (!std::get<1>(next)) co_return;
      go_on = co_await check(a, true);
    } else {
      go_on = co_await check(a, false);
    }
    if (!go_on) co_return;
  }
}

RequestPermissionsTaskArgs::Kind kind_of(PermissionKind kind) {
  using K = RequestPermissionsTaskArgs::Kind;
  switch (kind) {
    case PermissionKind::Screen: return K::Screen;
    case PermissionKind::Camera: return K::Camera;
    case PermissionKind::Microphone: return K::Microphone;
    case PermissionKind::Accessibility: return K::Accessibility;
    case PermissionKind::SystemSound: return K::SystemSound;
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can still
  // warn when a new kind is not mapped above.
  return K::Screen;
}

}  // namespace

asio::awaitable<std::expected<void, ActorError>> permission_actor_request(const PermissionActorHandle& handle) {
  PermissionActorRequest refresh{request::Refresh{}};
  co_return co_await handle.requests.send(std::move(refresh));
}

// The handle is borrowed, so it must stay alive until the awaited operation ends. The task's own
// result is dropped: only a failure to run it is reported.
asio::awaitable<std::expected<void, ActorError>> request_permissions(const PermissionActorHandle& handle,
                                                                    PermissionKind kind) {
  RequestPermissionsTaskArgs args;
  args.kind = kind_of(kind);
  TaskRunRequest run{"request_permissions",
                     ::ostrel::task::make_task_args(args),
                     TaskPriority::Critical,
                     ::ostrel::task::TaskProfile::CPUBound,
                     false,
                     std::nullopt};
  auto result = co_await run_task_for<RequestPermissionsTaskResult>(handle.task_actor, std::move(run));
  if (!result) co_return std::unexpected(ActorError{result.error().message});
  co_return std::expected<void, ActorError>{};
}

PermissionActorHandle spawn_permission_actor(PermissionActorStart start) {
  auto channel = async::Channel<PermissionActorRequest>(kRequestCapacity);
  // The handle copies the task runner before the next statement moves it out of the start record.
  // In the other order the handle would get a moved-from runner.
  PermissionActorHandle handle{start.task_actor, RequestSender<PermissionActorRequest>(kActorName, channel.sender)};
  Actor actor{std::move(start.task_actor), std::move(start.command_sender), std::move(start.source_detect),
              std::move(start.store_manager), std::move(start.clock), std::move(start.stop), std::nullopt};
  async::spawn_detached(start.executor, permission_actor_loop(std::move(actor), std::move(channel.receiver)));
  return handle;
}

PermissionActorHandle spawn_permission_actor(asio::any_io_executor executor, task::TaskActorHandle task,
                                             runtime::CommandSender command_sender,
                                             source_detect::SourceDetectActorHandle source_detect,
                                             runtime::StoreManagerHandle store_manager,
                                             async::CancellationToken stop) {
  return spawn_permission_actor(PermissionActorStart{std::move(executor), task_actor_runner(std::move(task)),
                                                     std::move(command_sender), std::move(source_detect),
                                                     std::move(store_manager), async::Clock(), std::move(stop)});
}

}  // namespace ostrel::app::actors::permission
