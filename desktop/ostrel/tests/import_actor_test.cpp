// The import actor's names and records, its progress follower and its checks before the task.
#include <gtest/gtest.h>

#include "command_actor_support.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"

namespace ostrel::app::actors::import_ {
namespace {

// Supplies an import actor handle whose surroundings are fakes: only project "p" has a media
// directory, and no task actor is connected. Tests that need one attach a request queue
// themselves.
class ImportActorTest : public async::testing::IoTest {
 protected:
  // Analytics names in the order they were sent. The handle's callback writes here through the
  // fixture, so a handle must not outlive it.
  std::vector<std::string> events;
  ImportActor handle() {
    ImportActor h;
    h.built = true;
    h.analytics = [this](std::string name) { events.push_back(std::move(name)); };
    h.medias_directory = [](std::string project_id)
        -> asio::awaitable<std::expected<std::filesystem::path, ContextError>> {
      if (project_id != "p") co_return std::unexpected(ContextError::of("Project not found"));
      co_return std::filesystem::path("/projects/p/medias");
    };
    return h;
  }
};

TEST_F(ImportActorTest, ExtensionsAndTargets) {
  struct Row {
    const char* name;
    std::optional<std::string> extension;
  };
  // The extension is what follows the last dot, with its case kept. A leading dot starts a hidden
  // name and gives none, a trailing dot gives an empty extension instead of none, and a name that
  // is not valid UTF-8 gives none.
  std::vector<Row> rows = {{"/a/Holiday.MOV", "MOV"}, {"clip.tar.gz", "gz"}, {"README", std::nullopt},
                           {"/x/.hidden", std::nullopt}, {"ends.", ""}, {"bad.\xff", std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(media_extension(row.name), row.extension) << row.name;
  EXPECT_EQ(import_target_path("/projects/p/medias", "id-1", "MOV"), std::filesystem::path("/projects/p/medias/id-1.MOV"));
  auto media = imported_media("id-1", "/projects/p/medias/id-1.MOV", {{}, 12.5, std::nullopt});
  EXPECT_EQ(media.location, "/projects/p/medias/id-1.MOV");
  EXPECT_TRUE(media.status.is<store::MediaStatus::Ready>());
  EXPECT_EQ(media.rotation, 0);
  EXPECT_EQ(media.duration, 12.5);
}

TEST_F(ImportActorTest, ChecksBeforeTheTask) {
  struct Row {
    std::string file, project, error;
  };
  // No row has a task actor, so the first two errors show that the project and the extension are
  // both checked before the task is requested.
  std::vector<Row> rows = {
      {"/in/clip.mp4", "gone", "Project not found"},
      {"/in/README", "p", "Input file has no extension"},
      {"/in/clip.mp4", "p", "Task actor is not available"},
  };
  for (const auto& row : rows) {
    events.clear();
    auto result = async::testing::run_to_end(io, run_media_import(handle(), row.file, row.project, nullptr));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, row.error);
    // The start is counted before the checks, so even a refused import leaves this one event.
    EXPECT_EQ(events, std::vector<std::string>{"media.import.started"});
  }
}

TEST_F(ImportActorTest, TheFollowerPassesEveryPercentageInOrderAndSurvivesAFailingCallback) {
  std::vector<float> seen;
  ImportProgress on_progress = [&seen](::ostrel::task::TaskRequestId id, float p)
      -> asio::awaitable<std::expected<void, ContextError>> {
    EXPECT_EQ(id, 9u);
    seen.push_back(p);
    // Only 0.5 falls in this band. Its failure is logged once, and 1.0 must still arrive after it.
    if (p > 0.4f && p < 0.6f) co_return std::unexpected(ContextError::of("notification gone"));
    co_return std::expected<void, ContextError>{};
  };
  async::Channel<float> updates(16);
  for (float p : {0.25f, 0.5f, 1.0f}) ASSERT_TRUE(updates.sender.try_send(p).has_value());
  log::Capture capture;
  auto out = async::testing::start(io, import_progress_follower(on_progress, std::move(updates.receiver), 9));
  run();
  // With all updates read, the follower keeps waiting; it ends only once the sender is destroyed,
  // which the scoped move below does.
  EXPECT_FALSE(out->done);
  { auto closing = std::move(updates.sender); }
  run();
  EXPECT_TRUE(out->done);
  // The leading 0 was never sent through the channel: the follower reports it itself before the
  // first update.
  EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(capture.count(log::Level::Warn, "Failed to send import media update: notification gone"), 1u);
}

TEST_F(ImportActorTest, CancelCountsOnlyARunningImportCancelled) {
  async::Channel<task::TaskActorRequest> queue(4);
  auto h = handle();
  h.task.requests = RequestSender<task::TaskActorRequest>(task::kActorName, queue.sender);
  // Plays the task actor for a single request, answering whether the import was still running. It
  // is therefore started again before each cancel.
  auto serve = [](async::Receiver<task::TaskActorRequest>& q, bool found) -> asio::awaitable<void> {
    auto request = co_await q.recv();
    (void)std::get<task::request::Cancel>(*request).reply.send(std::expected<bool, ::ostrel::task::Error>(found));
  };
  async::testing::start(io, serve(queue.receiver, true));
  EXPECT_TRUE(async::testing::run_to_end(io, cancel_media_import(h, 5)).has_value());
  EXPECT_EQ(events, std::vector<std::string>{"media.import.canceled"});
  // The import had already ended: the cancel succeeds and counts nothing.
  events.clear();
  async::testing::start(io, serve(queue.receiver, false));
  EXPECT_TRUE(async::testing::run_to_end(io, cancel_media_import(h, 5)).has_value());
  EXPECT_TRUE(events.empty());
  // Without a task actor the cancel fails and counts nothing.
  events.clear();
  // A fresh handle has no request queue, unlike h, so the cancel has nobody to ask.
  EXPECT_FALSE(async::testing::run_to_end(io, cancel_media_import(handle(), 5)).has_value());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace ostrel::app::actors::import_
