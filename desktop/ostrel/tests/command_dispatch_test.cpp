// The dispatcher's table, its inline hand-overs, the post-apply effects and the loop's road of
// one command over a real store manager.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "command_actor_support.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
using store::Scope;
namespace fs = std::filesystem;

// One command and what dispatch_command has to do with it: either fail with the error, or succeed,
// start the named handler and return the consumed flag. False means that the command still goes on
// to the store.
struct DispatchRow {
  const char* label;
  store::GenericCommand command;
  // The check's error, or empty when the dispatch succeeds.
  std::string error;
  // The handler task started, or empty for none.
  std::string handler;
  bool consumed = true;
  // The handler ends on the pool for blocking work and logs this line then: the row waits for
  // it, so that no completion reaches the loop after the test is gone.
  std::string ends_with_log = {};
};

// Sets the window that a command came from, which some rows need in place of a scope.
store::GenericCommand with_window(store::GenericCommand c, std::uint32_t window) {
  c.source_window = window;
  return c;
}

std::vector<DispatchRow> dispatch_rows() {
  const Scope project = store::ProjectScope{"p"};
  const Scope scene = store::SceneScope{"p", "s"};
  // The project is the last field here but the first in SceneScope, so the order of the strings
  // matters: the post-apply test reads "p" back out of such a clip scope.
  const Scope clip = store::ClipScope{"s", "t", "c", "p"};
  const Scope wallpaper = store::WallpaperScope{"w", "p"};
  const Scope source = store::SourceScope{"src"};
  const Scope notification = store::NotificationScope{"n"};
  const Scope project_source = store::ProjectSourceScope{"ps", "p"};
  cmd::RequestProjectExportVideo negative_fps;
  // A frame rate below zero cannot be held by an unsigned 32-bit number, so the dispatcher has to
  // refuse it before a handler starts. The project scope in its row is valid, which leaves the
  // rate as the only reason.
  negative_fps.fps = -1;
  // Rows that expect an error leave out the handler and the flag, since the test stops at the
  // error. In the other rows an omitted handler means that no task may start, and an omitted flag
  // means consumed.
  return {
      // store-only kinds, including the requests acted on after the store change
      {"store kind", make_command(cmd::TeleprompterFontSizeUpdate{20}), "", "", false},
      {"check for updates", make_command(cmd::RequestCheckForUpdates{}), "", "", false},
      {"changelog", make_command(cmd::RequestChangelogDialogOpen{}), "", "", false},
      {"update", make_command(cmd::RequestUpdate{}), "", "", false},
      {"transparency", make_command(cmd::RequestSettingsTeleprompterTransparencyUpdate{}), "", "", false},
      {"preload", make_command(cmd::RequestPreloadTranscriptionModels{}), "", "", false},
      // a handler and the store
      {"sources update", make_command(cmd::SourcesUpdate{}), "", "handle_sources_update", false},
      // project id rows accept any scope that names a project
      {"undo clip scope", make_command(cmd::RequestUndo{}, clip), "", "handle_undo"},
      {"copy wallpaper scope", make_command(cmd::RequestProjectCopy{}, wallpaper), "", "handle_project_copy"},
      {"undo source scope", make_command(cmd::RequestUndo{}, source), "No project scope in undo command"},
      {"redo notification scope", make_command(cmd::RequestRedo{}, notification), "No project scope in redo command"},
      {"redo no scope", make_command(cmd::RequestRedo{}), "No project scope in redo command"},
      {"retranscribe", make_command(cmd::RequestProjectRetranscribeMedias{}),
       "No project scope in project transcribe medias command"},
      {"dialog open", make_command(cmd::RequestProjectExportRecordingsDialogOpen{}),
       "No project scope in project export timeline dialog open command"},
      // scene delete: project, then scene
      {"scene delete project scope", make_command(cmd::RequestProjectSceneDelete{}, project),
       "No scene scope in scene delete command"},
      {"scene delete no scope", make_command(cmd::RequestProjectSceneDelete{}),
       "No project scope in scene delete command"},
      {"scene delete scene scope", make_command(cmd::RequestProjectSceneDelete{}, scene), "",
       "handle_project_scene_delete"},
      // exactly Project
      {"player register scene", make_command(cmd::RequestPlayerRegister{}, scene),
       "Invalid scope for player register command, expected Project scope"},
      {"player register none", make_command(cmd::RequestPlayerRegister{}), "No scope for player register command"},
      {"playback unregister none", make_command(cmd::RequestPlaybackUnregister{}),
       "No scope for playback unregister command"},
      {"export recordings scene", make_command(cmd::RequestProjectExportRecordings{}, scene),
       "Invalid scope for project export video command, expected Project scope"},
      {"export video none", make_command(cmd::RequestProjectExportVideo{}), "No scope for project export video command"},
      {"export video fps -1", make_command(negative_fps, project), "unable to convert fps from command to u32"},
      {"export video defaults", make_command(cmd::RequestProjectExportVideo{}, project), "",
       "handle_project_export_video"},
      // exactly ProjectSource
      {"picker project scope", make_command(cmd::RequestProjectSourceSelectRegionWithScreenPicker{}, project),
       "No project source scope in select region with screen picker command"},
      {"picker source scope", make_command(cmd::RequestProjectSourceSelectRegionWithScreenPicker{}, project_source),
       "", "run_screen_picker"},
      // source window
      {"menu no window", make_command(cmd::RequestMenuShow{}), "No window scope in menu show command"},
      {"menu window", with_window(make_command(cmd::RequestMenuShow{}), 3), "", "handle_menu_show"},
      {"preview register no window", make_command(cmd::RequestSourcesPreviewRegister{}),
       "No window scope in sources preview register command"},
      // no checks
      {"take delete", make_command(cmd::RequestTakeDelete{}), "", "handle_take_delete"},
      {"playback play", make_command(cmd::RequestPlaybackPlay{}), "", "handle_playback_play"},
      {"open url", make_command(cmd::RequestOpenUrl{}), "", "handle_open_url", true,
       "Failed to dispatch command: failed to open URL from launcher actor"},
      {"media location", make_command(cmd::MediaLocationUpdate{"", std::nullopt}, Scope(store::MediaScope{"p", "m"})),
       "", "handle_media_location_update", true,
       "Failed to dispatch command: Refused the media location : File does not exist"},
      // inline rows start no task
      {"player unregister any scope", make_command(cmd::RequestPlayerUnregister{}, source)},
      {"event track", make_command(cmd::RequestEventTrack{"page.view", std::nullopt})},
  };
}

class DispatchTable : public ActorFixture {};

TEST_F(DispatchTable, EveryRowChecksStartsAndConsumesAsDeclared) {
  for (auto& row : dispatch_rows()) {
    SCOPED_TRACE(row.label);
    // The recorder belongs to the fixture and outlives a row, so names from the row before have to
    // go first.
    recorded->handlers.clear();
    log::Capture capture;
    auto c = context();
    auto result = dispatch_command(c, row.command);
    if (!row.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, row.error);
      EXPECT_TRUE(recorded->handlers.empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, row.consumed);
    if (row.handler.empty()) {
      EXPECT_TRUE(recorded->handlers.empty());
    } else {
      // This is checked before run(), so the handler's name has to be recorded by the dispatch
      // itself and not by the task once it gets going. Comparing the whole list also catches a
      // second handler.
      EXPECT_EQ(recorded->handlers, std::vector<std::string>{row.handler});
    }
    run();
    if (!row.ends_with_log.empty()) {
      // An io_context that ran out of work stays stopped until it is restarted, and run_one would
      // return at once without handling the completion from the pool.
      io.restart();
      // While the pool is busy the context may have no work of its own. The guard makes run_one
      // block for the completion instead of returning with nothing done.
      auto work = asio::make_work_guard(io);
      while (capture.count(log::Level::Error, row.ends_with_log) == 0) io.run_one();
    }
    // Handlers may have sent commands back. They are thrown away here so that the next row begins
    // with an empty queue.
    drain(commands.receiver);
  }
}

TEST_F(DispatchTable, TheFpsFailureCarriesTheConversionErrorAsCause) {
  cmd::RequestProjectExportVideo payload;
  payload.fps = -1;
  auto c = context();
  auto result = dispatch_command(c, make_command(payload, Scope(store::ProjectScope{"p"})));
  ASSERT_FALSE(result.has_value());
  // The message is the dispatcher's fixed text, which the table already checks. The reason the
  // number did not fit is kept apart from it, as the single cause.
  EXPECT_EQ(result.error().causes.size(), 1u);
}

TEST_F(DispatchTable, TakeDeleteLogsItsScopeAndAFailedHandlerLogsInItsWrapper) {
  log::Capture capture;
  auto c = context();
  ASSERT_TRUE(dispatch_command(c, make_command(cmd::RequestTakeDelete{})).has_value());
  // The line is written during the dispatch, before the handler has run, and a missing scope is
  // printed as "None" instead of being an error.
  EXPECT_TRUE(capture.contains(log::Level::Info, "Requested to delete take: None"));
  run();

  // A refused address: the opener starts nothing and the wrapper logs the handler's error.
  ASSERT_TRUE(dispatch_command(c, make_command(cmd::RequestOpenUrl{"file:///etc/passwd"})).value());
  // The opener runs on the pool for blocking work: wait for its completion to come back.
  const std::string failure = "Failed to dispatch command: failed to open URL from launcher actor";
  // The run() above left the context stopped, so it has to be restarted before it can wait for the
  // pool, with a guard to keep it from running dry.
  io.restart();
  auto work = asio::make_work_guard(io);
  while (capture.count(log::Level::Error, failure) == 0) io.run_one();
  // The loop above only shows that the line came at least once. This shows that the wrapper alone
  // logs the failure and nothing repeats it.
  EXPECT_EQ(capture.count(log::Level::Error, failure), 1u);
}

// No run() is called in this test. Whatever is found in a queue or in the recorder was put there
// before dispatch_command returned.
TEST_F(DispatchTable, InlineHandOversNeverWait) {
  auto c = context();
  // The source window reaches the preview actor.
  cmd::RequestSourcesPreviewRegister preview;
  preview.tag = "main";
  ASSERT_TRUE(dispatch_command(c, with_window(make_command(preview), 7)).value());
  auto previews = drain(preview_queue.receiver);
  ASSERT_EQ(previews.size(), 1u);
  const auto& registered = std::get<source_preview::request::Register>(previews[0]);
  EXPECT_EQ(registered.window, 7u);
  EXPECT_EQ(registered.tag, "main");

  // A full queue is logged and the command consumed; nothing is crash-reported.
  async::Channel<player::PlayerActorRequest> tiny(1);
  // The context's player queue is swapped for one with a single slot, which the Pause below takes
  // up, so the next request finds it full.
  c.player.requests = RequestSender<player::PlayerActorRequest>(player::kActorName, tiny.sender);
  ASSERT_TRUE(tiny.sender.try_send(player::request::Pause{"x"}).has_value());
  log::Capture capture;
  auto full = dispatch_command(c, make_command(cmd::RequestPlayerRegister{"s", {}, true},
                                               Scope(store::ProjectScope{"p"})));
  ASSERT_TRUE(full.has_value());
  // A full queue loses the request, but the command still counts as consumed and does not go on to
  // the store.
  EXPECT_TRUE(*full);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to register player actor, channel is full"));

  // A closed queue is the dispatch error.
  tiny.receiver.close();
  // A full queue is a passing state and is only logged, while a closed one makes the dispatch fail
  // with an error of its own.
  auto closed = dispatch_command(c, make_command(cmd::RequestPlayerUnregister{"s"}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "Failed to unregister player actor, channel is closed");

  // The analytics event of a page.
  ASSERT_TRUE(dispatch_command(c, make_command(cmd::RequestEventTrack{"page.view", {{{"a", "1"}}}})).value());
  // One event in all also shows that the preview and player requests above reported no analytics.
  ASSERT_EQ(recorded->analytics.size(), 1u);
  EXPECT_EQ(recorded->analytics[0].first, "page.view");
  EXPECT_EQ(recorded->analytics[0].second, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

// ---- post-apply effects ----

class PostApply : public ActorFixture {};

TEST_F(PostApply, ScopeChecksAndTheirOwnTasks) {
  struct Row {
    const char* label;
    store::GenericCommand command;
    std::string logged;   // error line, or empty
    std::string handler;  // task started, or empty
  };
  const Scope project = store::ProjectScope{"p"};
  const Scope clip = store::ClipScope{"s", "t", "c", "p"};
  // The first two rows share a scope and differ only in the flag: switching a source off needs no
  // source scope and logs nothing, while switching it on does. A clip scope is enough for the
  // binding update because it names a project.
  std::vector<Row> rows = {
      {"enabled false", make_command(cmd::ProjectSourceEnabledUpdate{false}, project), "", ""},
      {"enabled project scope", make_command(cmd::ProjectSourceEnabledUpdate{true}, project),
       "No project source scope in project source enabled update command", ""},
      {"enabled no scope", make_command(cmd::ProjectSourceEnabledUpdate{true}),
       "No project scope in project source enabled update command", ""},
      {"binding clip scope", make_command(cmd::ProjectSourceBindingUpdate{}, clip), "",
       "update_latest_project_sources_configs"},
      {"binding source scope", make_command(cmd::ProjectSourceBindingUpdate{}, Scope(store::SourceScope{"x"})),
       "No project scope in project source binding update command", ""},
      {"check for updates", make_command(cmd::RequestCheckForUpdates{}), "", "apply_check_for_updates"},
      {"update", make_command(cmd::RequestUpdate{}), "", "apply_update_request"},
      {"changelog", make_command(cmd::RequestChangelogDialogOpen{}), "", "apply_changelog_dialog_open"},
      {"playback quality", make_command(cmd::SettingsPlaybackQualityUpdate{}), "", "apply_playback_quality_setting"},
      {"other kind", make_command(cmd::ProjectStorageStatusUpdate{}), "", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.label);
    recorded->handlers.clear();
    log::Capture capture;
    auto c = context();
    // Nothing is returned here, since the store change is already done when these effects start. A
    // wrong scope can therefore only be seen in the log.
    dispatch_post_apply_effects(c, row.command);
    run();
    if (row.logged.empty()) {
      // Every scope error in this table begins with "No project", so this is enough to show that
      // the row passed its scope check.
      EXPECT_EQ(capture.count(log::Level::Error, "No project"), 0u);
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Error, row.logged));
    }
    if (row.handler.empty()) {
      EXPECT_TRUE(recorded->handlers.empty());
    } else {
      EXPECT_EQ(recorded->handlers, std::vector<std::string>{row.handler});
    }
  }
  // What the tasks sent.
  auto sent = drain(commands.receiver);
  // The queues were not emptied between rows, so they hold what all the tasks sent, in row order:
  // the binding update's command first, then the changelog's. The three other tasks wrote to the
  // update and playback queues.
  ASSERT_EQ(sent.size(), 2u);
  // The id comes from the clip scope of the binding row, which names the project in its last
  // field.
  EXPECT_EQ(sent[0].kind.get_if<cmd::AppActivityLatestProjectSourcesConfigsUpdate>()->latest_project_id, "p");
  EXPECT_FALSE(sent[0].scope.has_value());
  EXPECT_EQ(sent[1].kind.get_if<cmd::ChangelogDialogUpdate>()->dialog.since_version, "0.21.3");
  auto updates = drain(update_queue.receiver);
  // The check for updates comes from an earlier row than the update, and the queue keeps that
  // order.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(std::get<update::request::CheckForUpdates>(updates[0]).user_requested);
  EXPECT_TRUE(std::holds_alternative<update::request::Update>(updates[1]));
  auto playback = drain(playback_queue.receiver);
  ASSERT_EQ(playback.size(), 1u);
  // A new playback quality takes effect by restarting the playback, so the settings row ends in a
  // Restart request.
  EXPECT_TRUE(std::holds_alternative<playback::request::Restart>(playback[0]));
}

// ---- the loop's road of one command ----

class Loop : public ActorFixture {
 protected:
  // This kind has no handler and goes straight to the store, so the size in a snapshot tells which
  // command was applied last. The interaction number is what makes the change undoable when the
  // scope names a project.
  static store::GenericCommand font_size(double size, std::optional<Scope> scope,
                                         std::optional<std::uint32_t> interaction) {
    return make_command(cmd::TeleprompterFontSizeUpdate{size}, std::move(scope), interaction);
  }
  // Takes what has already been published and stops at the first empty read, so it never waits.
  std::vector<store::StoreUpdate> updates(async::BroadcastReceiver<store::StoreUpdate>& receiver) {
    std::vector<store::StoreUpdate> out;
    while (auto update = receiver.try_recv()) out.push_back(std::move(*update));
    return out;
  }
};

TEST_F(Loop, NumbersRecordsAndPublishesHistoryBeforePatches) {
  auto c = context();
  // The subscription comes before the first command, so that none of the updates is missed.
  auto receiver = store::store_manager_subscribe(manager);
  const Scope project = store::ProjectScope{"p"};

  handle(c, font_size(20, project, 7));  // undoable
  handle(c, font_size(22, project, std::nullopt));  // not recorded
  handle(c, font_size(24, Scope(store::SettingsScope{}), 8));  // no project: no history

  auto seen = updates(receiver);
  // Three commands make four updates: the first gives a history update and then its patch, the
  // other two a patch each. A subscriber thus knows the new undo state before it sees the change.
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(seen[0].is<store::StoreUpdate::History>());
  EXPECT_EQ(seen[0].get_if<store::StoreUpdate::History>()->update, (store::HistoryUpdate{"p", 1, 0}));
  ASSERT_TRUE(seen[1].is<store::StoreUpdate::Patch>());
  ASSERT_TRUE(seen[2].is<store::StoreUpdate::Patch>());
  ASSERT_TRUE(seen[3].is<store::StoreUpdate::Patch>());
  std::vector<std::uint32_t> sequences;
  for (size_t i = 1; i < 4; ++i)
    for (const auto& record : seen[i].get_if<store::StoreUpdate::Patch>()->records) sequences.push_back(record.sequence);
  // One record for each patch, numbered through all commands. Neither the missing interaction of
  // the second nor the settings scope of the third leaves a gap.
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(snapshot().root.teleprompter.font_size, 24.0);
}

TEST_F(Loop, AFailedDispatchIsLoggedAndReportedAndTheNextCommandGoesOn) {
  log::Capture capture;
  auto c = context();
  handle(c, make_command(cmd::RequestUndo{}));
  // The same error is written with two different openings, one for the log and one for the crash
  // report.
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to handle command: No project scope in undo command"));
  ASSERT_EQ(recorded->crash_reports.size(), 1u);
  EXPECT_EQ(recorded->crash_reports[0], "error while handling command: No project scope in undo command");

  // The context is the one that just failed. This command has neither scope nor interaction and is
  // still applied.
  handle(c, font_size(30, std::nullopt, std::nullopt));
  EXPECT_EQ(snapshot().root.teleprompter.font_size, 30.0);
}

TEST_F(Loop, AConsumedRequestNeverReachesTheStoreNorItsEffects) {
  auto c = context();
  auto receiver = store::store_manager_subscribe(manager);
  handle(c, make_command(cmd::RequestPlaybackPlay{}));
  // The receiver was subscribed before the request, so an empty list means that the store
  // published neither a patch nor a history update for it.
  EXPECT_TRUE(updates(receiver).empty());
  // Exactly one task started, so the post-apply effects were not run for the consumed request.
  EXPECT_EQ(recorded->handlers, std::vector<std::string>{"handle_playback_play"});
  auto played = drain(playback_queue.receiver);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<playback::request::Play>(played[0]));
}

TEST_F(Loop, SlowHandlersWarnAboveTenMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The starting point itself does not matter, as only differences between the clock readings are
  // used.
  const std::chrono::steady_clock::time_point t0{};
  struct Row {
    nanoseconds dispatch, effects;
    std::vector<std::string> warnings;
  };
  // The limit is exclusive: exactly 10 ms passes in silence for both stages. One nanosecond more
  // gives a warning, which still reads 10ms because the time is cut to whole milliseconds. Each
  // stage is timed on its own, so two times 10 ms do not add up to a slow command.
  std::vector<Row> rows = {
      {milliseconds(10), milliseconds(10), {}},
      {milliseconds(10) + nanoseconds(1), nanoseconds(0),
       {"Effect handler for command 'request.check_for_updates' took 10ms to complete"}},
      {nanoseconds(0), milliseconds(1234),
       {"Effect handler (post-store) for command 'request.check_for_updates' took 1234ms to complete"}},
  };
  for (const auto& row : rows) {
    log::Capture capture;
    // The loop reads the clock four times for a command: before and after the dispatch, then
    // before and after the effects. The four values have to stay in that order, or the wrong stage
    // would be blamed.
    recorded->now = {t0, t0 + row.dispatch, t0, t0 + row.effects};
    auto c = context();
    // This kind goes on to the store and has a post-apply effect, so a single command passes
    // through both of the timed stages.
    handle(c, make_command(cmd::RequestCheckForUpdates{}));
    std::vector<std::string> warnings;
    for (const auto& record : capture.records())
      if (record.level == log::Level::Warn) warnings.push_back(record.message);
    EXPECT_EQ(warnings, row.warnings);
    // Every row leaves a request from the effect's task in this queue, so it is emptied before the
    // next one.
    drain(update_queue.receiver);
  }
}

TEST_F(Loop, AnalyticsOfTheListedKinds) {
  auto c = context();
  handle(c, make_command(cmd::FeedbackReportingStatusUpdate{store::FeedbackReportingStatus::Pending{}}));
  handle(c, make_command(cmd::FeedbackReportingStatusUpdate{store::FeedbackReportingStatus::Success{}}));
  handle(c, make_command(cmd::FeedbackReportingDialogOpen{}));
  std::vector<std::string> names;
  for (const auto& [name, properties] : recorded->analytics) names.push_back(name);
  // The pending status reports nothing: three commands give two events, in the order they were
  // handled.
  EXPECT_EQ(names, (std::vector<std::string>{"feedback.send.succeeded", "feedback.dialog.open"}));
}

TEST_F(Loop, EndsOnTheStopTokenAndSignalsItsEnd) {
  auto c = context();
  ShutdownSignal shutdown;
  auto [tx, rx] = async::Channel<store::GenericCommand>(4);
  auto running = async::testing::start(io, command_actor_loop(c, std::move(rx), shutdown));
  run();
  // With an empty queue and no stop request the loop has to be waiting, not finished.
  EXPECT_FALSE(running->done);
  shutdown.request_stop();
  run();
  EXPECT_TRUE(running->done);
  // The loop cancels this token itself as it ends, so that others can wait for the end after
  // asking for it.
  EXPECT_TRUE(shutdown.done.is_cancelled());
  // The receiver was moved into the loop and is gone with it, so a late sender gets an error
  // instead of filling a queue that nobody reads.
  EXPECT_FALSE(tx.try_send(make_command(cmd::RequestPlaybackPlay{})).has_value());
}

// A shutdown request ends the loop before any command still queued, whether it came before the
// loop looked at its sources or while the loop was handling a command (held here at the store's
// lock): the command under way is applied, the queued ones never are, and later sends fail. The
// rows are repeated, so that a loop that let a draw decide between the two sources would be
// caught handling a queued command.
TEST_F(Loop, AShutdownLeavesTheQueuedCommandsUnhandled) {
  struct Row {
    const char* label;
    bool while_handling;
  };
  for (const Row row : {Row{"before the loop looks", false}, Row{"while the loop handles a command", true}}) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      // Read again in every round, since rounds that handle a command leave their size in the
      // store for the next one.
      const double before = snapshot().root.teleprompter.font_size;
      // Each round uses sizes that cannot be mistaken for one another: round 3 sends 33, 133 and
      // 233. A final 133 or 233 would mean that a queued command had been handled.
      const double first = 30 + round;
      auto c = context();
      ShutdownSignal shutdown;
      auto [tx, rx] = async::Channel<store::GenericCommand>(4);
      for (double size : {first, first + 100, first + 200})
        ASSERT_TRUE(tx.try_send(font_size(size, Scope(store::SettingsScope{}), std::nullopt)));
      // Empty in the rows that stop early. When it holds the store's read lock, the loop cannot
      // apply its first command until held is reset.
      decltype(manager->store->try_read()) held;
      if (row.while_handling) {
        held = manager->store->try_read();
        ASSERT_TRUE(held.has_value());
      } else {
        shutdown.request_stop();
      }
      auto running = async::testing::start(io, command_actor_loop(c, std::move(rx), shutdown));
      run();
      if (row.while_handling) {
        // The loop has taken the first command and is stuck at the lock, with two more behind it
        // in the queue.
        EXPECT_FALSE(running->done);
        // The stop request and the release both come before the next run(). When the loop is done
        // with its first command it therefore finds the stop and the queued commands ready at the
        // same time, which is the choice being tested.
        shutdown.request_stop();
        held.reset();
        run();
      }
      ASSERT_TRUE(running->done);
      EXPECT_TRUE(shutdown.done.is_cancelled());
      // In round 3 this is 33 when the command was under way, and the size from before the round
      // when the stop came first.
      EXPECT_EQ(snapshot().root.teleprompter.font_size, row.while_handling ? first : before);
      EXPECT_FALSE(tx.try_send(font_size(1, Scope(store::SettingsScope{}), std::nullopt)).has_value());
    }
  }
}

// A medium's location that a command sets is a file the import would take: a regular file of
// its own that reads as media. Anything else (a system file, a folder, a fifo, a device, a link,
// a file that only has a media name) fails the command with the reason and leaves the store as
// it was; the recording and the picture a user has are taken, with their cursor files.
class MediaLocation : public Loop {
 protected:
  void SetUp() override {
    // Runs ffmpeg through the shell and returns its status, with zero for success, so a machine
    // without ffmpeg fails in the set-up and not in a later row.
    const auto make = [](const std::string& args) { return std::system(("ffmpeg -v error -y " + args).c_str()); };
    ASSERT_EQ(make("-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 "
                   "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + (dir / "take.mp4").string() + "'"), 0);
    // The extension is in capitals on purpose: the picture has to be taken all the same.
    ASSERT_EQ(make("-f lavfi -i color=c=red:size=32x16 -frames:v 1 '" + (dir / "photo.PNG").string() + "'"), 0);
    std::ofstream(dir / "take.cursor") << "cursor";
    // The name passes a check of the extension, so only reading the content can tell that this is
    // not a recording.
    std::ofstream(dir / "passwd.mp4") << "root:x:0:0:root:/root:/bin/bash\n";
    std::ofstream(dir / "notes.txt") << "notes";
    fs::create_directory(dir / "folder.mp4");
    // Opening a fifo to read waits until somebody writes to it. The check has to look at the
    // file's type first, or the test would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    // The link leads to the good recording, so being a link is the only thing that can get it
    // refused.
    fs::create_symlink(dir / "take.mp4", dir / "link.mp4");
    // Puts a project "p" in the store with a medium "m" at an old location, a scene "s" and a
    // wallpaper "w", which the scopes used below refer to. The old path is only a value to compare
    // with and need not exist.
    edit_store([](store::Store& s) {
      store::Media m;
      m.id = "m";
      m.location = "/old/take.mp4";
      s.root.projects["p"].id = "p";
      s.root.projects["p"].medias["m"] = m;
      s.root.projects["p"].scenes["s"].id = "s";
      s.root.projects["p"].wallpapers["w"].id = "w";
    });
  }
  // Runs the command through the loop. One that a handler took runs until the handler has told
  // its outcome in the log (it ends on the pool for blocking work); one that went to the store as
  // it came is done when the loop is. The wait reads the log only: a test of the store would run
  // the loop itself, could run the handler's last step there, and the wait would then block on
  // a loop with nothing more to come.
  void run_command(store::GenericCommand command, log::Capture& capture) {
    auto c = context();
    recorded->handlers.clear();
    // The count is taken before the command is handled, because the handler may log its outcome at
    // any moment after that.
    const size_t before = outcomes(capture);
    handle(c, std::move(command));
    // No recorded handler means that the command went to the store as it came, and waiting for an
    // outcome line would never end.
    if (recorded->handlers.empty()) return;
    io.restart();
    auto work = asio::make_work_guard(io);
    while (outcomes(capture) == before) io.run_one();
  }
  // Counts the lines that can end a handler's work: the shared failure line and the two successes,
  // one for a single location and one for a page's command. A new or reworded outcome line has to
  // be added here, or run_command waits for ever.
  static size_t outcomes(const log::Capture& capture) {
    return capture.count(log::Level::Error, "Failed to dispatch command") +
           capture.count(log::Level::Info, "Media location set to") +
           capture.count(log::Level::Info, "file(s) that a page's command");
  }
  void update(std::string location, std::optional<std::string> cursor, log::Capture& capture) {
    run_command(make_command(cmd::MediaLocationUpdate{std::move(location), std::move(cursor)},
                             Scope(store::MediaScope{"p", "m"})),
                capture);
  }
  static store::Media medium(const store::Store& s) { return s.root.projects.at("p").medias.at("m"); }
  // Returns a copy, so callers can look into it without minding how long the snapshot lives.
  static store::Project project(const store::Store& s) { return s.root.projects.at("p"); }

  test_support::TempDir dir{"ostrel-media-location"};
};

TEST_F(MediaLocation, OnlyAFileTheImportWouldTakeBecomesTheLocation) {
  struct Row {
    std::string label;
    std::string location;
    std::optional<std::string> cursor;
    std::string refusal;  // empty: taken
  };
  const std::string d = dir.path().string();
  // The reasons show the order of the checks. /dev/zero has no extension either, yet it is refused
  // for its type, while /etc/passwd is a regular file and only then fails on the format. For the
  // text file with a media name only the start of the message is fixed, as the rest comes from
  // reading its content.
  const Row rows[] = {
      {"a system file", "/etc/passwd", std::nullopt, "Refused the media location /etc/passwd: Invalid file format None"},
      {"a text file with a media name", d + "/passwd.mp4", std::nullopt, "Refused the media location " + d + "/passwd.mp4: "},
      {"a text file", d + "/notes.txt", std::nullopt, "Invalid file format Some(\"txt\")"},
      {"a folder", d + "/folder.mp4", std::nullopt, "folder.mp4: File is not a regular file"},
      {"a fifo", d + "/fifo.mp4", std::nullopt, "fifo.mp4: File is not a regular file"},
      {"a device", "/dev/zero", std::nullopt, "/dev/zero: File is not a regular file"},
      {"a link", d + "/link.mp4", std::nullopt, "link.mp4: File is a link"},
      {"nothing there", d + "/gone.mp4", std::nullopt, "gone.mp4: File does not exist"},
      {"a cursor file that is a folder", d + "/take.mp4", d + "/folder.mp4",
       "Refused the cursor tracking location " + d + "/folder.mp4: File is not a regular file"},
      {"a recording with its cursor file", d + "/take.mp4", d + "/take.cursor", ""},
      {"a picture", d + "/photo.PNG", std::nullopt, ""},
  };
  // Carried from row to row: a refusal has to leave the location of the last row that was taken,
  // and the old path until there is one. With a bad cursor file the good location beside it is not
  // set either.
  std::optional<std::string> expected = "/old/take.mp4";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture capture;
    update(row.location, row.cursor, capture);
    const auto now = snapshot();
    if (row.refusal.empty()) {
      expected = row.location;
      EXPECT_TRUE(capture.contains(log::Level::Info, "Media location set to " + row.location));
      // The picture comes after the recording and brings no cursor file, so this also shows that
      // the earlier cursor location is cleared rather than kept.
      EXPECT_EQ(medium(now).cursor_tracking_location, row.cursor);
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Error, row.refusal)) << row.refusal;
    }
    EXPECT_EQ(medium(now).location, expected);
  }
}

// The other commands that set files a page could send: a medium's location and cursor file in
// "media.create", "media.batch_update", "take.create" and "project.create", a wallpaper's image in
// "project.wallpapers.update" and "project.wallpaper.high_res_path.update". A page's (a command
// with a source window) are checked as one location is, and one file refused leaves the store as
// it was; the program's own (no window) and a page's that set no file go to the store as they come.
TEST_F(MediaLocation, APagesCommandsSetOnlyFilesTheImportWouldTake) {
  const std::string d = dir.path().string();
  // A source window is the only thing that marks a command as a page's. The same command without
  // it is the program's own and is not checked.
  const auto from_page = [](store::GenericCommand command) {
    command.source_window = 1;
    return command;
  };
  const auto media = [](const std::string& id, std::optional<std::string> location,
                        std::optional<std::string> cursor = std::nullopt) {
    store::Media m;
    m.id = id;
    m.location = std::move(location);
    m.cursor_tracking_location = std::move(cursor);
    return m;
  };
  const auto take = [](const std::string& id) {
    store::Take t;
    t.id = id;
    return t;
  };
  const auto wallpapers = [](std::optional<std::string> thumbnail) {
    store::Wallpaper w;
    w.id = "w";
    w.thumbnail_path = std::move(thumbnail);
    return cmd::ProjectWallpapersUpdate{{{"w", w}}};
  };
  // Aims at the medium "m" from the set-up and leaves the field after the id unset.
  const auto update = [](std::optional<std::string> location, std::optional<std::string> cursor = std::nullopt) {
    return store::MediaBatchUpdate{"m", std::nullopt, std::move(location), std::move(cursor)};
  };
  // The file sits inside a whole new project, so the check has to look through the media that the
  // project brings along.
  const auto new_project = [&](std::optional<std::string> location) {
    store::Project q;
    q.id = "q";
    q.medias["n"] = media("n", std::move(location));
    return cmd::ProjectCreate{q};
  };
  const Scope in_project(store::ProjectScope{"p"});
  const Scope in_scene(store::SceneScope{"p", "s"});
  const Scope wallpaper(store::WallpaperScope{"w", "p"});
  using Taken = std::function<bool(const store::Store&)>;
  struct Row {
    std::string label;
    store::GenericCommand command;
    std::string refusal;  // empty: taken, as `taken` tells
    // Asked only in rows without a refusal. A refused row is judged by comparing all projects with
    // those from before.
    Taken taken = {};
  };
  const auto has_medium = [](std::string id, std::optional<std::string> location) -> Taken {
    // The values are captured by copy because the returned function is called long after
    // has_medium has ended.
    return [id, location](const store::Store& s) {
      // project() returns a temporary. Binding a reference to its member keeps the whole of it
      // alive to the end of the function.
      const auto& medias = project(s).medias;
      return medias.contains(id) && medias.at(id).location == location;
    };
  };
  // Two refused rows mix good and bad files, a batch whose second update is a link and a take
  // whose second medium is a device, to show that the good one is not applied alone. The path with
  // a line feed is logged with a backslash and an n, as a raw one would break the log line in two.
  // The program's own rows name files that need not exist.
  const Row rows[] = {
      {"a page's medium at a system file",
       from_page(make_command(cmd::MediaCreate{media("a", "/etc/passwd")}, in_project)),
       "Refused the media location /etc/passwd: Invalid file format None"},
      {"a page's medium with a fifo as its cursor file",
       from_page(make_command(cmd::MediaCreate{media("a", d + "/take.mp4", d + "/fifo.mp4")}, in_project)),
       "Refused the cursor tracking location " + d + "/fifo.mp4: File is not a regular file"},
      {"a page's updates, the second to a link",
       from_page(make_command(cmd::MediaBatchUpdate{{update(d + "/take.mp4"), update(d + "/link.mp4")}}, in_project)),
       "link.mp4: File is a link"},
      {"a page's take with a device among its media",
       from_page(
           make_command(cmd::TakeCreate{take("t"), {media("a", d + "/take.mp4"), media("b", "/dev/zero")}}, in_scene)),
       "Refused the media location /dev/zero: File is not a regular file"},
      {"a page's project with a medium at a text file", from_page(make_command(new_project(d + "/notes.txt"))),
       "Refused the media location " + d + "/notes.txt: Invalid file format Some(\"txt\")"},
      {"a page's wallpaper at a system file", from_page(make_command(wallpapers("/etc/passwd"), in_project)),
       "Refused the wallpaper image /etc/passwd"},
      {"a page's high-resolution wallpaper at a text file with a picture name",
       from_page(make_command(cmd::ProjectWallpaperHighResPathUpdate{d + "/passwd.mp4"}, wallpaper)),
       "Refused the wallpaper image " + d + "/passwd.mp4"},
      {"a page's path with a line feed is escaped in the log",
       from_page(make_command(cmd::MediaCreate{media("a", d + "/x\nFailed.mp4")}, in_project)),
       "Refused the media location " + d + "/x\\nFailed.mp4: File does not exist"},
      // taken
      {"a page's medium at a recording with its cursor file",
       from_page(make_command(cmd::MediaCreate{media("a", d + "/take.mp4", d + "/take.cursor")}, in_project)), "",
       has_medium("a", d + "/take.mp4")},
      {"a page's take with a picture",
       from_page(make_command(cmd::TakeCreate{take("t"), {media("b", d + "/photo.PNG")}}, in_scene)), "",
       has_medium("b", d + "/photo.PNG")},
      {"a page's update to a recording",
       from_page(make_command(cmd::MediaBatchUpdate{{update(d + "/take.mp4")}}, in_project)), "",
       has_medium("m", d + "/take.mp4")},
      {"a page's wallpaper at a picture", from_page(make_command(wallpapers(d + "/photo.PNG"), in_project)), "",
       [&](const store::Store& s) { return project(s).wallpapers.at("w").thumbnail_path == d + "/photo.PNG"; }},
      {"a page's medium without a file",
       from_page(make_command(cmd::MediaCreate{media("c", std::nullopt)}, in_project)), "",
       has_medium("c", std::nullopt)},
      {"the program's own medium, wherever its file is",
       make_command(cmd::MediaCreate{media("e", "/elsewhere/take.mp4")}, in_project), "",
       has_medium("e", "/elsewhere/take.mp4")},
      {"the program's own update after a project moved",
       make_command(cmd::MediaBatchUpdate{{update("/moved/m.mp4", "/moved/m.cursor")}}, in_project), "",
       has_medium("m", "/moved/m.mp4")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture capture;
    // The store is not reset between rows, so each is compared with the state it started from.
    // Keeping the whole map also shows a new project that was added in spite of a refusal.
    const auto before = snapshot().root.projects;
    run_command(row.command, capture);
    const auto now = snapshot();
    if (row.refusal.empty()) {
      EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
      // run_command has already waited for the handler's outcome line, and the snapshot was taken
      // after that, so the change has to be there by now.
      EXPECT_TRUE(row.taken(now));
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Error, row.refusal)) << row.refusal;
      // Checked over all projects and not just the medium in question, so a change applied in part
      // fails the row too.
      EXPECT_EQ(now.root.projects, before);
    }
  }
}
}  // namespace
}  // namespace ostrel::app::actors::command
