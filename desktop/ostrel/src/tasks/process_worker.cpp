#include "tasks/process_worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/task_error_text.hpp"

namespace ostrel::app::tasks {

namespace {

constexpr std::array<TaskKindEntry, 14> kTaskKindEntries = {{
    {"export_video"},
    {"check_permissions"},
    {"request_permissions"},
    {"compute_waveform"},
    {"compute_thumbnail"},
    {"recover_media"},
    {"export_recordings"},
    {"source_thumbnail"},
    {"transcribe_media"},
    {"dev_export_render_timeline", true, true},
    {"read_disk_stats"},
    {"import_media"},
    {"fetch_media_metadata"},
    {"list_fonts"},
}};

constexpr auto kCancelAnswerLimit = std::chrono::seconds(1);

void send_to_all(std::vector<async::OneshotSender<task::TaskOutcome>>& senders, const task::TaskOutcome& outcome,
                 task::TaskRequestId id, std::string_view failure) {
  for (auto& sender : senders) {
    task::TaskOutcome copy = outcome;
    if (!sender.send(std::move(copy))) log::error(kProcessWorkerTarget, "{}{}", failure, id);
  }
}

// Whether the child's messages have ended, without waiting: what is queued before their end is
// let go unread.
bool child_messages_ended(async::Receiver<task::TaskWorkerServiceMessage>& messages) {
  for (;;) {
    auto next = messages.try_recv();
    if (!next) return next.error().is_closed();
  }
}

// Reads the child's messages until the worker is shut down or the child's messages end. When
// they end, the worker is no longer alive and its waiting requests are answered Crashed at once;
// whether the child crashed is told once its end is known. The messages also end when the link
// goes from this side (the IPC manager stops as the program quits) or the child exits as asked:
// such an end is no crash.
//
// The shutdown (the worker let go) is looked at first: no message is handled once it is there.
// A child whose messages had already ended by then has ended all the same, and its end is told
// the one way, whether the loop came to that end before the shutdown or after it: the waiters
// are answered Crashed and the end is logged. Only a child whose link still stands when the
// worker goes ends quietly (its handle asks it to exit).
asio::awaitable<void> process_worker_loop(std::string name, async::CancellationToken shutdown,
                                          async::Receiver<task::TaskWorkerServiceMessage> messages,
                                          std::shared_ptr<ProcessTaskWorker::Shared> shared, TaskUpdateSender updates,
                                          service::SharedHandleState<service::TaskWorkerKind> child) {
  bool link_ended = false;
  for (;;) {
    auto event = co_await async::select(shutdown, messages);
    if (event.index() == 0) {
      link_ended = child_messages_ended(messages);
      break;
    }
    auto& message = std::get<1>(event);
    if (!message) {
      link_ended = true;
      break;
    }
    if (auto* update = std::get_if<task::TaskUpdateMessage>(&*message)) {
      TaskUpdateItem item{update->request_id, std::move(update->update)};
      if (auto sent = co_await updates.send(std::move(item)); !sent)
        log::warn(kProcessWorkerTarget, "Failed to send task update: {}", sent.error().text());
      continue;
    }
    auto& result = std::get<task::TaskResultMessage>(*message);
    // The request leaves `running` before its waiters are served, so a cancellation that comes
    // later finds it ended and leaves the child alone.
    shared->forget_running(result.request_id);
    std::vector<async::OneshotSender<task::TaskOutcome>> senders;
    bool found = false;
    {
      auto waiters = co_await shared->result_waiters.lock();
      if (auto node = waiters->by_id.extract(result.request_id)) {
        senders = std::move(node.mapped());
        found = true;
      }
    }
    if (!found) {
      log::warn(kProcessWorkerTarget, "Received task result for unknown request ID: {}", result.request_id);
      continue;
    }
    send_to_all(senders, result.result, result.request_id, "Failed to send task result: ");
  }
  // Unhealthy before anyone hears of the end: whoever gets a Crashed result and asks the worker
  // next finds it unhealthy.
  {
    auto alive = co_await shared->alive.lock();
    *alive = false;
  }
  if (!link_ended) co_return;
  {
    auto waiters = co_await shared->result_waiters.lock();
    auto orphans = std::move(waiters->by_id);
    waiters->by_id.clear();
    waiters->closed = true;
    for (auto& [id, senders] : orphans) {
      shared->forget_running(id);
      send_to_all(senders, std::unexpected(task::TaskError::crashed()), id,
                  "Failed to send task result for crashed worker: ");
    }
  }
  const service::ServiceStatus status = co_await service::service_wait_exited<service::TaskWorkerKind>(child);
  if (status.crashed() || shared->killed_unanswered) {
    log::error(kProcessWorkerTarget, "Process task worker crashed, affinity {}", name);
  } else {
    log::info(kProcessWorkerTarget, "Process task worker ended, affinity {}", name);
  }
}

asio::awaitable<void> store_last_used(std::shared_ptr<ProcessTaskWorker::Shared> shared, async::TimePoint now) {
  auto last = co_await shared->last_used.lock();
  *last = std::max(*last, now);
}

}  // namespace

std::span<const TaskKindEntry> task_kind_entries() { return kTaskKindEntries; }

const TaskKindEntry* find_task_kind_entry(std::string_view kind) {
  for (const auto& entry : kTaskKindEntries)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

std::string process_task_worker_name(const task::TaskTags& affinity) {
  // Sorted by key, so that the same affinity always reads the same in the logs.
  std::map<std::string, std::string> sorted(affinity.begin(), affinity.end());
  std::string entries;
  for (const auto& [key, value] : sorted) {
    if (!entries.empty()) entries += ", ";
    entries += task::debug_quoted(key) + ": " + task::debug_quoted(value);
  }
  return "[Process ({" + entries + "})]";
}

ProcessTaskWorker::Shared::CancelPlace ProcessTaskWorker::Shared::place_cancel(task::TaskRequestId id) {
  std::lock_guard lock(running_mutex);
  if (!std::ranges::any_of(running, [id](const auto& request) { return request->id == id; }))
    return CancelPlace::NotRunning;
  if (unsent.contains(id)) {
    cancel_when_sent.insert(id);
    return CancelPlace::WhenSent;
  }
  return CancelPlace::Child;
}

void ProcessTaskWorker::Shared::forget_running(task::TaskRequestId id) {
  std::lock_guard lock(running_mutex);
  std::erase_if(running, [id](const auto& request) { return request->id == id; });
  unsent.erase(id);
  cancel_when_sent.erase(id);
}

ProcessTaskWorker::ProcessTaskWorker(service::ServiceHandle<service::TaskWorkerKind> handle, task::TaskTags affinity,
                                     uint32_t pid, std::shared_ptr<Shared> shared, async::CancellationToken shutdown,
                                     async::Clock clock, asio::any_io_executor executor)
    : handle_(std::move(handle)),
      affinity_(std::move(affinity)),
      name_(process_task_worker_name(affinity_)),
      pid_(pid),
      shared_(std::move(shared)),
      shutdown_(std::move(shutdown)),
      clock_(std::move(clock)),
      executor_(std::move(executor)) {}

ProcessTaskWorker::~ProcessTaskWorker() { shutdown_.cancel(); }

asio::awaitable<std::expected<std::shared_ptr<ProcessTaskWorker>, task::Error>> ProcessTaskWorker::start(
    ipc::IpcManager manager, task::TaskTags affinity, TaskUpdateSender updates, service::SpawnOptions options,
    async::Clock clock) {
  const std::string name = process_task_worker_name(affinity);
  log::info(kProcessWorkerTarget, "Spawning process task worker: {}", name);
  service::TaskWorkerArgs args{};
  auto spawned = co_await service::spawn_service_process<service::TaskWorkerKind>(std::move(args), manager, false, options);
  if (!spawned) co_return std::unexpected(task::Error::msg(spawned.error().text()));
  auto messages = co_await service::take_service_receiver(*spawned);
  if (!messages) co_return std::unexpected(task::Error::msg(messages.error().text()));
  uint32_t pid = 0;
  {
    auto guard = co_await spawned->state()->lock();
    pid = guard->pid;
  }
  auto shared = std::make_shared<Shared>();
  {
    auto last = co_await shared->last_used.lock();
    *last = clock.now();
  }
  async::CancellationToken shutdown;
  auto executor = co_await asio::this_coro::executor;
  async::spawn_detached(executor, process_worker_loop(name, shutdown, std::move(*messages), shared, std::move(updates),
                                                      spawned->state()));
  co_return std::shared_ptr<ProcessTaskWorker>(new ProcessTaskWorker(
      std::move(*spawned), std::move(affinity), pid, std::move(shared), std::move(shutdown), clock, executor));
}

bool ProcessTaskWorker::scope_matches(const task::TaskRequest& request) const {
  return request.args && request.args->tags() == affinity_;
}

asio::awaitable<bool> ProcessTaskWorker::is_busy() {
  auto held = execution_lock_.try_lock();
  co_return !held.has_value();
}

asio::awaitable<bool> ProcessTaskWorker::is_healthy() {
  auto alive = co_await shared_->alive.lock();
  co_return *alive;
}

asio::awaitable<std::vector<task::SharedTaskRequest>> ProcessTaskWorker::running_requests() {
  std::lock_guard lock(shared_->running_mutex);
  co_return shared_->running;
}

asio::awaitable<async::TimePoint> ProcessTaskWorker::last_active() {
  auto last = co_await shared_->last_used.lock();
  co_return *last;
}

asio::awaitable<std::expected<async::OneshotReceiver<task::TaskOutcome>, task::Error>>
ProcessTaskWorker::register_waiter(task::TaskRequestId id) {
  async::Oneshot<task::TaskOutcome> slot;
  auto waiters = co_await shared_->result_waiters.lock();
  if (waiters->closed) co_return std::unexpected(task::Error::of(task::TaskError::crashed()));
  waiters->by_id[id].push_back(std::move(slot.sender));
  co_return std::move(slot.receiver);
}

asio::awaitable<task::TaskOutcome> ProcessTaskWorker::run(task::SharedTaskRequest request) {
  const task::TaskRequestId id = request->id;
  // Listed at once: a cancellation that comes while the run still waits for its turn is kept
  // for it rather than lost.
  {
    std::lock_guard lock(shared_->running_mutex);
    shared_->running.push_back(request);
    shared_->unsent.insert(id);
  }
  // Whichever way the run ends (outcome, error, or the caller abandoning it), the request leaves
  // `running` at once and the end time is stored.
  struct EndSteps {
    std::shared_ptr<Shared> shared;
    async::Clock clock;
    asio::any_io_executor executor;
    task::TaskRequestId id;
    ~EndSteps() {
      shared->forget_running(id);
      async::spawn_detached(executor, store_last_used(shared, clock.now()));
    }
  } end{shared_, clock_, executor_, id};

  auto held = co_await execution_lock_.lock();
  auto waiter = co_await register_waiter(id);
  if (!waiter) co_return std::unexpected(*waiter.error().task_error);
  task::TaskWorkerMainMessage message{request};
  if (auto sent = co_await service::service_send_main(handle_, std::move(message)); !sent)
    co_return std::unexpected(task::TaskError::other(sent.error().text()));
  bool cancel_now = false;
  {
    std::lock_guard lock(shared_->running_mutex);
    shared_->unsent.erase(id);
    cancel_now = shared_->cancel_when_sent.erase(id) > 0;
  }
  if (cancel_now) {
    // The child answers the cancellation with this request's result, which the waiter gets.
    task::TaskWorkerMainMessage cancel{task::CancelTaskMessage{id}};
    if (auto sent = co_await service::service_send_main(handle_, std::move(cancel)); !sent)
      co_return std::unexpected(task::TaskError::other(sent.error().text()));
  }
  auto outcome = co_await waiter->recv();
  if (!outcome) co_return std::unexpected(task::TaskError::other("Failed to receive task result: " + outcome.error().text()));
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, task::Error>> ProcessTaskWorker::cancel_request(task::TaskRequestId id) {
  auto waiter = co_await register_waiter(id);
  if (!waiter) co_return std::expected<void, task::Error>{};  // the child is gone: nothing runs
  // Registered first, then checked: when the request's result arrives after this check, this
  // waiter is served with it; when it arrived before, the request has ended and the child is
  // left alone (it may be running another request by now).
  const auto place = shared_->place_cancel(id);
  if (place != Shared::CancelPlace::Child) {
    auto waiters = co_await shared_->result_waiters.lock();
    if (auto it = waiters->by_id.find(id); it != waiters->by_id.end()) {
      // Drops the senders whose receivers are gone: this cancellation's, at least.
      waiter->close();
      std::erase_if(it->second, [](const auto& sender) { return sender.is_closed(); });
      if (it->second.empty()) waiters->by_id.erase(it);
    }
    if (place == Shared::CancelPlace::NotRunning)
      log::debug(kProcessWorkerTarget, "Task {} is not running on {}: nothing to cancel", id, name_);
    co_return std::expected<void, task::Error>{};
  }
  task::TaskWorkerMainMessage message{task::CancelTaskMessage{id}};
  if (auto sent = co_await service::service_send_main(handle_, std::move(message)); !sent)
    co_return std::unexpected(task::Error::msg(sent.error().text()));
  async::Timer limit(clock_, kCancelAnswerLimit);
  auto event = co_await async::select(*waiter, limit);
  if (event.index() == 0) {
    auto& answer = std::get<0>(event);
    if (!answer) co_return std::unexpected(task::Error::msg("Failed to receive task result: " + answer.error().text()));
    co_return std::expected<void, task::Error>{};
  }
  log::warn(kProcessWorkerTarget, "{} did not answer the cancellation of task {} within 1 s: killing it", name_, id);
  shared_->killed_unanswered = true;
  handle_.force_termination_token().cancel();
  {
    auto alive = co_await shared_->alive.lock();
    *alive = false;
  }
  co_return std::expected<void, task::Error>{};
}

asio::awaitable<std::expected<std::shared_ptr<task::ScopedWorker>, task::Error>> ProcessTaskWorkerSpawner::create_worker(
    task::SharedTaskRequest request) {
  const TaskKindEntry* entry = find_task_kind_entry(request->kind);
  if (!entry) co_return std::unexpected(task::Error::msg("Task not found for kind: " + request->kind));
  if (!entry->runs_in_worker && entry->development) co_return std::unexpected(task::Error::msg("not yet implemented"));
  task::TaskTags affinity = request->args->tags();
  auto worker = co_await ProcessTaskWorker::start(manager_, std::move(affinity), updates_, options_, clock_);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  co_return std::shared_ptr<task::ScopedWorker>(std::move(*worker));
}

}  // namespace ostrel::app::tasks
