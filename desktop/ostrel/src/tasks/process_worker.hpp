#pragma once
// The task executor's worker over a task-worker service process, and the spawner that starts
// one per affinity (the tags of the request it was started for).
//
// A worker runs one request at a time (its execution lock is held for the whole run). Requests
// go to the child as TaskRequest messages; the child's updates are forwarded, tagged with their
// request id, on the spawner's update channel; each TaskResult goes to everyone waiting for that
// id (the run, and a cancellation that waits for the answer). When the child's messages end (it
// crashed, exited or was killed) the worker is no longer alive and every waiter gets Crashed;
// the executor then drops it and spawns a fresh worker for the next request. The end is logged
// once the child's exit is known: "Process task worker crashed" (error) for a child that ended by
// itself and not well, "Process task worker ended" (info) for a clean exit or one that was asked
// for (the link also ends from this side when the IPC manager stops at the program's quit).
// A worker let go after its child's messages ended tells that end the same way; one let go while
// its link still stands ends quietly, its handle asking the child to exit.
//
// A cancellation is sent to the child only while the request is still running on this worker:
// a late cancellation of a request that has already ended does nothing, so it can never kill a
// child that has since started another request. A child that does not answer a cancellation
// within one second is killed.
//
// Log target "ostrel::tasks::process_worker".
#include <atomic>
#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/typed.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kProcessWorkerTarget = "ostrel::tasks::process_worker";

// One progress update of a running request, as the workers hand it to the task actor.
using TaskUpdateItem = std::pair<task::TaskRequestId, task::SharedTaskUpdate>;
using TaskUpdateSender = async::Sender<TaskUpdateItem>;

// The task kinds the program knows, with their two execution flags: the first says the kind runs
// in a task-worker process, the second that it is a development kind.
struct TaskKindEntry {
  std::string_view kind;
  bool runs_in_worker = true;
  bool development = false;
};
std::span<const TaskKindEntry> task_kind_entries();
const TaskKindEntry* find_task_kind_entry(std::string_view kind);

// Accepts the requests whose kind is one of task_kind_entries().
class TaskKindEntryFilter final : public task::TaskRequestFilter {
 public:
  bool accepts(const task::TaskRequest& request) const override { return find_task_kind_entry(request.kind); }
};

// "[Process ({"key": "value", ...})]".
std::string process_task_worker_name(const task::TaskTags& affinity);

class ProcessTaskWorker final : public task::ScopedWorker {
 public:
  using Outcome = task::TaskOutcome;
  struct Waiters {
    std::map<task::TaskRequestId, std::vector<async::OneshotSender<Outcome>>> by_id;
    // Set once the child's messages have ended: nobody would answer a new waiter.
    bool closed = false;
  };
  // What the work loop and the clean-up of a run share with the worker.
  struct Shared {
    async::AsyncMutex<async::TimePoint> last_used;
    async::AsyncMutex<bool> alive{true};
    async::AsyncMutex<Waiters> result_waiters;
    // Requests on the worker: added when a run starts, removed when its outcome arrives or the
    // run ends. Never held across a suspension.
    std::mutex running_mutex;
    std::vector<task::SharedTaskRequest> running;
    // Running requests not yet handed to the child, and those of them whose cancellation came
    // meanwhile: the run sends that cancellation itself once the child has the request.
    std::set<task::TaskRequestId> unsent;
    std::set<task::TaskRequestId> cancel_when_sent;
    // Set when the child is killed for not answering a cancellation: its end is a crash, though
    // this side asked for it.
    std::atomic<bool> killed_unanswered{false};

    enum class CancelPlace { NotRunning, WhenSent, Child };
    // Where a cancellation of `id` goes; WhenSent records it for the run.
    CancelPlace place_cancel(task::TaskRequestId id);
    void forget_running(task::TaskRequestId id);
  };

  // Spawns the child for a request of `affinity` and starts its work loop. `clock` measures the
  // worker's last use (for the executor, whose clock it must be) and the wait for the answer to a
  // cancellation.
  static asio::awaitable<std::expected<std::shared_ptr<ProcessTaskWorker>, task::Error>> start(
      ipc::IpcManager manager, task::TaskTags affinity, TaskUpdateSender updates, service::SpawnOptions options = {},
      async::Clock clock = {});
  // Cancels the work loop's shutdown token; the service handle then ends the child gracefully.
  ~ProcessTaskWorker() override;

  std::string describe() const override { return name_; }
  bool scope_matches(const task::TaskRequest& request) const override;
  asio::awaitable<bool> is_busy() override;
  asio::awaitable<bool> is_healthy() override;
  asio::awaitable<std::vector<task::SharedTaskRequest>> running_requests() override;
  asio::awaitable<async::TimePoint> last_active() override;
  asio::awaitable<Outcome> run(task::SharedTaskRequest request) override;
  asio::awaitable<std::expected<void, task::Error>> cancel_request(task::TaskRequestId id) override;

  uint32_t pid() const { return pid_; }
  const service::ServiceHandle<service::TaskWorkerKind>& handle() const { return handle_; }

 private:
  ProcessTaskWorker(service::ServiceHandle<service::TaskWorkerKind> handle, task::TaskTags affinity, uint32_t pid,
                    std::shared_ptr<Shared> shared, async::CancellationToken shutdown, async::Clock clock,
                    asio::any_io_executor executor);

  asio::awaitable<std::expected<async::OneshotReceiver<Outcome>, task::Error>> register_waiter(task::TaskRequestId id);

  service::ServiceHandle<service::TaskWorkerKind> handle_;
  task::TaskTags affinity_;
  std::string name_;
  uint32_t pid_;
  std::shared_ptr<Shared> shared_;
  async::CancellationToken shutdown_;
  async::Clock clock_;
  asio::any_io_executor executor_;
  async::AsyncMutex<> execution_lock_;
};

// Starts a ProcessTaskWorker for a request that no existing worker can take.
class ProcessTaskWorkerSpawner final : public task::ScopedWorkerFactory {
 public:
  ProcessTaskWorkerSpawner(ipc::IpcManager manager, TaskUpdateSender updates, service::SpawnOptions options = {},
                           async::Clock clock = {})
      : manager_(std::move(manager)), updates_(std::move(updates)), options_(std::move(options)), clock_(std::move(clock)) {}
  // "Task not found for kind: <kind>" for a kind the program does not know.
  asio::awaitable<std::expected<std::shared_ptr<task::ScopedWorker>, task::Error>> create_worker(
      task::SharedTaskRequest request) override;

 private:
  ipc::IpcManager manager_;
  TaskUpdateSender updates_;
  service::SpawnOptions options_;
  async::Clock clock_;
};

}  // namespace ostrel::app::tasks
