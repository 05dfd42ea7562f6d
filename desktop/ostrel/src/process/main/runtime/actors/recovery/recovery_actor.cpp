#include "process/main/runtime/actors/recovery/recovery_actor.hpp"

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/task/kinds/kinds.hpp"

namespace ostrel::app::actors::recovery {

namespace {

namespace cmd = ::ostrel::store::cmd;
using ::ostrel::tasks::RecoverMediaTask;
using Result = std::expected<void, ActorError>;

// Releases a media's in-progress mark when its flow ends, on whatever path it ends (the flow's
// own early ends, and a flow that is abandoned): otherwise every later request for the media
// would be refused as already in progress.
class InProgressMark {
 public:
  InProgressMark(RecoveriesInProgress set, std::string media_id, asio::any_io_executor executor)
      : set_(std::move(set)), media_id_(std::move(media_id)), executor_(std::move(executor)) {}
  InProgressMark(InProgressMark&& other) noexcept
      : set_(std::move(other.set_)), media_id_(std::move(other.media_id_)), executor_(std::move(other.executor_)) {}
  InProgressMark(const InProgressMark&) = delete;
  InProgressMark& operator=(const InProgressMark&) = delete;
  InProgressMark& operator=(InProgressMark&&) = delete;
  ~InProgressMark() {
    if (!set_) return;
    // The mutex is held only for a check or a removal: taking it at once is the rule, a task
    // of its own the exception.
    if (auto held = set_->try_lock()) {
      (*held)->erase(media_id_);
      return;
    }
    async::spawn_detached(executor_, release(std::move(set_), std::move(media_id_)));
  }

 private:
  static asio::awaitable<void> release(RecoveriesInProgress set, std::string media_id) {
    auto held = co_await set->lock();
    held->erase(media_id);
  }

  RecoveriesInProgress set_;
  std::string media_id_;
  asio::any_io_executor executor_;
};

struct Flow {
  std::string media_id;
  std::string project_id;
  runtime::StoreManagerHandle store;
  SharedTaskRunner tasks;
  runtime::CommandSender commands;
};

store::GenericCommand for_project(store::CommandKind kind, const std::string& project) {
  return store::GenericCommand{std::move(kind), store::Scope(store::ProjectScope{project}), {}, {}, {}};
}
store::GenericCommand for_media(store::CommandKind kind, const std::string& project, const std::string& media) {
  return store::GenericCommand{std::move(kind), store::Scope(store::MediaScope{project, media}), {}, {}, {}};
}

asio::awaitable<Result> send(const Flow& f, store::GenericCommand command) {
  auto sent = co_await f.commands.send(std::move(command));
  if (!sent) co_return std::unexpected(ActorError{"Failed to send command"});
  co_return Result{};
}

std::expected<std::string, std::string> media_location(const store::Root& root, const Flow& f) {
  auto project = root.projects.find(f.project_id);
  if (project == root.projects.end()) return std::unexpected(std::string("project not found"));
  auto media = project->second.medias.find(f.media_id);
  if (media == project->second.medias.end()) return std::unexpected(std::string("media not found"));
  if (!media->second.location) return std::unexpected(std::string("media has no location"));
  return *media->second.location;
}

asio::awaitable<Result> recover(const Flow& f) {
  store::GenericCommand join =
      for_project(store::CommandKind(cmd::ProjectRecoveryDialogMediasAdd{{f.media_id}}), f.project_id);
  if (auto sent = co_await send(f, std::move(join)); !sent) co_return sent;

  std::expected<std::string, std::string> location;
  {
    auto store = co_await f.store->store->read();
    location = media_location(store->root, f);
  }
  if (!location) co_return std::unexpected(ActorError{"Failed to get media path in recovery actor: " + location.error()});

  store::GenericCommand recovering = for_media(
      store::CommandKind(cmd::MediaStatusUpdate{store::MediaStatus(store::MediaStatus::Recovering{0.0})}), f.project_id,
      f.media_id);
  if (auto sent = co_await send(f, std::move(recovering)); !sent) co_return sent;

  TaskRunRequest run{RecoverMediaTask::kind,
                     ::ostrel::task::make_task_args(
                         ::ostrel::tasks::RecoverMediaTaskArgs{f.project_id, ::ostrel::task::TaskPath{*location}}),
                     ::ostrel::task::TaskPriority::Normal,
                     RecoverMediaTask::profile,
                     RecoverMediaTask::poisonous,
                     RecoverMediaTask::max_concurrency};
  auto result = co_await run_task_for<::ostrel::tasks::RecoverMediaTaskResult>(f.tasks, std::move(run));
  if (result) {
    ::ostrel::log::info(kTarget, "Recovery successful for media_id: {}", f.media_id);
    store::GenericCommand ready =
        for_media(store::CommandKind(cmd::MediaStatusUpdate{store::MediaStatus(store::MediaStatus::Ready{})}),
                  f.project_id, f.media_id);
    if (auto sent = co_await send(f, std::move(ready)); !sent) co_return sent;
    store::GenericCommand duration =
        for_media(store::CommandKind(cmd::MediaDurationUpdate{result->duration}), f.project_id, f.media_id);
    co_return co_await send(f, std::move(duration));
  }
  const std::string text = result.error().message;
  ::ostrel::log::error(kTarget, "Failed to recover media (id={}): {}", f.media_id, text);
  store::GenericCommand failed = for_media(
      store::CommandKind(cmd::MediaStatusUpdate{store::MediaStatus(store::MediaStatus::Error{text})}), f.project_id,
      f.media_id);
  co_return co_await send(f, std::move(failed));
}

asio::awaitable<void> run_media_recovery(Flow f, InProgressMark mark) {
  ::ostrel::log::info(kTarget, "Starting recovery for media_id: {}", f.media_id);
  if (auto recovered = co_await recover(f); !recovered) {
    ::ostrel::log::error(kTarget, "Recovery of media_id {} ended early: {}", f.media_id, recovered.error().message);
  }
  (void)mark;  // released here, after the flow's last command
}

asio::awaitable<void> recovery_actor_loop(asio::any_io_executor executor, async::Receiver<RecoveryActorRequest> requests,
                                          RecoveriesInProgress in_progress, runtime::StoreManagerHandle store,
                                          SharedTaskRunner tasks, runtime::CommandSender commands) {
  for (;;) {
    auto next = co_await requests.recv();
    if (!next) {
      ::ostrel::log::debug(kTarget, "Recovery actor request channel closed");
      co_return;
    }
    auto& media = std::get<RecoverMedia>(next->value);
    {
      auto held = co_await in_progress->lock();
      if (held->contains(media.media_id)) {
        ::ostrel::log::warn(kTarget, "Recovery already in progress for media_id: {}", media.media_id);
        continue;
      }
      held->insert(media.media_id);
    }
    InProgressMark mark(in_progress, media.media_id, executor);
    async::spawn_detached(executor, run_media_recovery(Flow{media.media_id, media.project_id, store, tasks, commands},
                                                       std::move(mark)));
  }
}

}  // namespace

asio::awaitable<std::expected<void, ActorError>> recovery_actor_request(const RecoveryActorHandle& handle,
                                                                       std::string media_id, std::string project_id) {
  RecoveryActorRequest request{RecoverMedia{std::move(project_id), std::move(media_id)}};
  co_return co_await handle.requests.send(std::move(request));
}

RecoveryActorHandle spawn_recovery_actor(RecoveryActorStart start) {
  auto channel = async::Channel<RecoveryActorRequest>(kRequestCapacity);
  auto in_progress = std::make_shared<async::AsyncMutex<std::set<std::string>>>();
  async::spawn_detached(start.executor,
                        recovery_actor_loop(start.executor, std::move(channel.receiver), std::move(in_progress),
                                            std::move(start.store_manager), std::move(start.task_actor),
                                            std::move(start.command_sender)));
  return RecoveryActorHandle{RequestSender<RecoveryActorRequest>(kActorName, channel.sender)};
}

RecoveryActorHandle spawn_recovery_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                                         task::TaskActorHandle task, runtime::CommandSender command_sender) {
  return spawn_recovery_actor(RecoveryActorStart{std::move(executor), std::move(store_manager),
                                                 task_actor_runner(std::move(task)), std::move(command_sender)});
}

}  // namespace ostrel::app::actors::recovery
