// A real child process as a worker: a small worker program started with posix_spawn, talking
// one JSON message per line over two pipes. Requests, progress updates and results make the
// whole trip through the manager and the scoped worker executor; a cancellation reaches the
// child; a child that dies answers its request with Crashed.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/task/executor/in_process_worker.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/task/worker_protocol.hpp"
#include "support.hpp"

// Runs a worker program as a child process and talks to it over its standard input and output. A
// request goes from the manager through the scoped executor to a worker, is written as one line,
// and its coroutine then waits on a oneshot. A reader thread per worker takes the child's lines,
// keeps the updates and answers the waiting oneshot by request id; when the child's output ends,
// it answers what is left with Crashed. Tests run the io_context on their own thread, so state
// used by both threads lies behind a mutex or is atomic.
extern char** environ;

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;
namespace async = ostrel::async;
namespace json = ostrel::json;

// There are two locks: write_mutex_ keeps each line whole in the pipe, mutex_ guards the
// bookkeeping shared with the reader thread. Where both are needed, write_mutex_ is taken first,
// and send must not be called with mutex_ held, because a cancel takes it inside.
class PipeWorker final : public ScopedWorker {
 public:
  // `notify` runs the handlers of the test's io_context: each message of the child posts one
  // there, so a test that drives it wakes to look at the worker's state.
  static std::expected<std::shared_ptr<PipeWorker>, Error> start(const std::string& program, TaskTags scope,
                                                                 asio::any_io_executor notify) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps these ends out of other children. If a later worker inherited the write
    // end, closing it in the destructor would not end this child's input, and the wait there would
    // hang.
    if (pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(Error::msg("pipe failed"));
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]), close(to_child[1]);
      return std::unexpected(Error::msg("pipe failed"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 does not carry close-on-exec, so of the two pipes the child keeps
    // just its standard input and output.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. As long as the parent held the write end of from_child,
    // the reader would never see the end of the output.
    close(to_child[0]);
    close(from_child[1]);
    // posix_spawn returns the error number itself, so the text is made from that value and not
    // from errno.
    if (spawned != 0) {
      close(to_child[1]), close(from_child[0]);
      return std::unexpected(Error::msg("Failed to start task worker: " + std::string(strerror(spawned))));
    }
    return std::shared_ptr<PipeWorker>(
        new PipeWorker(pid, to_child[1], from_child[0], std::move(scope), std::move(notify)));
  }

  // The order matters: end of input first, then the wait for the child, and the join last, since
  // the reader leaves its loop when the child's output closes. The join also has to come before
  // the members are destroyed, as the thread uses them.
  ~PipeWorker() override {
    close(to_child_);  // the child sees the end of its input and leaves
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
  }

  std::string describe() const override {
    std::map<std::string, std::string> sorted(scope_.begin(), scope_.end());
    std::string tags;
    for (const auto& [k, v] : sorted) tags += (tags.empty() ? "" : ", ") + ("\"" + k + "\": \"" + v + "\"");
    return "[Process ({" + tags + "})]";
  }
  // Equality, not a subset test: a request with one tag more or with another value does not match.
  bool scope_matches(const TaskRequest& request) const override { return request.args->tags() == scope_; }
  asio::awaitable<bool> is_busy() override {
    std::lock_guard lock(mutex_);
    co_return !running_.empty();
  }
  asio::awaitable<bool> is_healthy() override { co_return healthy_.load(); }
  asio::awaitable<std::vector<SharedTaskRequest>> running_requests() override {
    std::lock_guard lock(mutex_);
    co_return running_;
  }
  asio::awaitable<async::TimePoint> last_active() override {
    std::lock_guard lock(mutex_);
    co_return last_active_;
  }

  asio::awaitable<TaskOutcome> run(SharedTaskRequest request) override {
    auto [tx, rx] = async::Oneshot<TaskOutcome>();
    {
      std::lock_guard lock(mutex_);
      // Registered before the line is sent, because the answer may arrive on the reader thread
      // before send has returned.
      pending_.emplace(request->id, std::move(tx));
      running_.push_back(request);
    }
    if (!send(TaskWorkerMainMessage{request})) {
      std::lock_guard lock(mutex_);
      // The reader may have answered and removed the entry meanwhile; extract then gives an empty
      // node and the request is not answered twice.
      if (auto node = pending_.extract(request->id)) (void)node.mapped().send(std::unexpected(TaskError::crashed()));
    }
    auto out = co_await rx.recv();
    {
      std::lock_guard lock(mutex_);
      // The request counts as running until its coroutine gets here, not just until the reader has
      // seen the result.
      std::erase(running_, request);
      last_active_ = std::chrono::steady_clock::now();
    }
    if (!out) co_return std::unexpected(TaskError::crashed());
    co_return std::move(*out);
  }

  // Success means that the line was written. The request itself ends only when the child answers
  // it or its output ends.
  asio::awaitable<std::expected<void, Error>> cancel_request(TaskRequestId id) override {
    if (!send(TaskWorkerMainMessage{CancelTaskMessage{id}}))
      co_return std::unexpected(Error::msg("Failed to write to task worker"));
    co_return std::expected<void, Error>{};
  }

  std::vector<SharedTaskUpdate> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::vector<TaskRequestId> cancels_sent() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  PipeWorker(pid_t pid, int to_child, int from_child, TaskTags scope, asio::any_io_executor notify)
      : pid_(pid),
        to_child_(to_child),
        scope_(std::move(scope)),
        notify_(std::move(notify)),
        last_active_(std::chrono::steady_clock::now()) {
    // Started in the body, when all members exist: mutex_, pending_ and others are declared after
    // reader_ and would not be ready yet in the initialiser list.
    reader_ = std::thread([this, from_child] { read_loop(from_child); });
  }

  bool send(const TaskWorkerMainMessage& message) {
    auto tree = task_worker_main_message_to_tree(message);
    if (!tree) return false;
    const std::string line = json::print(*tree) + "\n";
    std::lock_guard lock(write_mutex_);
    if (const auto* cancel = std::get_if<CancelTaskMessage>(&message)) {
      std::lock_guard state(mutex_);
      cancels_.push_back(cancel->id);
    }
    size_t written = 0;
    // A pipe may take only part of the line, so the rest is sent from where it stopped: if 60 of
    // 100 bytes went through, the next write starts at byte 60 with 40 to go.
    while (written < line.size()) {
      const ssize_t n = write(to_child_, line.data() + written, line.size() - written);
      if (n <= 0) {
        healthy_ = false;
        return false;
      }
      written += size_t(n);
    }
    return true;
  }

  void read_loop(int fd) {
    FILE* in = fdopen(fd, "r");
    char* buffer = nullptr;
    size_t capacity = 0;
    while (getline(&buffer, &capacity, in) > 0) {
      auto tree = json::from_text<json::Value>(buffer);
      if (!tree) continue;
      auto message = task_worker_service_message_from_tree(std::move(*tree));
      if (!message) continue;
      {
        std::lock_guard lock(mutex_);
        if (auto* update = std::get_if<TaskUpdateMessage>(&*message)) {
          updates_.push_back(update->update);
        } else {
          auto& result = std::get<TaskResultMessage>(*message);
          // Extracting moves the sender out of the map, so each request is answered at most once;
          // a result for an id that nobody waits for is dropped.
          if (auto node = pending_.extract(result.request_id)) (void)node.mapped().send(std::move(result.result));
        }
      }
      // An empty handler is enough: running it makes run_one_for return in a driving test, which
      // then checks its condition again. It is posted after mutex_ is released.
      asio::post(notify_, [] {});
    }
    free(buffer);
    fclose(in);
    // The process is gone: whatever it was running has crashed.
    healthy_ = false;
    // healthy_ is already false when the waiting requests are answered, so a test that wakes on a
    // Crashed answer finds the worker unhealthy.
    std::lock_guard lock(mutex_);
    for (auto& [id, sender] : pending_) (void)sender.send(std::unexpected(TaskError::crashed()));
    pending_.clear();
  }

  pid_t pid_;
  int to_child_;
  TaskTags scope_;
  asio::any_io_executor notify_;
  std::thread reader_;
  std::atomic<bool> healthy_{true};
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::map<TaskRequestId, async::OneshotSender<TaskOutcome>> pending_;
  std::vector<SharedTaskRequest> running_;
  std::vector<SharedTaskUpdate> updates_;
  std::vector<TaskRequestId> cancels_;
  async::TimePoint last_active_;
};

class PipeWorkerFactory final : public ScopedWorkerFactory {
 public:
  explicit PipeWorkerFactory(asio::any_io_executor notify) : notify_(std::move(notify)) {}

  asio::awaitable<std::expected<std::shared_ptr<ScopedWorker>, Error>> create_worker(SharedTaskRequest request) override {
    auto worker = PipeWorker::start(OSTREL_TASK_WORKER, request->args->tags(), notify_);
    if (!worker) co_return std::unexpected(std::move(worker.error()));
    // Held weakly, so this list does not keep a worker and its child alive once their owners have
    // let go.
    created.push_back(*worker);
    co_return std::shared_ptr<ScopedWorker>(*worker);
  }
  std::vector<std::weak_ptr<PipeWorker>> created;

 private:
  asio::any_io_executor notify_;
};

class KnownKinds final : public TaskRequestFilter {
 public:
  bool accepts(const TaskRequest& r) const override {
    return r.kind == "list_fonts" || r.kind == "recover_media" || r.kind == "read_disk_stats";
  }
};

class ProcessWorkerTest : public ::testing::Test {
 protected:
  // Without this, a write to a child that has died would end the whole test process with SIGPIPE.
  // Ignored, it makes write fail, which send turns into an unhealthy worker.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    manager = {};
    executor.reset();
    io.poll();
  }

  // Runs the io_context, handler by handler, until `done()` holds: each answer of a child wakes
  // it. The limit only turns a hang into a failure; nothing waits for it to pass.
  template <class Done>
  bool drive(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      // run_one_for gives 0 both when the time runs out and when no work is left; stopped() tells
      // the two apart. After a timeout the loop goes round once more and fails on the deadline.
      if (io.run_one_for(left) == 0 && io.stopped()) return done();  // nothing left that could wake it
    }
    return true;
  }

  template <class K>
  std::shared_ptr<ostrel::task::testing::Outcome<std::expected<std::shared_ptr<const typename K::Result>, Error>>>
  submit(typename K::Args args) {
    auto request = ostrel::task::testing::run_to_end(
        io, task_manager_create_request<K>(manager, std::move(args), TaskPriority::Normal));
    last_id = (*request)->id;
    return ostrel::task::testing::start(io, task_manager_run<K>(manager, *request));
  }

  asio::io_context io;
  std::shared_ptr<PipeWorkerFactory> factory = std::make_shared<PipeWorkerFactory>(io.get_executor());
  std::shared_ptr<ScopedWorkerExecutor> executor =
      scoped_worker_new(io.get_executor(), factory, std::make_shared<KnownKinds>(), scoped_worker_constraints_for(4));
  TaskManager manager = task_manager_new(nullptr, {executor});
  TaskRequestId last_id = 0;
};

TEST_F(ProcessWorkerTest, ResultsAndUpdatesComeBackFromTheChild) {
  auto fonts = submit<ListFontsTask>({});
  ASSERT_TRUE(drive([&] { return fonts->done; }));
  ASSERT_TRUE(*fonts->value) << fonts->value->error().message;
  EXPECT_EQ((**fonts->value)->fonts, (std::vector<std::string>{"Mono", "Sans"}));
  EXPECT_EQ(factory->created.at(0).lock()->describe(), "[Process ({\"list_fonts\": \"true\"})]");

  auto recovered = submit<RecoverMediaTask>({"p1", {"/m/a.mp4"}});
  ASSERT_TRUE(drive([&] { return recovered->done; }));
  ASSERT_TRUE(*recovered->value) << recovered->value->error().message;
  EXPECT_EQ((**recovered->value)->duration, 4.5);
  // The tags of the recovery differ from those of the font list, so it does not match the first
  // worker and the factory made a second one.
  auto worker = factory->created.at(1).lock();
  ASSERT_NE(worker, nullptr);
  std::vector<float> progress;
  for (const auto& update : worker->updates()) progress.push_back(task_update_into<RecoverMediaTask>(update)->progress);
  EXPECT_EQ(progress, (std::vector<float>{0.25f, 0.5f, 0.75f}));
}

TEST_F(ProcessWorkerTest, CancellingARunningRequestReachesTheChild) {
  auto slow = submit<RecoverMediaTask>({"p1", {"/slow"}});
  const TaskRequestId id = last_id;
  // Three updates prove that the child is at work on the request, so the cancel meets a running
  // task and not one still waiting to be sent.
  ASSERT_TRUE(drive([&] {
    auto w = factory->created.empty() ? nullptr : factory->created[0].lock();
    return w && w->updates().size() == 3;
  }));
  auto cancelled = ostrel::task::testing::start(io, task_manager_cancel(manager, id));
  ASSERT_TRUE(drive([&] { return slow->done; }));
  EXPECT_TRUE(cancelled->done);
  EXPECT_EQ(factory->created[0].lock()->cancels_sent(), std::vector<TaskRequestId>{id});
  ASSERT_FALSE(*slow->value);
  EXPECT_TRUE(slow->value->error().is_cancelled());
}

TEST_F(ProcessWorkerTest, AChildThatDiesAnswersCrashed) {
  ReadDiskStatsTaskArgs args;
  args.paths.push_back({"/crash"});
  auto crash = submit<ReadDiskStatsTask>(args);
  ASSERT_TRUE(drive([&] { return crash->done; }));
  ASSERT_FALSE(*crash->value);
  EXPECT_EQ(crash->value->error().task_error, TaskError::crashed());
  EXPECT_EQ(crash->value->error().message, "crashed");
  auto worker = factory->created.at(0).lock();
  // The dead worker may have been dropped already, in which case the weak pointer is empty and
  // there is nothing left to ask.
  if (worker) {
    EXPECT_FALSE(ostrel::task::testing::run_to_end(io, worker->is_healthy()));
  }
}

}  // namespace
