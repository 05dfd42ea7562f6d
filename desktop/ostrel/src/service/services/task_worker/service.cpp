/*
 * Runs the tasks that the main process asks for side by side, and sends back their updates and
 * results. The main loop is the one place that reads the result and update queues; for each
 * accepted request it starts the task and a detached forwarder that waits for it. Updates go from
 * the task through its sink to the update queue, and the outcome goes through the forwarder to the
 * result queue. Both sides share a table of running tasks behind an async mutex, which serves
 * cancellation and sets the process priority. An entry must be in the table before its task starts
 * and leaves it after the result is queued.
 */
#include "service/services/task_worker/service.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "ostrel/async/lock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "service/types/select.hpp"

namespace ostrel::service {

namespace {

constexpr std::string_view kTaskWorkerTarget = "ostrel::service::services::task_worker";
constexpr std::string_view kTaskWorkerPriorityTarget = "ostrel::service::services::task_worker::priority";

using task::SharedTaskRequest;
using task::SharedTaskUpdate;
using task::TaskOutcome;
using task::TaskRequestId;

using ResultItem = std::pair<TaskRequestId, TaskOutcome>;
using UpdateItem = std::pair<TaskRequestId, SharedTaskUpdate>;

// Shared by the main loop and the forwarders, and touched only under the AsyncMutex around it.
struct TaskWorkerState {
  // Kept here so that each new task can copy them; as long as the state lives, its two senders
  // hold the queues open.
  async::Sender<ResultItem> result_sender;
  async::Sender<UpdateItem> update_sender;
  // The running tasks by request id, each with its own cancellation token and priority.
  std::map<TaskRequestId, std::pair<async::CancellationToken, task::TaskPriority>> running;
  // The class last applied to the process: background (true) or normal; none before the first.
  std::optional<bool> background;
};

// Draws the line between the two classes the process can run at: Low and Background share one, all
// other priorities the other.
bool is_background(task::TaskPriority p) {
  return p == task::TaskPriority::Low || p == task::TaskPriority::Background;
}

// The process runs at the class of its most urgent running task, so that a background request
// never slows down a task of a higher priority that is already running. With nothing running
// the class stays as it is.
void follow_running_priority(TaskWorkerState& state) {
  if (state.running.empty()) return;
  // Starts from the background end and takes the minimum, so a smaller enum value counts as more
  // urgent. One Background task beside one that is neither Low nor Background gives the normal
  // class.
  task::TaskPriority most_urgent = task::TaskPriority::Background;
  for (const auto& [id, entry] : state.running) most_urgent = std::min(most_urgent, entry.second);
  const bool background = is_background(most_urgent);
  // An empty optional equals neither bool, so the first call always applies a class. After that a
  // change between Low and Background costs no system calls.
  if (state.background == background) return;
  apply_task_worker_priority(most_urgent);
  state.background = background;
}
using SharedState = std::shared_ptr<async::AsyncMutex<TaskWorkerState>>;

// The sink of one task: its updates go on the update queue with its request id.
class TaskWorkerUpdater final : public task::TaskUpdateSink {
 public:
  TaskWorkerUpdater(async::Sender<UpdateItem> sender, TaskRequestId id) : sender_(std::move(sender)), id_(id) {}
  asio::awaitable<void> send(SharedTaskUpdate update) override {
    UpdateItem item{id_, std::move(update)};
    // Once the loop has ended nobody reads updates; the task goes on without them.
    (void)co_await sender_.send(std::move(item));
  }

 private:
  async::Sender<UpdateItem> sender_;
  TaskRequestId id_;
};

// Takes the runner by value, so that this frame keeps its own copy for as long as the task runs.
asio::awaitable<TaskOutcome> run_worker_task(task::TaskKindRunner runner, SharedTaskRequest request,
                                             std::shared_ptr<task::TaskUpdateSink> sink) {
  co_return co_await runner(std::move(request), std::move(sink));
}

// Waits for the task (or its cancellation), queues its one result, then forgets the task.
asio::awaitable<void> forward_task_result(async::JoinHandle<TaskOutcome> job, SharedTaskRequest request,
                                          async::CancellationToken token, async::Sender<ResultItem> results,
                                          SharedState state) {
  // Index 0 means that the task ended by itself; otherwise its token was cancelled first.
  auto event = co_await async::select(job, token);
  std::expected<TaskOutcome, async::JoinError> joined = std::unexpected(async::JoinError::cancelled());
  if (event.index() == 0) {
    joined = std::move(std::get<0>(event));
  } else {
    // An abort only asks the task to stop. Joining afterwards waits until it has ended, and if it
    // completed anyway its real outcome is used.
    job.abort();
    joined = co_await job.join();
  }
  // The default covers a cancelled join. A finished task overwrites it with its own outcome, and a
  // task that died is reported as crashed.
  TaskOutcome outcome = std::unexpected(task::TaskError::cancelled());
  if (joined) {
    outcome = std::move(*joined);
  } else if (!joined.error().is_cancelled()) {
    log::error(kTaskWorkerTarget, "Task '{}' panicked: {}", request->id, joined.error().text());
    outcome = std::unexpected(task::TaskError::crashed());
  }
  ResultItem item{request->id, std::move(outcome)};
  // Done without the state lock. Only the main loop empties this queue, and it takes the same lock
  // for requests and cancellations, so waiting for room under the lock could block both for good.
  if (auto sent = co_await results.send(std::move(item)); !sent) {
    log::error(kTaskWorkerTarget, "Failed to send task result: {}", sent.error().text());
  }
  auto guard = co_await state->lock();
  guard->running.erase(request->id);
  // The ended task may have been the one that held the process at the normal class. If it was the
  // last one, the class stays.
  follow_running_priority(*guard);
}

asio::awaitable<ServiceResult> handle_task_request(SharedTaskRequest request, const SharedState& state,
                                                   const ServiceContext<TaskWorkerMainMessage>& context,
                                                   const ServiceEnvironment& environment) {
  log::info(kTaskWorkerTarget, "Received task request: {}", task::task_request_display(*request));
  const task::TaskKindRunner* runner = environment.task_kinds->find(request->kind);
  // An unknown kind is answered straight to the main process with an error result. It never enters
  // the table, and the service goes on unless that send fails.
  if (!runner) {
    const std::string message = "Failed to find task for kind: " + request->kind;
    log::error(kTaskWorkerTarget, "{}", message);
    task::TaskResultMessage refused{request->id, std::unexpected(task::TaskError::other(message))};
    co_return co_await service_send_task_worker_message(*context.outgoing, std::move(refused));
  }
  // The copy in the table and the one given to the forwarder act as one token, which is how a
  // cancel by id reaches the right task.
  async::CancellationToken token;
  std::optional<async::Sender<ResultItem>> results;
  std::optional<async::Sender<UpdateItem>> updates;
  {
    auto guard = co_await state->lock();
    // Registered before the task is spawned, so a cancel that follows finds it and the process
    // already runs at the right class when it begins.
    guard->running.insert_or_assign(request->id, std::make_pair(token, request->priority));
    follow_running_priority(*guard);
    results.emplace(guard->result_sender);
    updates.emplace(guard->update_sender);
  }
  auto executor = co_await asio::this_coro::executor;
  // The task alone gets the update sender, bound to its id, so it cannot send updates under
  // another one.
  auto sink = std::make_shared<TaskWorkerUpdater>(std::move(*updates), request->id);
  auto job = async::spawn(executor, run_worker_task(*runner, request, sink));
  // Detached, so the forwarder takes its arguments by value: it outlives this call and the
  // references passed to it.
  async::spawn_detached(executor, forward_task_result(std::move(job), request, token, std::move(*results), state));
  co_return ServiceResult{};
}

// Only signals the token. The forwarder still sends one result and removes the entry, so a task
// that is cancelled twice before that is found both times. An id whose task has already been
// removed counts as unknown.
asio::awaitable<void> handle_cancel_task(TaskRequestId id, const SharedState& state) {
  auto guard = co_await state->lock();
  if (auto it = guard->running.find(id); it != guard->running.end()) {
    it->second.first.cancel();
  } else {
    log::warn(kTaskWorkerTarget, "Received task cancellation for unknown request ID: {}", id);
  }
}

}  // namespace

void apply_task_worker_priority(task::TaskPriority priority) {
  // Background work: nice 10 and the idle I/O class; everything else: nice 0 and the default I/O
  // class. Linux keeps both per thread, so every thread of the process is set (threads started
  // later inherit from the thread that starts them).
  const bool background = is_background(priority);
  const int nice = background ? 10 : 0;
  constexpr int kIoprioWhoProcess = 1;
  constexpr int kClassShift = 13;
  constexpr int kIoprioClassIdle = 3;
  // The kernel reads the I/O class from the bits above the lowest 13: idle is 3 << 13 = 24576. The
  // value 0 sets no class, which gives the default.
  const int ioprio = background ? (kIoprioClassIdle << kClassShift) : 0;
  std::error_code ec;
  std::vector<pid_t> threads;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    threads.push_back(pid_t(std::strtol(entry.path().filename().c_str(), nullptr, 10)));
  }
  // Thread id 0 means the calling thread in both calls below, so at least that one is set.
  if (threads.empty()) threads.push_back(0);
  for (const pid_t tid : threads) {
    // A failure is logged and the loop goes on, since a thread may end between the listing and
    // this call.
    if (::setpriority(PRIO_PROCESS, id_t(tid), nice) != 0) {
      // Raising the priority back needs CAP_SYS_NICE or a soft RLIMIT_NICE of at least 20.
      log::warn(kTaskWorkerPriorityTarget, "setpriority(nice={}) failed for thread {}: {}", nice, tid,
                std::strerror(errno));
    }
    // Called by number because the C library offers no wrapper for it.
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, ioprio) != 0) {
      log::warn(kTaskWorkerPriorityTarget, "ioprio_set({}) failed for thread {}: {}",
                background ? "idle" : "default", tid, std::strerror(errno));
    }
  }
}

asio::awaitable<ServiceResult> run_task_worker_service(TaskWorkerArgs, ServiceContext<TaskWorkerMainMessage> context,
                                                       const ServiceEnvironment& environment) {
  // Both queues are bounded: when the main process reads slowly, tasks and forwarders wait in
  // their sends instead of piling up memory.
  async::Channel<ResultItem> results(kTaskResultQueueCapacity);
  async::Channel<UpdateItem> updates(kTaskUpdateQueueCapacity);
  auto state = std::make_shared<async::AsyncMutex<TaskWorkerState>>(
      TaskWorkerState{results.sender, updates.sender, {}});
  async::CancellationToken token = context.cancellation;
  for (;;) {
    // Waits for whichever comes first: shutdown, a result, an update or a message. The case
    // numbers below follow the order of these arguments.
    auto event = co_await select_task_worker_event(token, results.receiver, updates.receiver, context.messages);
    switch (event.index()) {
      case 0:
        log::debug(kTaskWorkerTarget, "Task worker service received shutdown request, terminating");
        co_return ServiceResult{};
      case 1: {
        auto& item = std::get<1>(event);
        if (!item) {
          log::debug(kTaskWorkerTarget, "Task worker service received result channel close, terminating");
          co_return ServiceResult{};
        }
        // The updates queued before this result leave first: a task's updates never arrive after
        // its result.
        while (auto pending = updates.receiver.try_recv()) {
          // The two queues are separate, so a result can be picked while older updates still wait.
          // This empties the update queue without waiting, for all tasks and not just the one that
          // ended.
          task::TaskUpdateMessage update{pending->first, std::move(pending->second)};
          if (auto sent = co_await service_send_task_worker_message(*context.outgoing, std::move(update)); !sent) {
            co_return sent;
          }
        }
        task::TaskResultMessage message{item->first, std::move(item->second)};
        // A failed send to the main process ends the service with that error, here as for updates.
        if (auto sent = co_await service_send_task_worker_message(*context.outgoing, std::move(message)); !sent) {
          co_return sent;
        }
        break;
      }
      case 2: {
        auto& item = std::get<2>(event);
        if (!item) {
          log::debug(kTaskWorkerTarget, "Task worker service received update channel close, terminating");
          co_return ServiceResult{};
        }
        task::TaskUpdateMessage message{item->first, std::move(item->second)};
        if (auto sent = co_await service_send_task_worker_message(*context.outgoing, std::move(message)); !sent) {
          co_return sent;
        }
        break;
      }
      default: {
        auto& message = std::get<3>(event);
        if (!message) {
          log::debug(kTaskWorkerTarget, "Task worker service received main channel close, terminating");
          co_return ServiceResult{};
        }
        if (auto* request = std::get_if<task::SharedTaskRequest>(&*message)) {
          auto handled = co_await handle_task_request(*request, state, context, environment);
          // A task that fails does not come through here, as its error travels in its result; only
          // a refusal that could not be sent does.
          if (!handled) co_return handled;
        } else {
          co_await handle_cancel_task(std::get<task::CancelTaskMessage>(*message).id, state);
        }
      }
    }
  }
}

}  // namespace ostrel::service
