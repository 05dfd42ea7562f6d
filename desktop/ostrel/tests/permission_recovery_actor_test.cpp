// The permission and recovery actors with a scripted task runner in place of the task actor's
// (it answers each task request from a script, and may hold one until the test lets it go), a
// virtual clock for the permission checks' period, and a real store for the media recovered.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <functional>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "process/main/runtime/actors/permission/permission_actor.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"

namespace ostrel::app::actors {
namespace {

namespace cmd = store::cmd;
using ::ostrel::task::Error;
using ::ostrel::task::SharedTaskResult;
using ::ostrel::task::TaskPriority;
using Level = ::ostrel::log::Level;
using store::PermissionStatus;

// One task request as the runner saw it.
struct SeenRun {
  std::string kind;
  TaskPriority priority;
  bool poisonous;
  std::string args;  // the arguments' JSON
};

// Answers each request with `answer`; a request whose answer is not ready waits for `release`.
class ScriptedRunner final : public TaskRunner {
 public:
  using Answer = std::function<std::expected<SharedTaskResult, Error>(const SeenRun&)>;
  explicit ScriptedRunner(Answer answer) : answer_(std::move(answer)) {}

  std::vector<SeenRun> runs;
  // While held, every run waits until the gate is opened.
  bool held = false;
  async::CancellationToken gate;

  asio::awaitable<std::expected<SharedTaskResult, Error>> run(TaskRunRequest request) override {
    std::string text;
    json::TextWriter writer(text);
    (void)request.args->serialize(writer);
    SeenRun seen{std::string(request.kind), request.priority, request.poisonous, text};
    runs.push_back(seen);
    if (held) co_await gate.cancelled();
    co_return answer_(seen);
  }

 private:
  Answer answer_;
};

// ---- permissions ----------------------------------------------------------------------------

::ostrel::tasks::CheckPermissionsTaskResult permissions(PermissionStatus camera) {
  return ::ostrel::tasks::CheckPermissionsTaskResult{camera, PermissionStatus::Granted, PermissionStatus::Denied,
                                           PermissionStatus::Denied, PermissionStatus::Granted};
}

class PermissionActorTest : public ::testing::Test {
 protected:
  void start() {
    handle = permission::spawn_permission_actor(permission::PermissionActorStart{
        io.get_executor(), runner, commands.sender, {}, store, clock, stop});
    async::run_ready(io);
  }
  ~PermissionActorTest() override {
    handle = permission::PermissionActorHandle{};
    runner->gate.cancel();
    async::advance_and_run(io, clock, std::chrono::seconds(20));
  }
  std::vector<store::GenericCommand> sent() {
    std::vector<store::GenericCommand> out;
    while (auto c = commands.receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  asio::io_context io;
  async::VirtualClock clock;
  async::CancellationToken stop;
  store::StoreManagerHandle store = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{64};
  std::deque<std::expected<::ostrel::tasks::CheckPermissionsTaskResult, Error>> answers;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>([this](const SeenRun& run) {
    if (run.kind == "request_permissions") {
      return std::expected<SharedTaskResult, Error>(::ostrel::task::make_task_result(::ostrel::tasks::RequestPermissionsTaskResult{false}));
    }
    auto next = answers.empty() ? std::expected<::ostrel::tasks::CheckPermissionsTaskResult, Error>(
                                      permissions(PermissionStatus::Granted))
                                : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (!next) return std::expected<SharedTaskResult, Error>(std::unexpected(next.error()));
    return std::expected<SharedTaskResult, Error>(::ostrel::task::make_task_result(*next));
  });
  permission::PermissionActorHandle handle;
};

// The start checks twice in a row (urgent, then the timer's first tick), only the first answer
// reaches the store; every 10 seconds a background check follows and a change is sent; a failed
// check is logged and the next one runs all the same.
TEST_F(PermissionActorTest, ChecksAtStartEveryPeriodAndAfterAFailure) {
  log::Capture capture;
  start();
  ASSERT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[0].kind, "check_permissions");
  EXPECT_EQ(runner->runs[0].args, R"({"should_include_system_sound":true})");
  EXPECT_TRUE(runner->runs[0].poisonous);
  EXPECT_EQ(runner->runs[0].priority, TaskPriority::Critical);
  EXPECT_EQ(runner->runs[1].priority, TaskPriority::Background);
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  const auto* update = first[0].kind.get_if<cmd::AppPermissionsUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->update.loaded);
  EXPECT_EQ(update->update.has_camera_permission, PermissionStatus::Granted);
  EXPECT_EQ(update->update.has_screen_capture_permission, PermissionStatus::Denied);
  EXPECT_EQ(update->update.has_system_sound_permission, PermissionStatus::Granted);
  EXPECT_FALSE(first[0].scope.has_value());
  EXPECT_EQ(capture.count(Level::Info, "Permissions changed: Permissions { loaded: true"), 1u);

  // A crashed worker, then the camera revoked.
  answers.push_back(std::unexpected(Error::msg("crashed")));
  answers.push_back(permissions(PermissionStatus::Denied));
  async::advance_and_run(io, clock, permission::kCheckPeriod);
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to check permissions: crashed"));
  EXPECT_TRUE(sent().empty());
  async::advance_and_run(io, clock, permission::kCheckPeriod);
  auto revoked = sent();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].kind.get_if<cmd::AppPermissionsUpdate>()->update.has_camera_permission,
            PermissionStatus::Denied);

  // A refresh is an urgent check of its own.
  const size_t before = runner->runs.size();
  ASSERT_TRUE(async::testing::run_to_end(io, permission::permission_actor_request(handle)).has_value());
  async::run_ready(io);
  ASSERT_EQ(runner->runs.size(), before + 1);
  EXPECT_EQ(runner->runs.back().priority, TaskPriority::Critical);
  // Its answer has the camera granted again: a change, sent.
  auto granted = sent();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].kind.get_if<cmd::AppPermissionsUpdate>()->update.has_camera_permission,
            PermissionStatus::Granted);
}

// Asking for a permission runs on the caller's task: it ends while the actor's check still
// waits for its worker.
TEST_F(PermissionActorTest, ARequestRunsWhileACheckIsBusy) {
  runner->held = true;
  start();
  ASSERT_EQ(runner->runs.size(), 1u);
  runner->held = false;
  auto asked = async::testing::run_to_end(io, permission::request_permissions(handle, permission::PermissionKind::Camera));
  EXPECT_TRUE(asked.has_value());
  ASSERT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[1].kind, "request_permissions");
  EXPECT_EQ(runner->runs[1].args, "\"Camera\"");
  EXPECT_EQ(runner->runs[1].priority, TaskPriority::Critical);
  EXPECT_FALSE(runner->runs[1].poisonous);
}

// A check is under way when its peers go: its worker's result is lost, or the command queue
// closes under the change it found. After the stop (the main process's end, which takes those
// peers away) that ends the actor with a debug line and no check follows; without the stop it is
// an error, and the next tick checks again.
struct LostPeerRow {
  const char* name;
  bool stopped;
  bool worker_lost;  // else the command queue closes
  log::Level level;
  const char* line;
};

class PermissionActorLostPeerTest : public PermissionActorTest, public ::testing::WithParamInterface<LostPeerRow> {};

TEST_P(PermissionActorLostPeerTest, AFailedCheckIsAnErrorOnlyBeforeTheStop) {
  const LostPeerRow& row = GetParam();
  log::Capture capture;
  runner->held = true;
  start();
  ASSERT_EQ(runner->runs.size(), 1u);
  if (row.worker_lost) {
    answers.push_back(std::unexpected(Error::msg("Failed to receive result from worker: channel closed")));
  } else {
    commands.receiver.close();
  }
  if (row.stopped) stop.cancel();
  runner->held = false;
  runner->gate.cancel();
  async::run_ready(io);
  EXPECT_TRUE(capture.contains(row.level, row.line));
  if (row.level != Level::Error) {
    EXPECT_EQ(capture.count(Level::Error, ""), 0u);
  }
  const size_t before = runner->runs.size();
  async::advance_and_run(io, clock, permission::kCheckPeriod);
  EXPECT_EQ(runner->runs.size(), row.stopped ? before : before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PermissionActorLostPeerTest,
    ::testing::Values(
        LostPeerRow{"worker_lost_after_the_stop", true, true, Level::Debug,
                    "Permission check ended by the shutdown: Failed to receive result from worker: channel closed"},
        LostPeerRow{"commands_closed_after_the_stop", true, false, Level::Debug,
                    "Permission check ended by the shutdown: command channel closed"},
        LostPeerRow{"worker_lost_while_running", false, true, Level::Error,
                    "Failed to check permissions: Failed to receive result from worker: channel closed"},
        LostPeerRow{"commands_closed_while_running", false, false, Level::Error,
                    "Failed to check permissions: command channel closed"}),
    [](const ::testing::TestParamInfo<LostPeerRow>& info) { return std::string(info.param.name); });

// ---- recovery -------------------------------------------------------------------------------

class RecoveryActorTest : public ::testing::Test {
 protected:
  RecoveryActorTest() {
    auto guard = store->store->blocking_write();
    store::Project project;
    project.id = "p1";
    for (const char* id : {"m1", "m2", "m3"}) {
      store::Media media;
      media.id = id;
      media.status = store::MediaStatus(store::MediaStatus::Recording{});
      if (std::string_view(id) != "m3") media.location = std::string("/takes/") + id + ".mp4";
      project.medias.emplace(id, std::move(media));
    }
    guard->root.projects.emplace("p1", std::move(project));
  }
  void start() {
    handle = recovery::spawn_recovery_actor(
        recovery::RecoveryActorStart{io.get_executor(), store, runner, commands.sender});
  }
  ~RecoveryActorTest() override {
    handle = recovery::RecoveryActorHandle{};
    runner->gate.cancel();
    async::run_ready(io);
  }
  void request(std::string media) {
    ASSERT_TRUE(async::testing::run_to_end(io, recovery::recovery_actor_request(handle, std::move(media), "p1"))
                    .has_value());
    async::run_ready(io);
  }
  // The commands sent, as "kind media detail".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto c = commands.receiver.try_recv()) {
      std::string line(store::command_kind_name(c->kind.id()));
      if (const auto* scope = c->scope ? c->scope->get_if<store::Scope::Media>() : nullptr) line += " " + scope->media_id;
      if (const auto* add = c->kind.get_if<cmd::ProjectRecoveryDialogMediasAdd>()) line += " " + add->medias.at(0);
      if (const auto* status = c->kind.get_if<cmd::MediaStatusUpdate>()) {
        if (const auto* r = status->status.get_if<store::MediaStatus::Recovering>()) line += " recovering " + std::to_string(int(r->progress));
        if (status->status.is<store::MediaStatus::Ready>()) line += " ready";
        if (const auto* e = status->status.get_if<store::MediaStatus::Error>()) line += " error " + e->error;
      }
      if (const auto* d = c->kind.get_if<cmd::MediaDurationUpdate>()) line += " " + std::to_string(d->duration.value_or(-1));
      out.push_back(line);
    }
    return out;
  }

  asio::io_context io;
  store::StoreManagerHandle store = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{256};
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>([](const SeenRun& run) {
    if (run.args.find("m2.mp4") != std::string::npos) {
      return std::expected<SharedTaskResult, Error>(std::unexpected(Error::msg("crashed")));
    }
    return std::expected<SharedTaskResult, Error>(::ostrel::task::make_task_result(::ostrel::tasks::RecoverMediaTaskResult{4.5}));
  });
  recovery::RecoveryActorHandle handle;
};

// A media shows in the recovery dialog and as recovering until its task ends, then as ready
// with its new duration, or with the error's text; a second request while it runs is refused,
// one after it ended starts again.
TEST_F(RecoveryActorTest, MediaAreRecoveredOnceAtATimeAndCanBeRetried) {
  runner->held = true;
  start();
  log::Capture capture;
  request("m1");
  request("m1");
  EXPECT_EQ(capture.count(Level::Warn, "Recovery already in progress for media_id: m1"), 1u);
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0].kind, "recover_media");
  EXPECT_EQ(runner->runs[0].args, R"({"project_id":"p1","path":"/takes/m1.mp4"})");
  EXPECT_EQ(runner->runs[0].priority, TaskPriority::Normal);
  EXPECT_FALSE(runner->runs[0].poisonous);
  EXPECT_EQ(sent(), (std::vector<std::string>{"project.recovery_dialog.medias.add m1",
                                              "media.status.update m1 recovering 0"}));
  request("m2");
  runner->gate.cancel();
  async::run_ready(io);
  auto done = sent();
  EXPECT_EQ(done, (std::vector<std::string>{"project.recovery_dialog.medias.add m2", "media.status.update m2 recovering 0",
                                            "media.status.update m1 ready", "media.duration.update m1 4.500000",
                                            "media.status.update m2 error crashed"}));
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to recover media (id=m2): crashed"));

  // Both ended: each may be recovered again.
  runner->held = false;
  request("m2");
  request("m1");
  EXPECT_EQ(runner->runs.size(), 4u);
  EXPECT_EQ(capture.count(Level::Warn, "Recovery already in progress"), 1u);
}

// A flow that stops early (the media has no file) releases its media all the same.
TEST_F(RecoveryActorTest, AFlowThatStopsEarlyReleasesItsMedia) {
  start();
  log::Capture capture;
  for (int i = 0; i < 2; ++i) request("m3");
  EXPECT_EQ(capture.count(Level::Error, "Failed to get media path in recovery actor: media has no location"), 2u);
  EXPECT_EQ(capture.count(Level::Warn, "Recovery already in progress"), 0u);
  EXPECT_TRUE(runner->runs.empty());
  request("m404");
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to get media path in recovery actor: media not found"));
}

// 32 requests wait in the queue without their senders waiting; the 33rd finds it full.
TEST_F(RecoveryActorTest, TheQueueHolds32Requests) {
  start();
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(handle.requests.try_send(recovery::RecoveryActorRequest{recovery::RecoverMedia{"p1", "m"}}).has_value());
  }
  auto full = handle.requests.try_send(recovery::RecoveryActorRequest{recovery::RecoverMedia{"p1", "m"}});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError::Kind::Full);
  log::Capture quiet;
  async::run_ready(io);
}

}  // namespace
}  // namespace ostrel::app::actors
