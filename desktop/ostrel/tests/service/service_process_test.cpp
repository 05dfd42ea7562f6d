// Real service children (this binary in its service role) behind the main process's handle:
// the task worker, its process worker in the task executor, source and output-device detection,
// the ends of a child in every phase, termination with and without a cooperating child, and a
// forged peer that tries to take a child's endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <variant>

#include "ostrel/async/select.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/task/executor/in_process_worker.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "service/services/context.hpp"
#include "pulse_server.hpp"
#include "support.hpp"
#include "xvfb.hpp"
#include "tasks/process_worker.hpp"

namespace ostrel::service::testing {
namespace {

using task::TaskResultMessage;
using task::TaskUpdateMessage;
using Worker = ServiceHandle<TaskWorkerKind>;

class TaskWorkerTest : public ServiceFixture {};

TEST_F(TaskWorkerTest, RequestsUpdatesResultsAndTheEndOnExit) {
  auto worker = spawn<TaskWorkerKind>();
  EXPECT_EQ(run(service_handle_status(worker)).kind, ServiceStatus::Kind::Starting);
  auto rx = run(take_service_receiver(worker));
  ASSERT_TRUE(rx);
  auto again = run(take_service_receiver(worker));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, handle_prefix("task_worker", pid_of(worker)) + "service receiver is not available");

  // Queued while the child starts: reaches it behind its arguments.
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{recover(7, "/done")})));
  int updates = 0;
  auto result = next_result(*this, *rx, &updates);
  EXPECT_EQ(result.request_id, 7u);
  ASSERT_TRUE(result.result);
  EXPECT_EQ(updates, 3);
  EXPECT_EQ(run(service_handle_status(worker)).kind, ServiceStatus::Kind::Ready);
  // The child's two threads of its own, by the names that diagnostics show.
  std::set<std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_of(worker)) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.insert(name);
  }
  EXPECT_TRUE(threads.contains("runtime")) << ::testing::PrintToString(threads);
  EXPECT_TRUE(threads.contains("ipc-client")) << ::testing::PrintToString(threads);

  run(service_terminate(worker, std::chrono::seconds(30)));
  EXPECT_EQ(run(service_wait_exited(worker)), ServiceStatus::exited(true, true));
  EXPECT_FALSE(run(rx->recv()));
  auto late = run(service_send_main(worker, TaskWorkerMainMessage{task::CancelTaskMessage{1}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, handle_prefix("task_worker", pid_of(worker)) + "service is already terminated");
  auto taken = run(take_service_receiver(worker));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, handle_prefix("task_worker", pid_of(worker)) + "service is already terminated");
}

TEST_F(TaskWorkerTest, AnyRunningTaskCanBeCancelledAndUnknownKindsAreAnswered) {
  auto worker = spawn<TaskWorkerKind>();
  auto rx = std::move(*run(take_service_receiver(worker)));
  // Two tasks run at once; the older one is cancelled first.
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{recover(1, "/slow")})));
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{recover(2, "/slow")})));
  // Both have started once each has sent its three updates.
  for (int seen = 0; seen < 6; ++seen) {
    auto message = run(rx.recv());
    ASSERT_TRUE(message && std::holds_alternative<TaskUpdateMessage>(*message));
  }
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{task::CancelTaskMessage{1}})));
  auto first = next_result(*this, rx);
  EXPECT_EQ(first.request_id, 1u);
  ASSERT_FALSE(first.result);
  EXPECT_TRUE(first.result.error().is_cancelled());
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{task::CancelTaskMessage{2}})));
  auto second = next_result(*this, rx);
  EXPECT_EQ(second.request_id, 2u);
  ASSERT_FALSE(second.result);
  EXPECT_TRUE(second.result.error().is_cancelled());

  // A kind the worker does not know is answered for that request; the worker goes on.
  auto unknown = request_of(3, "no_such_kind", task::make_task_args(tasks::ListFontsTaskArgs{}));
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{unknown})));
  auto refused = next_result(*this, rx);
  EXPECT_EQ(refused.request_id, 3u);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), task::TaskError::other("Failed to find task for kind: no_such_kind"));

  // A task that fails inside the worker is Crashed; the worker still serves.
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{disk_stats(4, "/throw")})));
  auto thrown = next_result(*this, rx);
  EXPECT_EQ(thrown.request_id, 4u);
  ASSERT_FALSE(thrown.result);
  EXPECT_EQ(thrown.result.error().kind, task::TaskError::Kind::Crashed);
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{disk_stats(5, "/fine")})));
  auto fine = next_result(*this, rx);
  EXPECT_EQ(fine.request_id, 5u);
  EXPECT_TRUE(fine.result);
  EXPECT_EQ(run(service_handle_status(worker)).kind, ServiceStatus::Kind::Ready);
}

// The nice value in a thread's stat line: its 19th field, counted after the command name in
// parentheses (which may hold blanks).
int nice_of_stat(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && rest >> field; ++i) {
  }
  return std::stoi(field);
}

// The nice value of every thread of process `pid`.
std::vector<int> thread_nice_values(uint32_t pid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    out.push_back(nice_of_stat(entry.path() / "stat"));
  }
  return out;
}

// The nice value of the thread of `pid` named `name`; none when it has no such thread.
std::optional<int> thread_nice_value(uint32_t pid, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return nice_of_stat(entry.path() / "stat");
  }
  return std::nullopt;
}

// Whether a process of this test's user may take the nice value `nice`, below its own: as root,
// or where the nice limit allows it (a limit of L allows down to 20 - L).
bool may_raise_priority(int nice = 0) {
  rlimit limit{};
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= rlim_t(20 - nice));
}

// Two running tasks: the second is cancelled while the first goes on, a kind the worker does not
// know is answered while the first still runs, and the process runs at the class of its most
// urgent running task (a background request does not slow a running normal one down).
TEST_F(TaskWorkerTest, TheSecondOfTwoTasksIsCancelledAndTheProcessFollowsItsMostUrgentTask) {
  auto worker = spawn<TaskWorkerKind>();
  auto rx = std::move(*run(take_service_receiver(worker)));
  auto with_priority = [](task::TaskRequestId id, task::TaskPriority p) {
    tasks::RecoverMediaTaskArgs args;
    args.path.text = "/slow";
    auto request = std::make_shared<task::TaskRequest>();
    request->id = id;
    request->kind = "recover_media";
    request->args = task::make_task_args(std::move(args));
    request->hash = "hash-" + std::to_string(id);
    request->priority = p;
    return task::SharedTaskRequest(std::move(request));
  };
  auto updates_of = [&](int count) {
    for (int seen = 0; seen < count; ++seen) {
      auto message = run(rx.recv());
      ASSERT_TRUE(message && std::holds_alternative<TaskUpdateMessage>(*message));
    }
  };
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{with_priority(1, task::TaskPriority::Normal)})));
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{with_priority(2, task::TaskPriority::Background)})));
  updates_of(6);
  for (int nice : thread_nice_values(pid_of(worker))) EXPECT_EQ(nice, 0);

  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{task::CancelTaskMessage{2}})));
  auto second = next_result(*this, rx);
  EXPECT_EQ(second.request_id, 2u);
  ASSERT_FALSE(second.result);
  EXPECT_TRUE(second.result.error().is_cancelled());

  auto unknown = request_of(3, "no_such_kind", task::make_task_args(tasks::ListFontsTaskArgs{}));
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{unknown})));
  auto refused = next_result(*this, rx);
  EXPECT_EQ(refused.request_id, 3u);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), task::TaskError::other("Failed to find task for kind: no_such_kind"));

  // The first task still runs: it answers only its own cancellation.
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{task::CancelTaskMessage{1}})));
  auto first = next_result(*this, rx);
  EXPECT_EQ(first.request_id, 1u);
  ASSERT_FALSE(first.result);
  EXPECT_TRUE(first.result.error().is_cancelled());

  // Alone, a background task runs at nice 10; a normal one arriving beside it raises the process
  // again (where the system lets an unprivileged process do so).
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{with_priority(4, task::TaskPriority::Background)})));
  updates_of(3);
  for (int nice : thread_nice_values(pid_of(worker))) EXPECT_EQ(nice, 10);
  ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{with_priority(5, task::TaskPriority::High)})));
  updates_of(3);
  if (may_raise_priority()) {
    for (int nice : thread_nice_values(pid_of(worker))) EXPECT_EQ(nice, 0);
  }
  for (task::TaskRequestId id : {4u, 5u}) {
    ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{task::CancelTaskMessage{id}})));
    EXPECT_EQ(next_result(*this, rx).request_id, id);
  }
  EXPECT_EQ(run(service_handle_status(worker)).kind, ServiceStatus::Kind::Ready);
}

TEST_F(TaskWorkerTest, ProcessWorkerRunsTasksAndACrashedWorkerIsReplaced) {
  // Room for every update of the test: nothing reads the channel until the end.
  async::Channel<app::tasks::TaskUpdateItem> updates(64);
  auto factory = std::make_shared<app::tasks::ProcessTaskWorkerSpawner>(*manager, updates.sender);
  auto created = run(factory->create_worker(recover(1, "/done")));
  ASSERT_TRUE(created);
  auto worker = *created;
  EXPECT_TRUE(worker->describe().starts_with("[Process ({"));
  auto outcome = run(worker->run(recover(1, "/done")));
  ASSERT_TRUE(outcome);
  // The three updates, each tagged with its request's id.
  for (int i = 0; i < 3; ++i) {
    auto item = updates.receiver.try_recv();
    ASSERT_TRUE(item) << "update " << i;
    EXPECT_EQ(item->first, 1u);
  }
  EXPECT_FALSE(updates.receiver.try_recv());
  EXPECT_TRUE(run(worker->is_healthy()));

  // The task ends the whole process: its request is Crashed and the worker is unhealthy.
  auto crashed = run(worker->run(disk_stats(2, "/crash")));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind, task::TaskError::Kind::Crashed);
  EXPECT_FALSE(run(worker->is_healthy()));
  auto* process = static_cast<app::tasks::ProcessTaskWorker*>(worker.get());
  EXPECT_EQ(run(service_wait_exited(process->handle())), ServiceStatus::exited(false, false));

  // Through the executor: the unhealthy worker is dropped and the next request gets a new one.
  auto filter = std::make_shared<task::KindRegistryFilter>([] {
    auto kinds = std::make_shared<task::TaskKindRegistry>();
    kinds->add<tasks::RecoverMediaTask>({});
    kinds->add<tasks::ReadDiskStatsTask>({});
    return kinds;
  }());
  auto executor = task::scoped_worker_new(runtime->executor(), factory, filter, task::scoped_worker_constraints_for(4));
  auto via_executor = run(executor->execute(disk_stats(3, "/crash")));
  ASSERT_FALSE(via_executor);
  EXPECT_EQ(via_executor.error().kind, task::TaskError::Kind::Crashed);
  auto next = run(executor->execute(disk_stats(4, "/fine")));
  EXPECT_TRUE(next) << "a fresh worker serves the next request";
}

// A worker's link to its child ends either way: the child killed under it is a crash, logged as
// one; the link ended from this side (the IPC manager stops, as it does when the program quits)
// with the child then exiting cleanly is its end, not a crash. The rows run in this order: the
// second stops the fixture's IPC manager.
TEST_F(TaskWorkerTest, AProcessWorkerIsLoggedCrashedOnlyWhenItsChildEndedBadly) {
  struct Row {
    const char* label;
    bool kill_child;
    log::Level level;
    const char* line;
    size_t crash_lines;
  };
  const Row rows[] = {
      {"the child killed", true, log::Level::Error, "Process task worker crashed, affinity", 1},
      {"the IPC manager stopped", false, log::Level::Info, "Process task worker ended, affinity", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture capture;
    async::Channel<app::tasks::TaskUpdateItem> updates(64);
    auto factory = std::make_shared<app::tasks::ProcessTaskWorkerSpawner>(*manager, updates.sender);
    auto created = run(factory->create_worker(recover(1, "/done")));
    ASSERT_TRUE(created);
    auto worker = *created;
    ASSERT_TRUE(run(worker->run(recover(1, "/done"))));
    auto* process = static_cast<app::tasks::ProcessTaskWorker*>(worker.get());
    if (row.kill_child) {
      ASSERT_EQ(::kill(pid_t(process->pid()), SIGKILL), 0);
    } else {
      stop.cancel();
    }
    EXPECT_TRUE(capture.wait_for(row.level, row.line)) << "no \"" << row.line << "\" line";
    EXPECT_EQ(run(service_wait_exited(process->handle())).crashed(), row.kill_child);
    EXPECT_FALSE(run(worker->is_healthy()));
    EXPECT_EQ(capture.count(log::Level::Error, "Process task worker crashed"), row.crash_lines);
  }
}

class ServiceEndTest : public ServiceFixture {};

// kill -9 in each phase: the handle records a crash, the owner's stream ends, and the main side
// goes on serving a new child.
TEST_F(ServiceEndTest, KilledInEachPhaseIsRecordedAndTheMainSideGoesOn) {
  for (const std::string phase : {"before_register", "before_ready", "task_running"}) {
    SCOPED_TRACE(phase);
    std::optional<std::string> fifo;
    if (phase != "task_running") fifo = stall_at(phase);
    auto worker = spawn<TaskWorkerKind>();
    auto rx = std::move(*run(take_service_receiver(worker)));
    pid_t pid = 0;
    if (fifo) {
      pid = wait_stalled(*fifo);
      ::unsetenv("OSTREL_TEST_STALL");
      std::filesystem::remove(*fifo);
      EXPECT_EQ(run(service_handle_status(worker)).kind, ServiceStatus::Kind::Starting);
    } else {
      ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{recover(9, "/hang")})));
      auto update = run(rx.recv());
      ASSERT_TRUE(update && std::holds_alternative<TaskUpdateMessage>(*update));
      pid = pid_t(pid_of(worker));
    }
    EXPECT_EQ(uint32_t(pid), pid_of(worker));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    while (run(rx.recv())) {
    }
    EXPECT_EQ(run(service_wait_exited(worker)), ServiceStatus::exited(false, false));
  }
  auto fresh = spawn<TaskWorkerKind>();
  auto rx = std::move(*run(take_service_receiver(fresh)));
  ASSERT_TRUE(run(service_send_main(fresh, TaskWorkerMainMessage{disk_stats(1, "/fine")})));
  EXPECT_TRUE(next_result(*this, rx).result);
}

TEST_F(ServiceEndTest, ForgedPeerCannotTakeTheChildsEndpoint) {
  log::Capture logs;
  const auto fifo = stall_at("before_register");
  auto worker = spawn<TaskWorkerKind>();
  const pid_t child = wait_stalled(fifo);
  ::unsetenv("OSTREL_TEST_STALL");
  // This process is not the child spawned for the endpoint.
  const ipc::IpcAddress address{manager->address, worker.endpoint().id};
  auto forger = ipc::ipc_client_create(address, std::nullopt);
  ASSERT_TRUE(forger);
  ASSERT_TRUE(ipc::ipc_client_blocking_send(**forger, ipc::IpcServiceEnvelope::register_endpoint(address.port)));
  EXPECT_TRUE(logs.wait_for(log::Level::Error, "Refused a peer for IPC channel " + std::to_string(address.port)));
  // The forger got nothing: its connection is closed without the child's arguments.
  EXPECT_FALSE((*forger)->incoming->blocking_recv());
  ::kill(child, SIGKILL);
  EXPECT_EQ(run(service_wait_exited(worker)), ServiceStatus::exited(false, false));
}

TEST_F(ServiceEndTest, TerminationKillsAChildThatIgnoresExit) {
  log::Capture logs;
  ::setenv("OSTREL_TEST_SOURCES", "block", 1);
  {
    // Time-out 0: Exit is queued, then the kill is requested at once.
    auto detect = spawn<SourceDetectKind>();
    run(service_terminate(detect, std::chrono::seconds(0)));
    EXPECT_EQ(run(service_wait_exited(detect)), ServiceStatus::exited(false, true));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "force termination requested"));
    EXPECT_TRUE(logs.contains(log::Level::Error, "service exited with status: signal: 9"));
  }
  logs.clear();
  // Dropped: Exit, then the kill after at most 3 s.
  { auto dropped = spawn<SourceDetectKind>(); }
  EXPECT_TRUE(logs.wait_for(log::Level::Error, "service didn't terminate in time, killing it forcefully"));
  EXPECT_TRUE(logs.wait_for(log::Level::Error, "service exited with status: signal: 9"));
}

// Waits until the handle records the child's end; the limit only keeps a broken handle from
// hanging the test.
template <class K>
asio::awaitable<std::optional<ServiceStatus>> exited_within(const ServiceHandle<K>& handle, std::chrono::seconds limit) {
  async::CancellationToken exited;
  {
    auto guard = co_await handle.state()->lock();
    exited = guard->exited;
  }
  async::Timer guard_timer(async::Clock::steady(), limit);
  auto event = co_await async::select(exited, guard_timer);
  if (event.index() == 1) co_return std::nullopt;
  co_return co_await service_handle_status(handle);
}

// A child that stopped reading (it registered, then reads nothing) or never connected: the
// endpoint's queue is full, so Exit cannot even be queued. The time limit counts from the
// request, and at the limit the child is killed.
TEST_F(ServiceEndTest, TerminationEndsAChildThatDoesNotRead) {
  for (const std::string row : {"stopped reading", "never connected"}) {
    SCOPED_TRACE(row);
    log::Capture logs;
    std::optional<std::string> fifo;
    if (row == "never connected") {
      fifo = stall_at("before_register");
    } else {
      ::setenv("OSTREL_TEST_PEER", "deaf", 1);
    }
    auto worker = spawn<TaskWorkerKind>();
    const pid_t pid = pid_t(pid_of(worker));
    if (fifo) {
      EXPECT_EQ(wait_stalled(*fifo), pid);
      ::unsetenv("OSTREL_TEST_STALL");
    } else {
      EXPECT_EQ(run(service_wait_ready(worker)).kind, ServiceStatus::Kind::Ready);
      ::unsetenv("OSTREL_TEST_PEER");
    }
    // Frames larger than the socket's buffer, until the endpoint's queue holds no more.
    const json::Value big(std::string(256 * 1024, 'x'));
    for (;;) {
      auto queued = worker.endpoint().sender.try_send(ipc::IpcMainEnvelope::payload(big));
      if (!queued) {
        ASSERT_TRUE(queued.error().is_full());
        break;
      }
    }
    ASSERT_TRUE(run(service_send_main(worker, TaskWorkerMainMessage{disk_stats(1, "/fine")})));
    auto terminating = async::spawn(runtime->executor(), service_terminate(worker, std::chrono::seconds(1)));
    auto status = run(exited_within(worker, std::chrono::seconds(60)));
    ASSERT_TRUE(status) << "the child was not ended";
    EXPECT_TRUE(run(terminating.join()).has_value());
    EXPECT_TRUE(logs.contains(log::Level::Error, "service didn't terminate in time, killing it forcefully"));
    EXPECT_EQ(*status, ServiceStatus::exited(false, true));
    EXPECT_TRUE(logs.contains(log::Level::Error, "service exited with status: signal: 9"));
    // Reaped: the process is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// The capture child's runtime thread, which runs its capture loops, takes a priority two steps
// above the process's own where the system allows it; the other kinds leave theirs as it is.
// Each child is read while it stalls in its start, and then killed.
TEST_F(ServiceEndTest, OnlyTheCaptureChildRaisesItsRuntimeThreadsPriority) {
  const auto runtime_thread_step = [&]<class K>() {
    const auto fifo = stall_at("before_ready");
    auto service = spawn<K>();
    auto rx = std::move(*run(take_service_receiver(service)));
    const pid_t pid = wait_stalled(fifo);
    ::unsetenv("OSTREL_TEST_STALL");
    std::filesystem::remove(fifo);
    const auto runtime_thread = thread_nice_value(uint32_t(pid), "runtime");
    EXPECT_TRUE(runtime_thread);
    const int step = runtime_thread.value_or(1) - nice_of_stat("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    while (run(rx.recv())) {
    }
    run(service_wait_exited(service));
    return step;
  };
  // Two steps below this process's own nice value (which the children inherit).
  const bool may_raise = may_raise_priority(::getpriority(PRIO_PROCESS, 0) - 2);
  EXPECT_EQ(runtime_thread_step.template operator()<LocalCaptureKind>(), may_raise ? -2 : 0);
  EXPECT_EQ(runtime_thread_step.template operator()<TaskWorkerKind>(), 0);
}

// StopRecording and then at once Exit, while the child has not connected yet, so that the
// messages wait in the queues: the child sees them in the order they were sent, and the final
// media update it sends for the take, and what it sends after Exit, reach the owner before the
// stream ends.
TEST_F(ServiceEndTest, ExitKeepsItsPlaceBehindTheMessagesSentBeforeIt) {
  const auto fifo = stall_at("hold");
  ::setenv("OSTREL_TEST_PEER", "ordered", 1);
  auto capture = spawn<LocalCaptureKind>();
  const pid_t pid = wait_stalled(fifo);
  ::unsetenv("OSTREL_TEST_STALL");
  ::unsetenv("OSTREL_TEST_PEER");
  auto rx = std::move(*run(take_service_receiver(capture)));
  // More than the endpoint's queue holds: the rest waits behind it.
  constexpr int kPauses = 40;
  for (int i = 0; i < kPauses; ++i) {
    ASSERT_TRUE(run(service_send_main(capture, LocalCaptureMainMessage{LocalCaptureMainMessage::PauseRecording{}})));
  }
  ASSERT_TRUE(run(service_send_main(capture, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}})));
  auto terminating = async::spawn(runtime->executor(), service_terminate(capture, std::chrono::seconds(30)));
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  std::vector<LocalCaptureServiceMessage> received;
  while (auto message = run(rx.recv())) received.push_back(std::move(*message));
  EXPECT_TRUE(run(terminating.join()).has_value());
  ASSERT_EQ(received.size(), 2u);
  const auto* media = received[0].get_if<LocalCaptureServiceMessage::MediaUpdates>();
  ASSERT_TRUE(media);
  ASSERT_EQ(media->updates.size(), 1u);
  EXPECT_EQ(media->updates[0].media_id, "m1");
  const auto* seen = received[1].get_if<LocalCaptureServiceMessage::SourceReady>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->source, "stop-before-exit pauses=" + std::to_string(kPauses));
  EXPECT_EQ(run(service_wait_exited(capture)), ServiceStatus::exited(true, true));
}

// The child forks a process that keeps the child's connection open, and exits. The handle
// follows the child's process: its status turns Exited, and the owner's stream ends after the
// child's last message, while the fork still holds the connection.
TEST_F(ServiceEndTest, AForkHoldingTheConnectionDoesNotKeepAnEndedChildReady) {
  const std::string fifo = dir + "/holder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("OSTREL_TEST_PEER", "forking", 1);
  ::setenv("OSTREL_TEST_STALL_FIFO", fifo.c_str(), 1);
  auto capture = spawn<LocalCaptureKind>();
  ::unsetenv("OSTREL_TEST_PEER");
  auto rx = std::move(*run(take_service_receiver(capture)));
  const pid_t holder = wait_stalled(fifo);
  ASSERT_GT(holder, 0);
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill_holder{holder};
  EXPECT_EQ(run(service_wait_exited(capture)), ServiceStatus::exited(true, false));
  std::vector<LocalCaptureServiceMessage> received;
  while (auto message = run(rx.recv())) received.push_back(std::move(*message));
  ASSERT_EQ(received.size(), 1u);
  const auto* words = received[0].get_if<LocalCaptureServiceMessage::SourceReady>();
  ASSERT_TRUE(words);
  EXPECT_EQ(words->source, "last words");
  // The fork still runs and holds its end of the connection until here.
  EXPECT_EQ(::kill(holder, 0), 0);
}

TEST_F(ServiceEndTest, ASpawnThatCannotStartLeavesNothingBehind) {
  SpawnOptions options;
  options.executable = dir + "/missing-program";
  auto failed = run(spawn_service_process<TaskWorkerKind>({}, *manager, false, options));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("No such file or directory"), std::string::npos) << failed.error().text();
  // The next spawn gets a new endpoint and works.
  auto worker = spawn<TaskWorkerKind>();
  EXPECT_EQ(run(service_wait_ready(worker)).kind, ServiceStatus::Kind::Ready);
}

// A child whose parent is not the process that started it (the parent died, or the variable is
// stale) ends at once instead of serving a stranger.
TEST_F(ServiceEndTest, AChildOfAnotherParentEndsAtOnce) {
  ::setenv(kParentPidVariable, "1", 1);
  auto channel = run(ipc::ipc_manager_register_endpoint(*manager, true));
  ASSERT_TRUE(channel);
  const auto address = ipc::ipc_address_to_string({manager->address, channel->id});
  // Started with posix_spawn directly, so the variable keeps the wrong pid.
  std::vector<std::string> args{*current_executable()};
  for (auto& a : service_command_line("task_worker", address, false)) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ::unsetenv(kParentPidVariable);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
}

TEST_F(ServiceEndTest, AChildThatFailsExitsWithCodeOne) {
  ::setenv("OSTREL_TEST_OUTPUTS", "fail", 1);
  auto detect = spawn<AudioOutputDetectKind>();
  EXPECT_EQ(run(service_wait_exited(detect)), ServiceStatus::exited(false, false));
}

class DetectServiceTest : public ServiceFixture {};

TEST_F(DetectServiceTest, SourceDetectionResynchronisesALaggingSubscription) {
  ::setenv("OSTREL_TEST_SOURCES", "flood", 1);
  auto detect = spawn<SourceDetectKind>();
  auto rx = std::move(*run(take_service_receiver(detect)));
  std::vector<std::string> firsts;
  // The current list at start, the current list again after the lag, then the 32 lists the
  // broadcast still held.
  for (int i = 0; i < 2 + int(kSourceBroadcastCapacity); ++i) {
    auto message = run(rx.recv());
    ASSERT_TRUE(message);
    const auto& list = message->get_if<SourceDetectServiceMessage::SourcesUpdated>()->value;
    ASSERT_EQ(list.size(), 1u);
    firsts.push_back(list[0].id);
  }
  EXPECT_EQ(firsts[0], "current");
  EXPECT_EQ(firsts[1], "current");
  EXPECT_EQ(firsts[2], "list-8");
  EXPECT_EQ(firsts.back(), "list-39");
  EXPECT_EQ(run(service_handle_status(detect)).kind, ServiceStatus::Kind::Ready);
  run(service_terminate(detect, std::chrono::seconds(30)));
  EXPECT_EQ(run(service_wait_exited(detect)), ServiceStatus::exited(true, true));
}

TEST_F(DetectServiceTest, OutputDevicesAreSentWhenTheyChange) {
  // Start, the immediate tick (unchanged), the rescan (order changed).
  ::setenv("OSTREL_TEST_OUTPUTS", "a,b;a,b;b,a", 1);
  auto detect = spawn<AudioOutputDetectKind>();
  auto rx = std::move(*run(take_service_receiver(detect)));
  auto first = run(rx.recv());
  ASSERT_TRUE(first);
  const auto& listed = first->get_if<AudioOutputDetectServiceMessage::OutputDevicesUpdated>()->value;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "a");
  ASSERT_TRUE(run(service_send_main(detect, AudioOutputDetectMainMessage::RequestRescan)));
  auto second = run(rx.recv());
  ASSERT_TRUE(second);
  const auto& swapped = second->get_if<AudioOutputDetectServiceMessage::OutputDevicesUpdated>()->value;
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0].id, "b");
  run(service_terminate(detect, std::chrono::seconds(30)));
  EXPECT_EQ(run(service_wait_exited(detect)), ServiceStatus::exited(true, true));
}

// The executable's own listings in a real child: the null audio host, and the capture back
// ends on a private display and sound server.
TEST_F(DetectServiceTest, TheExecutablesListingsReachTheMainSide) {
  ::setenv("OSTREL_TEST_OUTPUTS", "host", 1);
  ::setenv("OSTREL_AUDIO_HOST", "null", 1);
  auto outputs = spawn<AudioOutputDetectKind>();
  auto outputs_rx = std::move(*run(take_service_receiver(outputs)));
  auto devices = run(outputs_rx.recv());
  ::unsetenv("OSTREL_AUDIO_HOST");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->get_if<AudioOutputDetectServiceMessage::OutputDevicesUpdated>()->value,
            (std::vector<AudioOutputDevice>{{"Null Output", "Null Output", true}}));
  run(service_terminate(outputs, std::chrono::seconds(30)));
  EXPECT_EQ(run(service_wait_exited(outputs)), ServiceStatus::exited(true, true));

  OSTREL_AUDIO_START_PULSE(pulse);
  OSTREL_START_XVFB(xvfb);
  ::setenv("OSTREL_TEST_SOURCES", "host", 1);
  auto sources = spawn<SourceDetectKind>();
  auto sources_rx = std::move(*run(take_service_receiver(sources)));
  auto first = run(sources_rx.recv());
  ASSERT_TRUE(first);
  const auto& listed = first->get_if<SourceDetectServiceMessage::SourcesUpdated>()->value;
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back().id, "global://");
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const SourceMetadata& s) {
    return s.kind == SourceKind{SourceKind::Screen{false}} && s.status == SourceStatus::Connected;
  }));
  run(service_terminate(sources, std::chrono::seconds(30)));
  EXPECT_EQ(run(service_wait_exited(sources)), ServiceStatus::exited(true, true));
}

// The first envelopes a child sees, sent by hand: what it answers, what it logs and how it ends.
struct FirstEnvelopeCase {
  std::string kind;
  std::optional<std::string> args;  // JSON text of Args; none: the first envelope is Exit
  bool ready;
  std::string logged = {};  // a text the child writes to its standard error (empty: not looked at)
};

// While alive, standard error (fd 2) goes to a file of its own, so that a child started in the
// meantime inherits it; restored when destroyed.
class StderrToFile {
 public:
  StderrToFile() {
    fd_ = ::mkstemp(path_.data());
    saved_ = ::dup(2);
    if (fd_ >= 0 && saved_ >= 0) ::dup2(fd_, 2);
  }
  ~StderrToFile() {
    restore();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_ = "/tmp/ostrel-child-stderr-XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};

class ServiceMainTest : public ServiceFixture, public ::testing::WithParamInterface<FirstEnvelopeCase> {};

TEST_P(ServiceMainTest, RegisterArgumentsKindAndReady) {
  const auto& c = GetParam();
  auto channel = run(ipc::ipc_manager_register_endpoint(*manager, true));
  ASSERT_TRUE(channel);
  const auto address = ipc::ipc_address_to_string({manager->address, channel->id});
  StderrToFile child_stderr;
  ASSERT_TRUE(child_stderr.ok());
  auto child = ChildProcess::spawn(*current_executable(), service_command_line(c.kind, address, false));
  child_stderr.restore();
  ASSERT_TRUE(child);
  channel->peer->set((*child)->pid());
  auto first = c.args ? ipc::IpcMainEnvelope::args(*json::from_text<json::Value>(*c.args)) : ipc::IpcMainEnvelope::exit();
  ASSERT_TRUE(run(ipc::ipc_channel_send(*channel, std::move(first))));
  // The manager takes the child's Register (it binds the connection to the endpoint): the first
  // envelope the owner can see is Ready.
  auto next = run(channel->incoming.recv());
  EXPECT_EQ(next && next->kind == ipc::IpcServiceEnvelope::Kind::Ready, c.ready);
  if (c.ready) {
    ASSERT_TRUE(run(ipc::ipc_channel_send(*channel, ipc::IpcMainEnvelope::exit())));
  }
  auto status = run((*child)->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, c.ready ? 0 : 1);
  if (!c.logged.empty()) {
    const std::string text = child_stderr.text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceMainTest,
    ::testing::Values(FirstEnvelopeCase{"task_worker", std::nullopt, false},
                      FirstEnvelopeCase{"Player", std::string("{}"), false, "Unknown service: Player"},
                      FirstEnvelopeCase{"playback", std::string("{}"), false},
                      FirstEnvelopeCase{"task_worker", std::string("null"), false},
                      FirstEnvelopeCase{"task_worker", std::string("[1]"), false},
                      FirstEnvelopeCase{"source_detect", std::string("\"s\""), false},
                      FirstEnvelopeCase{"task_worker", std::string("{\"anything\":1}"), true},
                      FirstEnvelopeCase{"audio_output_detect", std::string("[]"), true}));

}  // namespace
}  // namespace ostrel::service::testing
