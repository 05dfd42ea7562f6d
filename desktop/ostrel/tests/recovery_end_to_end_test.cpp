// The recovery of a killed take in the main process, end to end: a media left "Recording" in a
// real store, its file a fragmented MP4 whose recorder was killed; the recovery actor runs
// "recover_media" through the real task actor in a task-worker child of the executable; every
// command it sends is applied to the store as the command actor would.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "service/support.hpp"
#include "tasks/killed_take.hpp"
#include "tasks/registry.hpp"

namespace ostrel::app::actors {
namespace {

namespace fs = std::filesystem;
namespace cmd = store::cmd;

// What ffprobe reads of a file's first video stream, decoding every frame.
struct Probed {
  bool ok = false;
  int frames = 0;
  double duration = 0;
};
Probed ffprobe(const fs::path& path) {
  const std::string command = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=nb_read_frames:format=duration -of default=noprint_wrappers=1 '" +
                              path.string() + "'";
  Probed out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (status != 0 || !values.contains("nb_read_frames") || !values.contains("duration")) return out;
  out.ok = true;
  out.frames = std::stoi(values["nb_read_frames"]);
  out.duration = std::stod(values["duration"]);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RecoveryEndToEndTest : public service::testing::ServiceFixture {
 public:
  static void SetUpTestSuite() {
    // As in the executable: the payloads are registered before the first is read.
    (void)tasks::task_kinds();
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    task::TaskActorOptions options;
    options.spawn.executable = OSTREL_EXECUTABLE;
    task_actor = task::spawn_task_actor(runtime->executor(), *manager, cache::CacheActorHandle{}, commands.sender,
                                        std::move(options));
    recovery = recovery::spawn_recovery_actor(runtime->executor(), store, task_actor, commands.sender);
  }
  void TearDown() override {
    recovery = recovery::RecoveryActorHandle{};
    task_actor = task::TaskActorHandle{};
    ServiceFixture::TearDown();
  }

  // A project "p1" whose media "m1" was being recorded into `location`.
  void add_recording_media(const fs::path& location) {
    auto guard = store->store->blocking_write();
    store::Project project;
    project.id = "p1";
    store::Media media;
    media.id = "m1";
    media.status = store::MediaStatus(store::MediaStatus::Recording{});
    media.location = location.string();
    project.medias.emplace("m1", std::move(media));
    guard->root.projects.emplace("p1", std::move(project));
  }

  // Asks for the recovery as the media actor does at a project's start, then takes every command
  // sent until the media's final status, applying each to the store. The commands, as
  // "kind [media] [detail]".
  std::vector<std::string> recover_and_apply() {
    std::vector<std::string> seen;
    auto asked = run(recovery::recovery_actor_request(recovery, "m1", "p1"));
    EXPECT_TRUE(asked.has_value());
    if (!asked) return seen;
    for (bool done = false; !done;) {
      auto command = run(commands.receiver.recv());
      if (!command) {
        ADD_FAILURE() << "the command channel ended";
        break;
      }
      std::string line(store::command_kind_name(command->kind.id()));
      if (const auto* scope = command->scope ? command->scope->get_if<store::Scope::Media>() : nullptr)
        line += " " + scope->media_id;
      if (const auto* add = command->kind.get_if<cmd::ProjectRecoveryDialogMediasAdd>()) line += " " + add->medias.at(0);
      if (const auto* create = command->kind.get_if<cmd::RunningTaskCreate>()) line += " " + create->task.task_kind;
      if (const auto* status = command->kind.get_if<cmd::MediaStatusUpdate>()) {
        if (const auto* r = status->status.get_if<store::MediaStatus::Recovering>())
          line += " recovering " + std::to_string(int(r->progress));
        if (status->status.is<store::MediaStatus::Ready>()) line += " ready";
        if (const auto* e = status->status.get_if<store::MediaStatus::Error>()) {
          line += " error " + e->error;
          done = true;
        }
      }
      if (command->kind.get_if<cmd::MediaDurationUpdate>()) done = true;
      seen.push_back(line);
      auto applied = run(store::store_manager_apply_command(store, std::move(*command)));
      EXPECT_TRUE(applied.has_value()) << line;
    }
    return seen;
  }

  const store::Media& stored_media(const store::Root& root) { return root.projects.at("p1").medias.at("m1"); }

  store::StoreManagerHandle store = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{256};
  task::TaskActorHandle task_actor;
  recovery::RecoveryActorHandle recovery;
};

// A take killed after three whole fragments: it shows in the recovery dialog and as recovering,
// the worker child repairs the file in place, and the media becomes ready with the duration of
// the file that now decodes to at least the fragments flushed before the kill.
TEST_F(RecoveryEndToEndTest, AKilledTakeIsRecoveredInAWorkerChildAndBecomesReady) {
  const fs::path take = fs::path(dir) / "camera.mp4";
  ASSERT_TRUE(::ostrel::app::testing::record_killed_take(take, 3));
  ASSERT_GE(::ostrel::app::testing::moof_count(take), 4u) << "the killed take is still in fragments";
  add_recording_media(take);

  const auto seen = recover_and_apply();
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "project.recovery_dialog.medias.add m1");
  EXPECT_EQ(seen[1], "media.status.update m1 recovering 0");
  EXPECT_EQ(seen[2], "running_task.create recover_media");
  EXPECT_EQ(seen[3], "running_task.remove");
  EXPECT_EQ(seen[4], "media.status.update m1 ready");
  EXPECT_EQ(seen[5].rfind("media.duration.update m1", 0), 0u) << seen[5];

  const Probed probed = ffprobe(take);
  ASSERT_TRUE(probed.ok) << "the recovered file decodes";
  EXPECT_GE(probed.frames, 24) << "at least the three whole fragments seen before the kill";
  EXPECT_EQ(::ostrel::app::testing::moof_count(take), 0u) << "a complete, plain file";
  EXPECT_FALSE(fs::exists(fs::path(dir) / "recovery-camera.mp4"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "camera.ostrel-old"));

  auto guard = store->store->blocking_read();
  const store::Media& media = stored_media(guard->root);
  EXPECT_TRUE(media.status.is<store::MediaStatus::Ready>());
  ASSERT_TRUE(media.duration.has_value());
  EXPECT_NEAR(*media.duration, probed.duration, 0.1);
  EXPECT_GE(*media.duration, 23.0 / 30.0);
  const auto& dialog = guard->root.projects.at("p1").recovery_dialog;
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->medias, std::vector<std::string>{"m1"});
  EXPECT_TRUE(guard->root.running_tasks.empty()) << "no running task is left";
}

// A file with no media in it: the worker's error text reaches the media's status, the file is
// left as it was, no duration is sent, and the running task is gone all the same.
TEST_F(RecoveryEndToEndTest, AFileThatCannotBeRecoveredLeavesTheErrorOnTheMedia) {
  const fs::path take = fs::path(dir) / "take.mp4";
  std::ofstream(take) << "no media in here";
  add_recording_media(take);

  const auto seen = recover_and_apply();
  ASSERT_EQ(seen.size(), 5u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[2], "running_task.create recover_media");
  EXPECT_EQ(seen[3], "running_task.remove");
  // The task error's display text, as the worker child reported it.
  EXPECT_EQ(seen[4].rfind("media.status.update m1 error other Failed to open the input: ", 0), 0u) << seen[4];
  EXPECT_EQ(read_all(take), "no media in here");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "recovery-take.mp4"));

  auto guard = store->store->blocking_read();
  const store::Media& media = stored_media(guard->root);
  const auto* error = media.status.get_if<store::MediaStatus::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ("media.status.update m1 error " + error->error, seen[4]);
  EXPECT_FALSE(media.duration.has_value());
  EXPECT_TRUE(guard->root.running_tasks.empty()) << "no running task is left";
}

}  // namespace
}  // namespace ostrel::app::actors
