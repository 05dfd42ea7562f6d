// The scoped worker executor as it was before its queue got an ordered index: every scheduling
// step walks the whole queue to sort its candidates and walks all of them when none can start,
// and every finished run walks it again to remove its entry. Kept as it was, apart from its
// namespace, only so that the task benchmark measures the executor against it in the same run;
// nothing else uses it.
#include "previous_scoped_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::task::previous {

// The queue in submission order, walked whole by every step.
struct QueuedRequest {
  // Empty from the moment a scheduling step takes it to start the request. It is put back if no
  // worker could be made, so a waiting entry still holds the means to answer its caller.
  std::optional<async::OneshotSender<TaskOutcome>> result_sender;
  SharedTaskRequest request;
  // Cancelled by cancel() once the request has started; the watcher of the run then passes the
  // cancellation on to the worker.
  async::CancellationToken cancel_token;
  // A started entry stays in the queue until its run ends, so that cancel() can still find its
  // token. Scheduling steps skip it.
  bool started = false;
  // Decides the order in which waiting entries are tried. It begins as the request's own priority,
  // and raise_priority can only make it more urgent.
  TaskPriority priority = TaskPriority::Normal;
};

using RequestQueue = async::AsyncMutex<std::vector<QueuedRequest>>;

// The caller's side of the executor. Its methods just edit the shared queue and hold list under
// their locks; starting requests is left to the detached loop, which holds the same queue, holds
// and shutdown token but no reference to this object. That lets the destructor run, and stop the
// loop, while the loop is still alive.
class ScopedWorkerExecutor final : public TaskExecutor {
 public:
  ScopedWorkerExecutor(std::shared_ptr<TaskRequestFilter> filter, std::shared_ptr<RequestQueue> queue,
                       async::Sender<WakeMessage> wake_sender, async::CancellationToken shutdown,
                       std::shared_ptr<HoldList> holds, async::Clock clock);
  ~ScopedWorkerExecutor() override;

  bool accepts(const TaskRequest& request) const override;
  asio::awaitable<TaskOutcome> execute(SharedTaskRequest request) override;
  asio::awaitable<std::expected<void, TaskError>> raise_priority(TaskRequestId id, TaskPriority priority) override;
  asio::awaitable<std::expected<void, Error>> cancel(TaskRequestId id) override;
  asio::awaitable<std::expected<void, Error>> hold(TaskPriority priority, async::Duration duration) override;

 private:
  std::shared_ptr<TaskRequestFilter> filter_;
  std::shared_ptr<RequestQueue> queue_;
  async::Sender<WakeMessage> wake_sender_;
  async::CancellationToken shutdown_;
  std::shared_ptr<HoldList> holds_;
  async::Clock clock_;
};

namespace {

constexpr std::string_view kTarget = "ostrel_task::executor::scoped_worker";
constexpr size_t kWakeCapacity = 8;
constexpr auto kTimerPeriod = std::chrono::seconds(1);
// Tested only on a cleanup tick, so an idle worker goes at the first tick that finds it idle for
// more than a second, not at the second itself.
constexpr auto kIdleLimit = std::chrono::seconds(1);

using CreateResult = std::expected<std::shared_ptr<ScopedWorker>, Error>;

// Everything the executor loop owns.
struct LoopState {
  asio::any_io_executor executor;
  std::shared_ptr<ScopedWorkerFactory> factory;
  ScopedWorkerExecutorConstraints constraints;
  async::Receiver<WakeMessage> wake_receiver;
  async::CancellationToken shutdown;
  std::shared_ptr<RequestQueue> queue;
  async::Sender<WakeMessage> wake_sender;
  std::shared_ptr<HoldList> holds;
  ScopedWorkerOptions options;
  std::vector<std::shared_ptr<ScopedWorker>> workers;
};

enum class WorkerClass : uint8_t { High, Normal, Low };

// Critical and High share one class and thus one worker limit; whatever is not Critical, High or
// Normal counts as Low.
WorkerClass class_of_priority(TaskPriority priority) {
  switch (priority) {
    case TaskPriority::Critical:
    case TaskPriority::High: return WorkerClass::High;
    case TaskPriority::Normal: return WorkerClass::Normal;
    default: return WorkerClass::Low;
  }
}

// Run task of one started request.
asio::awaitable<void> scoped_worker_run(std::string kind, std::shared_ptr<ScopedWorker> worker,
                                        SharedTaskRequest request, async::Sender<WakeMessage> wake_sender,
                                        async::CancellationToken done, std::shared_ptr<RequestQueue> queue,
                                        async::OneshotSender<TaskOutcome> result_sender, TaskRequestId id) {
  // The order below matters. The caller gets its result first, then the loop is woken because a
  // worker may be free, then the watcher is released. The entry leaves the queue last; a step that
  // runs before that skips it, since it is still marked as started.
  TaskOutcome outcome = co_await worker->run(request);
  // Sending fails when the caller no longer waits for the result. The rest must still happen, or
  // the watcher would keep waiting and the entry would stay in the queue.
  if (!result_sender.send(std::move(outcome))) log::error(kTarget, "Failed to send result to request: {}", kind);
  auto woken = co_await wake_sender.send(WakeMessage{});
  if (!woken) log::error(kTarget, "Failed to notify worker: {}", kind);
  done.cancel();
  auto entries = co_await queue->lock();
  std::erase_if(*entries, [&](const QueuedRequest& entry) { return entry.request->id == id; });
}

// Cancel watcher of one started request.
asio::awaitable<void> scoped_worker_watch_cancel(std::shared_ptr<ScopedWorker> worker, TaskRequestId id,
                                                 async::CancellationToken done, async::CancellationToken cancel) {
  // Index 0 means the run ended first and there is nothing left to cancel; otherwise the cancel
  // token fired and the worker is told.
  auto event = co_await async::select_random(done, cancel);
  if (event.index() == 0) co_return;
  auto cancelled = co_await worker->cancel_request(id);
  if (!cancelled) log::warn(kTarget, "Failed to cancel task worker: {}", cancelled.error().message);
}

// Spawns the run and its cancel watcher, tied together by a fresh done token, and returns without
// waiting for either, so the loop can go on to its next step. Both coroutines take their arguments
// by value because they outlive the references passed in here.
void start_run(LoopState& state, const SharedTaskRequest& request, const async::CancellationToken& cancel_token,
               const std::shared_ptr<ScopedWorker>& worker, async::OneshotSender<TaskOutcome> sender) {
  async::CancellationToken done;
  async::spawn_detached(state.executor, scoped_worker_run(request->kind, worker, request, state.wake_sender, done,
                                                          state.queue, std::move(sender), request->id));
  async::spawn_detached(state.executor, scoped_worker_watch_cancel(worker, request->id, done, cancel_token));
}

// Takes its arguments by value so that the spawned job keeps the factory and the request alive by
// itself.
asio::awaitable<CreateResult> create_job(std::shared_ptr<ScopedWorkerFactory> factory, SharedTaskRequest request) {
  co_return co_await factory->create_worker(std::move(request));
}

// create_worker within the time limit; a creation that does not end in time is abandoned.
asio::awaitable<CreateResult> create_with_timeout(LoopState& state, const SharedTaskRequest& request) {
  // The creation runs as a job of its own rather than being awaited directly, so that it can be
  // aborted when the deadline wins the select.
  auto job = async::spawn(state.executor, create_job(state.factory, request));
  async::Timer deadline(state.options.clock, state.options.create_timeout);
  auto event = co_await async::select(job, deadline);
  if (event.index() == 1) {
    job.abort();
    co_return std::unexpected(Error::msg(fmt::format(
        "Timed out creating task worker after {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(state.options.create_timeout).count())));
  }
  // There are two layers of failure: the outer one says that the job itself did not complete, the
  // inner one is the factory's own error and is passed on unchanged.
  auto joined = std::move(std::get<0>(event));
  if (!joined) co_return std::unexpected(Error::msg("Failed to create task worker: " + joined.error().text()));
  co_return std::move(*joined);
}

// One scheduling step: starts at most one request.
asio::awaitable<std::expected<void, Error>> scoped_worker_schedule(LoopState& state) {
  // The lock is held for the whole step, except while a new worker is being made. The candidate
  // pointers collected below point into this vector and are valid only as long as nobody else can
  // add or remove entries.
  auto queue = co_await state.queue->lock();

  // One pass over the queue: requests cancelled while queued leave with Cancelled; the others
  // that wait become candidates, from the most urgent priority to the least and in queue order
  // within a priority.
  std::vector<async::OneshotSender<TaskOutcome>> cancelled;
  std::erase_if(*queue, [&](QueuedRequest& entry) {
    if (entry.started || !entry.cancel_token.is_cancelled()) return false;
    if (entry.result_sender) cancelled.push_back(std::move(*entry.result_sender));
    return true;
  });
  for (auto& sender : cancelled) (void)sender.send(std::unexpected(TaskError::cancelled()));

  // Indexed by the priority's numeric value, so the values must stay within 0 to 4 with the most
  // urgent first. A queue of A Normal, B High, C Normal yields the candidates B, A, C.
  std::array<std::vector<QueuedRequest*>, 5> by_priority;
  size_t waiting = 0;
  for (auto& entry : *queue) {
    if (entry.started) continue;
    by_priority[size_t(entry.priority)].push_back(&entry);
    ++waiting;
  }
  if (waiting == 0) co_return std::expected<void, Error>{};
  std::vector<QueuedRequest*> candidates;
  candidates.reserve(waiting);
  for (const auto& level : by_priority) candidates.insert(candidates.end(), level.begin(), level.end());

  // What the workers are doing, asked once per step: a step runs inside the loop, which alone
  // changes `workers`, and a run that ends meanwhile wakes the loop for another step.
  struct WorkerState {
    bool busy = false;
    bool healthy = false;
    WorkerClass cls = WorkerClass::Low;
  };
  std::vector<WorkerState> states(state.workers.size());
  std::unordered_map<std::string, size_t> running;
  std::array<size_t, 3> class_counts{};
  // A worker's class comes from the most urgent CPU-bound request it is running. A worker that is
  // idle, or has no CPU-bound request, counts as Low. With one worker on a High CPU-bound request,
  // one on a Normal one and one idle, the counts are 1, 1, 1.
  for (size_t i = 0; i < state.workers.size(); ++i) {
    auto& worker = *state.workers[i];
    const std::vector<SharedTaskRequest> requests = co_await worker.running_requests();
    bool normal = false;
    bool high = false;
    for (const auto& request : requests) {
      ++running[request->kind];
      if (request->profile != TaskProfile::CPUBound) continue;
      if (class_of_priority(request->priority) == WorkerClass::High) high = true;
      if (request->priority == TaskPriority::Normal) normal = true;
    }
    states[i].cls = high ? WorkerClass::High : normal ? WorkerClass::Normal : WorkerClass::Low;
    ++class_counts[size_t(states[i].cls)];
    states[i].busy = co_await worker.is_busy();
    // Health is asked only of workers that could take a request. A busy one keeps healthy at
    // false, which does no harm because the busy test rules it out first.
    if (!states[i].busy) states[i].healthy = co_await worker.is_healthy();
  }

  std::optional<TaskPriority> hold_level;
  {
    // Holds expire here and nowhere else: one of 5 s set at time 10 is dropped by the first step
    // at or after time 15. Among those left the most urgent level counts, since it blocks the
    // most.
    auto holds = co_await state.holds->lock();
    const async::TimePoint now = state.options.clock.now();
    std::erase_if(*holds, [&](const PriorityHold& hold) { return now - hold.since >= hold.duration; });
    for (const auto& hold : *holds)
      if (!hold_level || more_urgent(hold.priority, *hold_level)) hold_level = hold.priority;
  }

  for (QueuedRequest* candidate : candidates) {
    const SharedTaskRequest& request = candidate->request;
    // The limit is per kind and counts what the workers report as running. With a limit of 2 and
    // two running, this candidate is passed over, and later ones of other kinds still get their
    // chance in the same step.
    if (request->max_concurrency) {
      auto count = running.find(request->kind);
      if (count != running.end() && count->second >= *request->max_concurrency) continue;
    }
    // A hold blocks its own level as well: a hold at Normal lets High and Critical requests
    // through and keeps Normal ones waiting.
    if (hold_level && !more_urgent(request->priority, *hold_level)) continue;

    std::shared_ptr<ScopedWorker> chosen;
    // A poisonous request is never placed on an existing worker. The others take the first one in
    // list order that is idle, matches the scope and is healthy.
    if (!request->poisonous) {
      for (size_t i = 0; i < state.workers.size(); ++i) {
        if (states[i].busy || !state.workers[i]->scope_matches(*request) || !states[i].healthy) continue;
        chosen = state.workers[i];
        break;
      }
    }

    // The class limits apply only when a CPU-bound request would need a new worker; reusing an
    // idle one adds none. With a Normal limit of 2 and two workers of that class, a Normal request
    // waits, while less urgent candidates are still tried against their own limit.
    if (!chosen && request->profile == TaskProfile::CPUBound) {
      const WorkerClass wanted = class_of_priority(request->priority);
      const size_t limit = wanted == WorkerClass::High     ? state.constraints.max_cpu_workers
                           : wanted == WorkerClass::Normal ? state.constraints.max_normal_priority_cpu_workers
                                                           : state.constraints.max_low_priority_cpu_workers;
      if (class_counts[size_t(wanted)] >= limit) continue;
    }

    // The candidate starts now, on `chosen` or on a worker made for it.
    candidate->started = true;
    if (!candidate->result_sender) co_return std::unexpected(Error::msg("Failed to take result sender from request entry"));
    async::OneshotSender<TaskOutcome> sender = std::move(*candidate->result_sender);
    candidate->result_sender.reset();
    // The token and the request are copied out, like the sender before them, because candidate and
    // request refer into the queue's vector. Once the lock is released, a push can move its
    // entries and leave both dangling.
    const async::CancellationToken cancel_token = candidate->cancel_token;
    const SharedTaskRequest started = request;

    if (!chosen) {
      // Starting a worker may take long: submissions, cancellations and finished runs must not
      // wait for it, so the queue is let go meanwhile. The entry stays marked as started.
      queue.unlock();
      CreateResult created = co_await create_with_timeout(state, started);
      if (!created) {
        auto again = co_await state.queue->lock();
        // The old pointer may be stale by now, so the entry is found again by id. With its sender
        // back and started cleared it waits like any other, and a later step retries it; its
        // caller sees nothing of the failure. If it was cancelled meanwhile, the first pass of the
        // next step answers it with Cancelled.
        for (auto& entry : *again) {
          if (entry.request->id == started->id && entry.started && !entry.result_sender) {
            entry.started = false;
            entry.result_sender.emplace(std::move(sender));
            break;
          }
        }
        co_return std::unexpected(std::move(created.error()));
      }
      chosen = *created;
      state.workers.push_back(chosen);
    }
    start_run(state, started, cancel_token, chosen, std::move(sender));
    // Ends the step after one start, because the worker states gathered above no longer hold. The
    // other candidates wait for the next wake or timer tick.
    co_return std::expected<void, Error>{};
  }
  co_return std::expected<void, Error>{};
}

// Clean-up pass: drops workers that are unhealthy, or idle for more than a second.
asio::awaitable<void> scoped_worker_gc(LoopState& state) {
  // Workers to keep are moved into a new list in their old order, which is also the order in which
  // a step looks for a free one. Busy workers are kept before health or idle time is asked, so a
  // running request does not lose its worker's place in the list.
  std::vector<std::shared_ptr<ScopedWorker>> kept;
  kept.reserve(state.workers.size());
  for (auto& worker : state.workers) {
    const bool busy = co_await worker->is_busy();
    if (busy) {
      kept.push_back(std::move(worker));
      continue;
    }
    const bool healthy = co_await worker->is_healthy();
    if (!healthy) {
      if (log::enabled(log::Level::Debug)) log::debug(kTarget, "Dropping unhealthy task worker: {}", worker->describe());
      continue;
    }
    const async::TimePoint last = co_await worker->last_active();
    if (state.options.clock.now() - last > kIdleLimit) {
      if (log::enabled(log::Level::Debug)) {
        std::string quoted;
        json::append_quoted(quoted, worker->describe());
        log::debug(kTarget, "Dropping task worker after inactivity period {}", quoted);
      }
      continue;
    }
    kept.push_back(std::move(worker));
  }
  state.workers = std::move(kept);
}

// Steps and clean-up passes run one after the other in this coroutine, which is why the worker
// list needs no lock of its own. The event index follows the argument order: 0 wake, 1 schedule
// tick, 2 clean-up tick, 3 shutdown. The random choice among ready events keeps a steady stream of
// wakes from starving the clean-up or the shutdown. The schedule tick also retries requests that
// no wake announces, such as those freed by an expired hold.
asio::awaitable<void> scoped_worker_loop(std::shared_ptr<LoopState> state) {
  async::Interval cleanup(state->options.clock, kTimerPeriod, async::MissedTicks::Delay);
  async::Interval schedule(state->options.clock, kTimerPeriod, async::MissedTicks::Delay);
  async::CancellationToken shutdown = state->shutdown;
  for (;;) {
    auto event = co_await async::select_random(state->wake_receiver, schedule, cleanup, shutdown);
    if (event.index() == 3) break;
    if (event.index() == 2) {
      co_await scoped_worker_gc(*state);
      continue;
    }
    auto stepped = co_await scoped_worker_schedule(*state);
    // A failed step is logged and the loop goes on, so one worker that cannot be made does not
    // stop the others.
    if (!stepped) log::error(kTarget, "Failed to handle scoped worker request: {}", stepped.error().message);
  }
  state->workers.clear();
  // Closed before it is drained, so that no new wake can slip in behind the drain. Later sends
  // fail, which execute() reports as a closed channel.
  state->wake_receiver.close();
  while (state->wake_receiver.try_recv()) {
  }
}

}  // namespace

ScopedWorkerExecutor::ScopedWorkerExecutor(std::shared_ptr<TaskRequestFilter> filter,
                                           std::shared_ptr<RequestQueue> queue,
                                           async::Sender<WakeMessage> wake_sender, async::CancellationToken shutdown,
                                           std::shared_ptr<HoldList> holds, async::Clock clock)
    : filter_(std::move(filter)),
      queue_(std::move(queue)),
      wake_sender_(std::move(wake_sender)),
      shutdown_(std::move(shutdown)),
      holds_(std::move(holds)),
      clock_(std::move(clock)) {}

// Ends the loop through the shared token. Runs already started keep their own references to
// worker, queue and sender, so they do not depend on this object.
ScopedWorkerExecutor::~ScopedWorkerExecutor() { shutdown_.cancel(); }

bool ScopedWorkerExecutor::accepts(const TaskRequest& request) const { return filter_->accepts(request); }

asio::awaitable<TaskOutcome> ScopedWorkerExecutor::execute(SharedTaskRequest request) {
  // Copies, so that nothing here refers to the executor once the call waits.
  auto queue = queue_;
  auto wake_sender = wake_sender_;
  auto [result_sender, result_receiver] = async::Oneshot<TaskOutcome>();
  {
    auto entries = co_await queue->lock();
    // Read before the request is moved into the entry.
    const TaskPriority priority = request->priority;
    entries->push_back(QueuedRequest{std::move(result_sender), std::move(request), async::CancellationToken(), false,
                                     priority});
  }
  // Sent after the lock is released: the channel is bounded and the send may wait for room, while
  // the loop needs the queue lock to finish a step and take the next wake.
  auto woken = co_await wake_sender.send(WakeMessage{});
  if (!woken) co_return std::unexpected(TaskError::other("Failed to notify worker: channel closed"));
  // An error here means that the sender was destroyed without an answer, which is different from a
  // task that failed: that arrives as an outcome.
  auto outcome = co_await result_receiver.recv();
  if (!outcome) co_return std::unexpected(TaskError::other("Failed to receive result from worker: channel closed"));
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, TaskError>> ScopedWorkerExecutor::raise_priority(TaskRequestId id,
                                                                                     TaskPriority priority) {
  // Raises but never lowers: Normal to High takes effect, High to Normal changes nothing. An
  // unknown id is no error. No wake is sent, so the new order counts from the next step on.
  auto queue = queue_;
  auto entries = co_await queue->lock();
  for (auto& entry : *entries) {
    if (entry.request->id != id) continue;
    if (more_urgent(priority, entry.priority)) entry.priority = priority;
    break;
  }
  co_return std::expected<void, TaskError>{};
}

// A waiting entry is removed and answered with Cancelled right away. A started one only has its
// token cancelled and stays until its run ends, with the result then coming from the worker. An id
// that is not in the queue succeeds without effect.
asio::awaitable<std::expected<void, Error>> ScopedWorkerExecutor::cancel(TaskRequestId id) {
  auto queue = queue_;
  // Senders are collected under the lock and answered after it is released, so callers are not
  // resumed while the queue is held.
  std::vector<async::OneshotSender<TaskOutcome>> taken;
  {
    auto entries = co_await queue->lock();
    for (auto it = entries->begin(); it != entries->end();) {
      if (it->request->id != id) {
        ++it;
        continue;
      }
      if (!it->started) {
        if (it->result_sender) taken.push_back(std::move(*it->result_sender));
        it = entries->erase(it);
      } else {
        it->cancel_token.cancel();
        ++it;
      }
    }
  }
  for (auto& sender : taken) (void)sender.send(std::unexpected(TaskError::cancelled()));
  co_return std::expected<void, Error>{};
}

// Only records the hold with its start time; scheduling steps apply it and drop it when it has run
// out. It does not touch requests that are already running.
asio::awaitable<std::expected<void, Error>> ScopedWorkerExecutor::hold(TaskPriority priority, async::Duration duration) {
  auto holds = holds_;
  const async::TimePoint now = clock_.now();
  auto list = co_await holds->lock();
  list->push_back(PriorityHold{duration, now, priority});
  co_return std::expected<void, Error>{};
}

std::shared_ptr<TaskExecutor> scoped_worker_new(asio::any_io_executor executor,
                                                std::shared_ptr<ScopedWorkerFactory> factory,
                                                std::shared_ptr<TaskRequestFilter> filter,
                                                ScopedWorkerExecutorConstraints constraints,
                                                ScopedWorkerOptions options) {
  auto [wake_sender, wake_receiver] = async::Channel<WakeMessage>(kWakeCapacity);
  auto queue = std::make_shared<RequestQueue>();
  auto holds = std::make_shared<HoldList>();
  async::CancellationToken shutdown;
  // The values must follow the field order of LoopState. The state keeps a wake sender of its own
  // for the runs it starts, so the channel does not close when the executor goes away; the
  // shutdown token is what ends the loop.
  auto state = std::make_shared<LoopState>(LoopState{executor, std::move(factory), constraints,
                                                     std::move(wake_receiver), shutdown, queue, wake_sender, holds,
                                                     options, {}});
  // Spawned on the given executor, so requests are queued but not started until its context runs.
  async::spawn_detached(executor, scoped_worker_loop(std::move(state)));
  return std::make_shared<ScopedWorkerExecutor>(std::move(filter), std::move(queue), std::move(wake_sender),
                                                std::move(shutdown), std::move(holds), options.clock);
}

}  // namespace ostrel::task::previous
