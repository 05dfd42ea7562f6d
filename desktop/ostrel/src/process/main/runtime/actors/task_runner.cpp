#include "process/main/runtime/actors/task_runner.hpp"

namespace ostrel::app::actors {

namespace {

// The task actor's handle as it is today: it cancels tasks but runs none, so every run fails
// plainly instead of pretending to have run.
class TaskActorRunner final : public TaskRunner {
 public:
  explicit TaskActorRunner(task::TaskActorHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run(
      TaskRunRequest) override {
    co_return std::unexpected(::ostrel::task::Error::msg(not_available(task::kActorName).message));
  }

 private:
  task::TaskActorHandle handle_;
};

}  // namespace

SharedTaskRunner task_actor_runner(task::TaskActorHandle handle) {
  return std::make_shared<TaskActorRunner>(std::move(handle));
}

}  // namespace ostrel::app::actors
