#include "ostrel/task/executor/scoped_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::task {

namespace {

constexpr std::string_view kScopedWorkerTarget = "ostrel_task::executor::scoped_worker";
constexpr size_t kWakeCapacity = 8;
constexpr auto kTimerPeriod = std::chrono::seconds(1);
constexpr auto kIdleLimit = std::chrono::seconds(1);

// Back-off after a failed worker creation. The request is not considered again for 1 s after
// its first failure (about one tick of the schedule timer, so a passing fault costs little),
// and twice as long after each further failure in a row, up to 60 s. A worker that never comes
// up then costs the other requests at most one creation attempt (bounded by the creation
// time-out) a minute, while the request is still tried often enough to start soon after the
// fault has gone.
constexpr async::Duration kFirstRetryDelay = std::chrono::seconds(1);
constexpr async::Duration kMaxRetryDelay = std::chrono::seconds(60);

// The delay after the `failures`-th failed creation in a row (1 for the first).
async::Duration retry_delay(unsigned failures) {
  async::Duration delay = kFirstRetryDelay;
  for (unsigned i = 1; i < failures && delay < kMaxRetryDelay; ++i) delay *= 2;
  return std::min(delay, kMaxRetryDelay);
}

using CreateResult = std::expected<std::shared_ptr<ScopedWorker>, Error>;

// A tag map in a comparable form: its pairs sorted.
using ScopeKey = std::vector<std::pair<std::string, std::string>>;

ScopeKey scope_key(const TaskTags& tags) {
  ScopeKey key(tags.begin(), tags.end());
  std::sort(key.begin(), key.end());
  return key;
}

// The place of a waiting request among the candidates of a step: by the priority that orders
// the queue, most urgent first, then in submission order.
struct CandidateOrder {
  TaskPriority priority;
  uint64_t seq;
  auto operator<=>(const CandidateOrder&) const = default;
};

// What decides, within one step, whether a waiting request may start, apart from its scope:
// max_concurrency, holds and the worker limits judge every request with the same key alike.
struct GateKey {
  std::string kind;
  std::optional<size_t> max_concurrency;
  TaskPriority priority;  // the request's own, not the one that orders the queue
  TaskProfile profile;
  bool poisonous;
  auto operator<=>(const GateKey&) const = default;
};

GateKey gate_key(const TaskRequest& request) {
  return {request.kind, request.max_concurrency, request.priority, request.profile, request.poisonous};
}

// The waiting requests of one key in candidate order, and those that may run on an idle worker
// of their scope (not poisonous, CPU-bound) once more by scope: when the worker limits hold back
// a new worker for them, only an idle worker of their scope lets them start. IO-bound requests
// may always have a new worker, so they never wait for one of their scope.
struct Gate {
  std::set<CandidateOrder> waiting;
  std::map<ScopeKey, std::set<CandidateOrder>> by_scope;
};

bool reuses_by_scope(const TaskRequest& request) {
  return !request.poisonous && request.profile == TaskProfile::CPUBound;
}

enum class Place : uint8_t {
  Waiting,     // a candidate
  BackingOff,  // queued, but not a candidate before `retry_at`
  Started,     // a worker was chosen (or is being made) for it
};

struct QueuedRequest {
  // Present until the request is started or cancelled.
  std::optional<async::OneshotSender<TaskOutcome>> result_sender;
  SharedTaskRequest request;
  // Set by cancel while the request is started.
  async::CancellationToken cancel_token;
  // Orders waiting requests; raise_priority may make it more urgent.
  TaskPriority priority = TaskPriority::Normal;
  Place place = Place::Waiting;
  // Creations of a worker for this request that failed in a row, and while it backs off, the
  // instant from which it is a candidate again.
  unsigned failed_creations = 0;
  async::TimePoint retry_at{};
  // The sorted tags, for requests indexed by scope.
  ScopeKey scope;
  // Its gate, while it waits.
  std::map<GateKey, Gate>::iterator gate;
};

}  // namespace

// Every request from its submission until its run ends or it is cancelled, by submission
// number, with the indexes that let a step find its candidates without walking the queue:
// waiting requests by gate (and scope), requests backing off by the end of their delay, and
// all of them by request id.
class RequestIndex {
 public:
  uint64_t add(async::OneshotSender<TaskOutcome> sender, SharedTaskRequest request) {
    const uint64_t seq = next_seq_++;
    QueuedRequest entry;
    entry.result_sender.emplace(std::move(sender));
    entry.priority = request->priority;
    if (reuses_by_scope(*request)) entry.scope = scope_key(request->args->tags());
    by_id_.emplace(request->id, seq);
    entry.request = std::move(request);
    auto [it, inserted] = entries_.emplace(seq, std::move(entry));
    enter_waiting(seq, it->second);
    return seq;
  }

  QueuedRequest* find(uint64_t seq) {
    auto it = entries_.find(seq);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // The submission numbers of the requests with this id, earliest first.
  std::vector<uint64_t> with_id(TaskRequestId id) const {
    std::vector<uint64_t> seqs;
    auto [from, to] = by_id_.equal_range(id);
    for (auto it = from; it != to; ++it) seqs.push_back(it->second);
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  }

  // Makes a request more urgent in the candidate order.
  void raise(uint64_t seq, TaskPriority priority) {
    QueuedRequest& entry = entries_.at(seq);
    if (!more_urgent(priority, entry.priority)) return;
    const bool waiting = entry.place == Place::Waiting;
    if (waiting) leave_waiting(seq, entry);
    entry.priority = priority;
    if (waiting) enter_waiting(seq, entry);
  }

  void mark_started(uint64_t seq) {
    QueuedRequest& entry = entries_.at(seq);
    if (entry.place == Place::Waiting) leave_waiting(seq, entry);
    if (entry.place == Place::BackingOff) backing_off_.erase({entry.retry_at, seq});
    entry.place = Place::Started;
  }

  // A started request goes back to the queue, to be a candidate again from `retry_at` on.
  void back_off(uint64_t seq, async::TimePoint retry_at) {
    QueuedRequest& entry = entries_.at(seq);
    if (entry.place == Place::Waiting) leave_waiting(seq, entry);
    entry.place = Place::BackingOff;
    entry.retry_at = retry_at;
    backing_off_.emplace(retry_at, seq);
  }

  // Requests whose delay has ended become candidates again.
  void release_due(async::TimePoint now) {
    while (!backing_off_.empty() && backing_off_.begin()->first <= now) {
      const uint64_t seq = backing_off_.begin()->second;
      backing_off_.erase(backing_off_.begin());
      enter_waiting(seq, entries_.at(seq));
    }
  }

  void erase(uint64_t seq) {
    auto it = entries_.find(seq);
    if (it == entries_.end()) return;
    QueuedRequest& entry = it->second;
    if (entry.place == Place::Waiting) leave_waiting(seq, entry);
    if (entry.place == Place::BackingOff) backing_off_.erase({entry.retry_at, seq});
    auto [from, to] = by_id_.equal_range(entry.request->id);
    for (auto id = from; id != to; ++id) {
      if (id->second != seq) continue;
      by_id_.erase(id);
      break;
    }
    entries_.erase(it);
  }

  const std::map<GateKey, Gate>& gates() const { return gates_; }

  // Removes every request that has not started (waiting or backing off) and gives their result
  // senders. Started requests stay: their runs erase them when they end.
  std::vector<async::OneshotSender<TaskOutcome>> take_unstarted() {
    std::vector<uint64_t> seqs;
    for (const auto& [seq, entry] : entries_)
      if (entry.place != Place::Started) seqs.push_back(seq);
    std::sort(seqs.begin(), seqs.end());
    std::vector<async::OneshotSender<TaskOutcome>> senders;
    for (uint64_t seq : seqs) {
      QueuedRequest& entry = entries_.at(seq);
      if (entry.result_sender) senders.push_back(std::move(*entry.result_sender));
      erase(seq);
    }
    return senders;
  }

 private:
  void enter_waiting(uint64_t seq, QueuedRequest& entry) {
    const CandidateOrder order{entry.priority, seq};
    entry.place = Place::Waiting;
    entry.gate = gates_.try_emplace(gate_key(*entry.request)).first;
    entry.gate->second.waiting.insert(order);
    if (reuses_by_scope(*entry.request)) entry.gate->second.by_scope[entry.scope].insert(order);
  }

  void leave_waiting(uint64_t seq, QueuedRequest& entry) {
    const CandidateOrder order{entry.priority, seq};
    Gate& gate = entry.gate->second;
    gate.waiting.erase(order);
    if (reuses_by_scope(*entry.request)) {
      auto scope = gate.by_scope.find(entry.scope);
      scope->second.erase(order);
      if (scope->second.empty()) gate.by_scope.erase(scope);
    }
    if (gate.waiting.empty()) gates_.erase(entry.gate);
    entry.gate = {};
  }

  uint64_t next_seq_ = 0;
  std::unordered_map<uint64_t, QueuedRequest> entries_;
  std::unordered_multimap<TaskRequestId, uint64_t> by_id_;
  std::map<GateKey, Gate> gates_;
  std::set<std::pair<async::TimePoint, uint64_t>> backing_off_;
};

namespace {

struct LoopWorker {
  std::shared_ptr<ScopedWorker> worker;
  // The tags of the request it was made for, which are its scope.
  ScopeKey scope;
};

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
  std::vector<LoopWorker> workers;
};

enum class WorkerClass : uint8_t { High, Normal, Low };

WorkerClass class_of_priority(TaskPriority priority) {
  switch (priority) {
    case TaskPriority::Critical:
    case TaskPriority::High: return WorkerClass::High;
    case TaskPriority::Normal: return WorkerClass::Normal;
    default: return WorkerClass::Low;
  }
}

size_t class_limit(const ScopedWorkerExecutorConstraints& constraints, WorkerClass cls) {
  switch (cls) {
    case WorkerClass::High: return constraints.max_cpu_workers;
    case WorkerClass::Normal: return constraints.max_normal_priority_cpu_workers;
    default: return constraints.max_low_priority_cpu_workers;
  }
}

// Run task of one started request.
asio::awaitable<void> scoped_worker_run(std::string kind, std::shared_ptr<ScopedWorker> worker,
                                        SharedTaskRequest request, async::Sender<WakeMessage> wake_sender,
                                        async::CancellationToken done, std::shared_ptr<RequestQueue> queue,
                                        async::OneshotSender<TaskOutcome> result_sender, TaskRequestId id) {
  TaskOutcome outcome = co_await worker->run(request);
  if (!result_sender.send(std::move(outcome)))
    log::error(kScopedWorkerTarget, "Failed to send result to request: {}", kind);
  auto woken = co_await wake_sender.send(WakeMessage{});
  if (!woken) log::error(kScopedWorkerTarget, "Failed to notify worker: {}", kind);
  done.cancel();
  auto entries = co_await queue->lock();
  for (uint64_t seq : entries->with_id(id)) entries->erase(seq);
}

// Cancel watcher of one started request.
asio::awaitable<void> scoped_worker_watch_cancel(std::shared_ptr<ScopedWorker> worker, TaskRequestId id,
                                                 async::CancellationToken done, async::CancellationToken cancel) {
  auto event = co_await async::select_random(done, cancel);
  if (event.index() == 0) co_return;
  auto cancelled = co_await worker->cancel_request(id);
  if (!cancelled) log::warn(kScopedWorkerTarget, "Failed to cancel task worker: {}", cancelled.error().message);
}

void start_run(LoopState& state, const SharedTaskRequest& request, const async::CancellationToken& cancel_token,
               const std::shared_ptr<ScopedWorker>& worker, async::OneshotSender<TaskOutcome> sender) {
  async::CancellationToken done;
  async::spawn_detached(state.executor, scoped_worker_run(request->kind, worker, request, state.wake_sender, done,
                                                          state.queue, std::move(sender), request->id));
  async::spawn_detached(state.executor, scoped_worker_watch_cancel(worker, request->id, done, cancel_token));
}

asio::awaitable<CreateResult> create_job(std::shared_ptr<ScopedWorkerFactory> factory, SharedTaskRequest request) {
  co_return co_await factory->create_worker(std::move(request));
}

// create_worker within the time limit; a creation that does not end in time is abandoned.
asio::awaitable<CreateResult> create_with_timeout(LoopState& state, const SharedTaskRequest& request) {
  auto job = async::spawn(state.executor, create_job(state.factory, request));
  async::Timer deadline(state.options.clock, state.options.create_timeout);
  auto event = co_await async::select(job, deadline);
  if (event.index() == 1) {
    job.abort();
    co_return std::unexpected(Error::msg(fmt::format(
        "Timed out creating task worker after {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(state.options.create_timeout).count())));
  }
  auto joined = std::move(std::get<0>(event));
  if (!joined) co_return std::unexpected(Error::msg("Failed to create task worker: " + joined.error().text()));
  co_return std::move(*joined);
}

// What the workers are doing, asked once per choice: a step runs inside the loop, which alone
// changes `workers`, and a run that ends meanwhile wakes the loop for another step.
struct WorkerSnapshot {
  struct State {
    bool busy = false;
    bool healthy = false;
  };
  std::vector<State> states;
  std::unordered_map<std::string, size_t> running;  // requests running, by kind
  std::array<size_t, 3> class_counts{};
};

asio::awaitable<WorkerSnapshot> snapshot_workers(const LoopState& state) {
  WorkerSnapshot snapshot;
  snapshot.states.resize(state.workers.size());
  for (size_t i = 0; i < state.workers.size(); ++i) {
    ScopedWorker& worker = *state.workers[i].worker;
    const std::vector<SharedTaskRequest> requests = co_await worker.running_requests();
    bool normal = false;
    bool high = false;
    for (const auto& request : requests) {
      ++snapshot.running[request->kind];
      if (request->profile != TaskProfile::CPUBound) continue;
      if (class_of_priority(request->priority) == WorkerClass::High) high = true;
      if (request->priority == TaskPriority::Normal) normal = true;
    }
    const WorkerClass cls = high ? WorkerClass::High : normal ? WorkerClass::Normal : WorkerClass::Low;
    ++snapshot.class_counts[size_t(cls)];
    snapshot.states[i].busy = co_await worker.is_busy();
    if (!snapshot.states[i].busy) snapshot.states[i].healthy = co_await worker.is_healthy();
  }
  co_return snapshot;
}

// Removes the holds that have ended; the most urgent priority of the others, if any.
asio::awaitable<std::optional<TaskPriority>> hold_level(LoopState& state) {
  std::optional<TaskPriority> level;
  auto holds = co_await state.holds->lock();
  const async::TimePoint now = state.options.clock.now();
  std::erase_if(*holds, [&](const PriorityHold& hold) { return now - hold.since >= hold.duration; });
  for (const auto& hold : *holds)
    if (!level || more_urgent(hold.priority, *level)) level = hold.priority;
  co_return level;
}

// The request that starts now and the worker it runs on (null: a new one is needed).
struct Choice {
  uint64_t seq;
  std::shared_ptr<ScopedWorker> worker;
};

// The first candidate, in candidate order, that may start. The candidates that a walk of the
// whole queue would reach first are found by gate: a gate that max_concurrency or a hold closes
// yields none; one whose requests may have a new worker yields its first request; one whose
// requests the worker limits hold back yields, for each idle healthy worker, its first request
// of that worker's scope. Those few are then judged one by one as before.
std::optional<Choice> choose(LoopState& state, RequestIndex& queue, const WorkerSnapshot& workers,
                             std::optional<TaskPriority> held) {
  auto closed = [&](const std::string& kind, std::optional<size_t> max_concurrency, TaskPriority priority) {
    if (max_concurrency) {
      auto count = workers.running.find(kind);
      if (count != workers.running.end() && count->second >= *max_concurrency) return true;
    }
    return held && !more_urgent(priority, *held);
  };
  auto new_worker_allowed = [&](TaskProfile profile, TaskPriority priority) {
    if (profile != TaskProfile::CPUBound) return true;
    const WorkerClass wanted = class_of_priority(priority);
    return workers.class_counts[size_t(wanted)] < class_limit(state.constraints, wanted);
  };

  std::vector<CandidateOrder> candidates;
  for (const auto& [key, gate] : queue.gates()) {
    if (closed(key.kind, key.max_concurrency, key.priority)) continue;
    if (new_worker_allowed(key.profile, key.priority)) {
      candidates.push_back(*gate.waiting.begin());
      continue;
    }
    if (key.poisonous) continue;
    for (size_t i = 0; i < state.workers.size(); ++i) {
      if (workers.states[i].busy || !workers.states[i].healthy) continue;
      auto scope = gate.by_scope.find(state.workers[i].scope);
      if (scope != gate.by_scope.end()) candidates.push_back(*scope->second.begin());
    }
  }
  std::sort(candidates.begin(), candidates.end());

  for (const CandidateOrder& order : candidates) {
    const TaskRequest& request = *queue.find(order.seq)->request;
    if (closed(request.kind, request.max_concurrency, request.priority)) continue;
    if (!request.poisonous) {
      for (size_t i = 0; i < state.workers.size(); ++i) {
        if (workers.states[i].busy || !state.workers[i].worker->scope_matches(request) || !workers.states[i].healthy)
          continue;
        return Choice{order.seq, state.workers[i].worker};
      }
    }
    if (!new_worker_allowed(request.profile, request.priority)) continue;
    return Choice{order.seq, nullptr};
  }
  return std::nullopt;
}

// One scheduling step: starts at most one request. When a worker cannot be made for the chosen
// request, that request backs off and the step goes on with the next candidate. Delays that end
// during the step count from the next step on, so a step tries each request at most once.
asio::awaitable<std::expected<void, Error>> scoped_worker_schedule(LoopState& state) {
  for (bool first = true;; first = false) {
    // A shutdown that came while a worker was being made ends the step: the loop then ends.
    if (!first && state.shutdown.is_cancelled()) co_return std::expected<void, Error>{};
    auto queue = co_await state.queue->lock();
    if (first) queue->release_due(state.options.clock.now());
    if (queue->gates().empty()) co_return std::expected<void, Error>{};
    const WorkerSnapshot workers = co_await snapshot_workers(state);
    const std::optional<TaskPriority> held = co_await hold_level(state);
    std::optional<Choice> choice = choose(state, *queue, workers, held);
    if (!choice) co_return std::expected<void, Error>{};

    // The candidate starts now, on the chosen worker or on one made for it.
    const uint64_t seq = choice->seq;
    QueuedRequest& candidate = *queue->find(seq);
    queue->mark_started(seq);
    if (!candidate.result_sender) co_return std::unexpected(Error::msg("Failed to take result sender from request entry"));
    async::OneshotSender<TaskOutcome> sender = std::move(*candidate.result_sender);
    candidate.result_sender.reset();
    const async::CancellationToken cancel_token = candidate.cancel_token;
    const SharedTaskRequest started = candidate.request;

    if (choice->worker) {
      start_run(state, started, cancel_token, choice->worker, std::move(sender));
      co_return std::expected<void, Error>{};
    }

    // Starting a worker may take long: submissions, cancellations and finished runs must not
    // wait for it, so the queue is let go meanwhile. The entry stays marked as started.
    queue.unlock();
    CreateResult created = co_await create_with_timeout(state, started);
    if (created) {
      state.workers.push_back(LoopWorker{*created, scope_key(started->args->tags())});
      start_run(state, started, cancel_token, *created, std::move(sender));
      co_return std::expected<void, Error>{};
    }

    log::error(kScopedWorkerTarget, "Failed to handle scoped worker request: {}", created.error().message);
    std::optional<async::OneshotSender<TaskOutcome>> cancelled;
    {
      auto again = co_await state.queue->lock();
      if (QueuedRequest* entry = again->find(seq)) {
        if (entry->cancel_token.is_cancelled()) {
          // Cancelled while its worker was being made: it leaves as a cancelled queued request.
          cancelled.emplace(std::move(sender));
          again->erase(seq);
        } else {
          entry->result_sender.emplace(std::move(sender));
          const async::Duration delay = retry_delay(++entry->failed_creations);
          again->back_off(seq, state.options.clock.now() + delay);
          if (log::enabled(log::Level::Debug))
            log::debug(kScopedWorkerTarget, "Retrying task worker creation in {} ms for {}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
                       task_request_display(*started));
        }
      }
    }
    if (cancelled) (void)cancelled->send(std::unexpected(TaskError::cancelled()));
  }
}

// Clean-up pass: drops workers that are unhealthy, or idle for more than a second.
asio::awaitable<void> scoped_worker_gc(LoopState& state) {
  std::vector<LoopWorker> kept;
  kept.reserve(state.workers.size());
  for (auto& entry : state.workers) {
    ScopedWorker& worker = *entry.worker;
    const bool busy = co_await worker.is_busy();
    if (busy) {
      kept.push_back(std::move(entry));
      continue;
    }
    const bool healthy = co_await worker.is_healthy();
    if (!healthy) {
      if (log::enabled(log::Level::Debug))
        log::debug(kScopedWorkerTarget, "Dropping unhealthy task worker: {}", worker.describe());
      continue;
    }
    const async::TimePoint last = co_await worker.last_active();
    if (state.options.clock.now() - last > kIdleLimit) {
      if (log::enabled(log::Level::Debug)) {
        std::string quoted;
        json::append_quoted(quoted, worker.describe());
        log::debug(kScopedWorkerTarget, "Dropping task worker after inactivity period {}", quoted);
      }
      continue;
    }
    kept.push_back(std::move(entry));
  }
  state.workers = std::move(kept);
}

// The one ending of the loop, whatever it was doing when the executor went: the workers are let
// go (the runs under way keep theirs and answer their callers), no wake is taken any more, and
// every request that has not started is answered Cancelled, as a cancelled queued request is.
// Left in the queue, such a request would keep its caller waiting for good: the caller's own
// call holds the queue, and with it the request's result sender.
asio::awaitable<void> end_scoped_worker_loop(LoopState& state) {
  state.workers.clear();
  state.wake_receiver.close();
  while (state.wake_receiver.try_recv()) {
  }
  std::vector<async::OneshotSender<TaskOutcome>> abandoned;
  {
    auto entries = co_await state.queue->lock();
    abandoned = entries->take_unstarted();
  }
  for (auto& sender : abandoned) (void)sender.send(std::unexpected(TaskError::cancelled()));
}

asio::awaitable<void> scoped_worker_loop(std::shared_ptr<LoopState> state) {
  async::Interval cleanup(state->options.clock, kTimerPeriod, async::MissedTicks::Delay);
  async::Interval schedule(state->options.clock, kTimerPeriod, async::MissedTicks::Delay);
  async::CancellationToken shutdown = state->shutdown;
  for (;;) {
    auto event = co_await async::select_random(state->wake_receiver, schedule, cleanup, shutdown);
    // A shutdown ends the loop whichever source the draw looked at first: no step or clean-up
    // runs once it is there.
    if (event.index() == 3 || shutdown.is_cancelled()) break;
    if (event.index() == 2) {
      co_await scoped_worker_gc(*state);
      continue;
    }
    auto stepped = co_await scoped_worker_schedule(*state);
    if (!stepped)
      log::error(kScopedWorkerTarget, "Failed to handle scoped worker request: {}", stepped.error().message);
  }
  co_await end_scoped_worker_loop(*state);
}

}  // namespace

std::string debug_text(const ScopedWorkerExecutorConstraints& c) {
  return fmt::format(
      "ScopedWorkerExecutorConstraints {{ max_cpu_workers: {}, max_normal_priority_cpu_workers: {}, "
      "max_low_priority_cpu_workers: {} }}",
      c.max_cpu_workers, c.max_normal_priority_cpu_workers, c.max_low_priority_cpu_workers);
}

ScopedWorkerExecutorConstraints scoped_worker_constraints_for(size_t processors) {
  const size_t n = processors == 0 ? 8 : processors;
  return {n, std::max<size_t>(n / 2, 2), std::max<size_t>(n / 4, 1)};
}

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

ScopedWorkerExecutor::~ScopedWorkerExecutor() { shutdown_.cancel(); }

bool ScopedWorkerExecutor::accepts(const TaskRequest& request) const { return filter_->accepts(request); }

asio::awaitable<TaskOutcome> ScopedWorkerExecutor::execute(SharedTaskRequest request) {
  // Copies, so that nothing here refers to the executor once the call waits.
  auto queue = queue_;
  auto wake_sender = wake_sender_;
  auto [result_sender, result_receiver] = async::Oneshot<TaskOutcome>();
  {
    auto entries = co_await queue->lock();
    entries->add(std::move(result_sender), std::move(request));
  }
  auto woken = co_await wake_sender.send(WakeMessage{});
  if (!woken) co_return std::unexpected(TaskError::other("Failed to notify worker: channel closed"));
  auto outcome = co_await result_receiver.recv();
  if (!outcome) co_return std::unexpected(TaskError::other("Failed to receive result from worker: channel closed"));
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, TaskError>> ScopedWorkerExecutor::raise_priority(TaskRequestId id,
                                                                                     TaskPriority priority) {
  auto queue = queue_;
  auto entries = co_await queue->lock();
  const std::vector<uint64_t> seqs = entries->with_id(id);
  if (!seqs.empty()) entries->raise(seqs.front(), priority);
  co_return std::expected<void, TaskError>{};
}

asio::awaitable<std::expected<void, Error>> ScopedWorkerExecutor::cancel(TaskRequestId id) {
  auto queue = queue_;
  std::vector<async::OneshotSender<TaskOutcome>> taken;
  {
    auto entries = co_await queue->lock();
    for (uint64_t seq : entries->with_id(id)) {
      QueuedRequest& entry = *entries->find(seq);
      if (entry.place == Place::Started) {
        entry.cancel_token.cancel();
        continue;
      }
      if (entry.result_sender) taken.push_back(std::move(*entry.result_sender));
      entries->erase(seq);
    }
  }
  for (auto& sender : taken) (void)sender.send(std::unexpected(TaskError::cancelled()));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> ScopedWorkerExecutor::hold(TaskPriority priority, async::Duration duration) {
  auto holds = holds_;
  const async::TimePoint now = clock_.now();
  auto list = co_await holds->lock();
  list->push_back(PriorityHold{duration, now, priority});
  co_return std::expected<void, Error>{};
}

std::shared_ptr<ScopedWorkerExecutor> scoped_worker_new(asio::any_io_executor executor,
                                                        std::shared_ptr<ScopedWorkerFactory> factory,
                                                        std::shared_ptr<TaskRequestFilter> filter,
                                                        ScopedWorkerExecutorConstraints constraints,
                                                        ScopedWorkerOptions options) {
  auto [wake_sender, wake_receiver] = async::Channel<WakeMessage>(kWakeCapacity);
  auto queue = std::make_shared<RequestQueue>();
  auto holds = std::make_shared<HoldList>();
  async::CancellationToken shutdown;
  auto state = std::make_shared<LoopState>(LoopState{executor, std::move(factory), constraints,
                                                     std::move(wake_receiver), shutdown, queue, wake_sender, holds,
                                                     options, {}});
  async::spawn_detached(executor, scoped_worker_loop(std::move(state)));
  return std::make_shared<ScopedWorkerExecutor>(std::move(filter), std::move(queue), std::move(wake_sender),
                                                std::move(shutdown), std::move(holds), options.clock);
}

}  // namespace ostrel::task
