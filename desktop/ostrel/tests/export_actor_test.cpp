// The export actor's notification, progress, completion and cancellation on the virtual clock,
// with the task's run and its updates scripted by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "command_actor_support.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"

namespace ostrel::app::actors::export_ {
namespace {

using command::testing::drain;
namespace cmd = store::cmd;

// Holds both ends of the actor's channels. The code under test sends through the handle, and the
// tests read the receivers, so nothing is shown or cancelled for real. The io context and run()
// come from IoTest.
class ExportActor : public async::testing::IoTest {
 protected:
  async::Channel<store::GenericCommand> commands{64};
  async::Channel<task::TaskActorRequest> task_queue{8};
  async::VirtualClock clock;
  // Names reported through the handle's analytics callback, in order. Tests that loop over rows
  // clear it for each row.
  std::vector<std::string> events;

  // Builds a handle wired to this fixture. The analytics callback captures `this`, so a handle
  // must not be used after the fixture is gone. Its clock is the fixture's, so advancing that one
  // moves the time the watchers see.
  ExportActorHandle handle() {
    ExportActorHandle h;
    h.built = true;
    h.task.requests = RequestSender<task::TaskActorRequest>(task::kActorName, task_queue.sender);
    h.command_sender = commands.sender;
    h.analytics = [this](std::string name) { events.push_back(std::move(name)); };
    h.clock = clock;
    return h;
  }

  // Stands in for the task's run: it stays suspended until the test sends an outcome, then ends
  // with it. If the receiver yields no value, it ends with the error "dropped" instead of hanging.
  // The receiver is taken by value so that it lives in the coroutine's frame for as long as the
  // wait lasts.
  static asio::awaitable<ExportOutcome> scripted(async::OneshotReceiver<ExportOutcome> outcome) {
    auto got = co_await outcome.recv();
    if (!got) co_return std::unexpected(::ostrel::task::Error::msg("dropped"));
    co_return std::move(*got);
  }

  // Takes what has been sent since the last call and empties the channel, so each call sees only
  // new updates. A command of another kind, or for a notification other than "n", fails the test.
  std::vector<store::NotificationUpdate> updates() {
    std::vector<store::NotificationUpdate> out;
    for (auto& c : drain(commands.receiver)) {
      EXPECT_TRUE(c.kind.is<cmd::NotificationUpdate>());
      EXPECT_EQ(c.scope, store::Scope(store::NotificationScope{"n"}));
      if (const auto* u = c.kind.get_if<cmd::NotificationUpdate>()) out.push_back(u->update);
    }
    return out;
  }
};

TEST_F(ExportActor, TheNotificationStartsWithItsCancelActionAndRefusesIdsBeyondI32) {
  auto h = handle();
  auto id = async::testing::run_to_end(io, create_export_notification(h, ExportKind::Video, 41));
  ASSERT_TRUE(id.has_value());
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  const auto& n = sent[0].kind.get_if<cmd::NotificationCreate>()->notification;
  EXPECT_EQ(n.id, *id);
  EXPECT_EQ(n.title, "Exporting video...");
  EXPECT_EQ(n.progress, 0.0);
  EXPECT_EQ(n.kind, store::NotificationKind::Info);
  ASSERT_EQ(n.actions.size(), 1u);
  EXPECT_EQ(n.actions[0].label, "Cancel");
  EXPECT_EQ((*n.actions[0].command)->kind.get_if<cmd::RequestProjectExportVideoCancel>()->task_id, 41);

  // 2147483648 is 2^31, one past the largest 32-bit signed id. The call fails before it creates a
  // notification; the channel was drained above, so anything found in it now would come from this
  // call.
  auto far = async::testing::run_to_end(io, create_export_notification(h, ExportKind::Recordings, 2147483648ull));
  EXPECT_FALSE(far.has_value());
  EXPECT_TRUE(drain(commands.receiver).empty());
}

TEST_F(ExportActor, ProgressThenCompletionAndNoProgressAfterTheFinalState) {
  auto h = handle();
  async::Oneshot<ExportOutcome> outcome;
  async::Channel<ExportProgress> progress(16);
  spawn_export_watchers(io.get_executor(), h, ExportKind::Video, "n", scripted(std::move(outcome.receiver)),
                        std::move(progress.receiver));
  // Lets the watchers run up to their first wait before the virtual clock moves.
  run();
  log::Capture capture;
  // With 60 seconds gone at 30 of 120, a quarter is done: the whole takes 60 / 0.25 = 240 seconds,
  // which leaves 180, the "About 3 mins left" below.
  async::advance_and_run(io, clock, std::chrono::seconds(60));
  ASSERT_TRUE(progress.sender.try_send(VideoProgress{30, 120}).has_value());
  // A total of 0 gives no fraction to show. This report is logged as a warning and dropped, which
  // is why three reports make two updates.
  ASSERT_TRUE(progress.sender.try_send(VideoProgress{5, 0}).has_value());
  ASSERT_TRUE(progress.sender.try_send(VideoProgress{120, 120}).has_value());
  run();
  auto seen = updates();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].progress, 0.25);
  EXPECT_EQ(seen[0].description, "About 3 mins left (25%)");
  EXPECT_EQ(seen[1].progress, 1.0);
  // At 120 of 120 no time is left to estimate, so the update has progress but no description.
  EXPECT_FALSE(seen[1].description.has_value());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Received invalid total time for export video task update"));

  ASSERT_TRUE(outcome.sender.send(ExportOutcome("/videos/a.mp4")));
  // The final state must be written before the late report is queued; otherwise the test would not
  // show which of the two came first.
  run();
  // A report that arrives after the outcome is not written.
  ASSERT_TRUE(progress.sender.try_send(VideoProgress{60, 120}).has_value());
  run();
  auto final_state = updates();
  // Had the late report been written, there would be a second update with progress 0.5.
  ASSERT_EQ(final_state.size(), 1u);
  EXPECT_EQ(final_state[0].title, "Export complete");
  EXPECT_EQ(final_state[0].kind, store::NotificationKind::Success);
  // The progress and its text are cleared explicitly, so the finished notification keeps no bar or
  // estimate from the last report.
  EXPECT_EQ(final_state[0].clear_progress, true);
  EXPECT_EQ(final_state[0].clear_description, true);
  ASSERT_TRUE(final_state[0].actions.has_value());
  ASSERT_EQ(final_state[0].actions->size(), 1u);
  const auto& open = final_state[0].actions->at(0);
  EXPECT_EQ(open.label, "Open in Explorer");
  EXPECT_EQ(open.delete_, true);
  EXPECT_EQ((*open.command)->kind.get_if<cmd::RequestOpenFileInFolder>()->path, "/videos/a.mp4");
  EXPECT_EQ(events, std::vector<std::string>{"project.export_video.succeeded"});
}

TEST_F(ExportActor, CancelledAndFailedEndsKeepTheCancelAction) {
  struct Row {
    ExportKind kind;
    ExportOutcome outcome;
    std::string title;
    std::string event;
  };
  // Both ends have the Failure kind and count as a failed event; only the title tells a cancelled
  // run from a broken one. The canceled event is not sent here but by cancel_export, when the user
  // asks.
  std::vector<Row> rows = {
      {ExportKind::Video, std::unexpected(::ostrel::task::Error::of(::ostrel::task::TaskError::cancelled())),
       "Export cancelled", "project.export_video.failed"},
      {ExportKind::Recordings, std::unexpected(::ostrel::task::Error::msg("No executor found for task export_recordings")),
       "Export failed", "project.export_recordings.failed"},
  };
  for (auto& row : rows) {
    events.clear();
    auto h = handle();
    async::Oneshot<ExportOutcome> outcome;
    async::Channel<ExportProgress> progress(16);
    spawn_export_watchers(io.get_executor(), h, row.kind, "n", scripted(std::move(outcome.receiver)),
                          std::move(progress.receiver));
    // The outcome is moved out of the row, so the rows are not const and each is used once.
    ASSERT_TRUE(outcome.sender.send(std::move(row.outcome)));
    run();
    auto seen = updates();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, row.title);
    EXPECT_EQ(seen[0].kind, store::NotificationKind::Failure);
    // The update carries no actions, unlike a successful end, which sends its own open action.
    EXPECT_FALSE(seen[0].actions.has_value());
    EXPECT_EQ(events, std::vector<std::string>{row.event});
  }
}

TEST_F(ExportActor, RecordingsPercentagesOutsideTheirRangeAreNotWritten) {
  auto h = handle();
  async::Oneshot<ExportOutcome> outcome;
  async::Channel<ExportProgress> progress(16);
  spawn_export_watchers(io.get_executor(), h, ExportKind::Recordings, "n", scripted(std::move(outcome.receiver)),
                        std::move(progress.receiver));
  // Progress is a fraction, so 150 is out of range and 0.5 is passed on unscaled. NaN needs care
  // because every ordered comparison with it is false. The six reports fit in the channel's 16
  // places, so none is refused before the watcher runs.
  for (double p : std::vector<double>{std::nan(""), std::numeric_limits<double>::infinity(), -1.0, 150.0, 0.0, 0.5})
    ASSERT_TRUE(progress.sender.try_send(RecordingsProgress{p}).has_value());
  run();
  auto seen = updates();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].progress, 0.0);
  EXPECT_EQ(seen[1].progress, 0.5);
  ASSERT_TRUE(outcome.sender.send(ExportOutcome("/exports/take-1")));
  run();
  auto final_state = updates();
  ASSERT_EQ(final_state.size(), 1u);
  // A recordings export opens the output folder itself, where a video export shows its file inside
  // the folder.
  EXPECT_EQ((*final_state[0].actions->at(0).command)->kind.get_if<cmd::RequestOpenFolder>()->path, "/exports/take-1");
}

TEST_F(ExportActor, CancelGoesThroughTheTaskActorAndIsCountedAlsoForAnEndedTask) {
  using Answer = std::expected<bool, ::ostrel::task::Error>;
  struct Row {
    const char* label;
    ExportKind kind;
    Answer answer;
    bool ok;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {"running video export", ExportKind::Video, Answer(true), true, {"project.export_video.canceled"}},
      {"running recordings export", ExportKind::Recordings, Answer(true), true, {"project.export_recordings.canceled"}},
      {"already finished video export", ExportKind::Video, Answer(false), true, {"project.export_video.canceled"}},
      {"already finished recordings export", ExportKind::Recordings, Answer(false), true,
       {"project.export_recordings.canceled"}},
      {"task actor fails", ExportKind::Recordings, std::unexpected(::ostrel::task::Error::msg("no executor")), false, {}},
  };
  // Plays the task actor for a single request. The id is stored before the reply is sent, because
  // the reply lets cancel_export finish and the test then reads it. The queue and `asked` are
  // references and must outlive the coroutine; the answer is its own copy.
  auto serve = [](async::Receiver<task::TaskActorRequest>& queue, Answer answer,
                  ::ostrel::task::TaskRequestId& asked) -> asio::awaitable<void> {
    auto request = co_await queue.recv();
    auto& cancel = std::get<task::request::Cancel>(*request);
    asked = cancel.id;
    (void)cancel.reply.send(std::move(answer));
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto h = handle();
    events.clear();
    ::ostrel::task::TaskRequestId asked = 0;
    // The answering side has to be started first: cancel_export waits for a reply, and run_to_end
    // drives both on the same io context.
    async::testing::start(io, serve(task_queue.receiver, row.answer, asked));
    // An answer of false, for a task that had already ended, is still a success and still counted.
    // Only an error from the task actor makes the call fail, and then no event is recorded.
    EXPECT_EQ(async::testing::run_to_end(io, cancel_export(h, row.kind, 3)).has_value(), row.ok);
    // `asked` starts at 0, so 3 shows that the request arrived with the id given to cancel_export.
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(events, row.events);
  }
}

}  // namespace
}  // namespace ostrel::app::actors::export_
