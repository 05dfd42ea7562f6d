#include "process/main/runtime/actors/task_runner.hpp"

namespace ostrel::app::actors {

namespace {

// The task actor's handle: the request is created by its task manager (a new id, the hash of the
// arguments) and run through the actor, which mirrors it in the store while it runs.
class TaskActorRunner final : public TaskRunner {
 public:
  explicit TaskActorRunner(task::TaskActorHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run(
      TaskRunRequest request) override {
    if (!handle_.available()) co_return std::unexpected(task::task_actor_not_available());
    auto created = co_await ::ostrel::task::detail::create_request(
        handle_.task_manager, request.kind, std::move(request.args), request.priority, request.profile,
        request.poisonous, request.max_concurrency);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return co_await task::run_untyped_task(handle_, std::move(*created));
  }

 private:
  task::TaskActorHandle handle_;
};

}  // namespace

SharedTaskRunner task_actor_runner(task::TaskActorHandle handle) {
  return std::make_shared<TaskActorRunner>(std::move(handle));
}

}  // namespace ostrel::app::actors
