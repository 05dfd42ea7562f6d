// Undo and redo over a real store manager, the deletions with their confirmations, and the
// short handlers, each driven through the dispatcher with scripted fakes behind the handles.
#include <gtest/gtest.h>

#include <limits>

#include "command_actor_support.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
using store::Scope;

// Commands go in through `handle`, and their effects are read back from the store, the update
// broadcast, the fake actors' queues, the recorded dialogs and the log. A follow-up command sent
// by a handler lands in the `commands` queue, where the test drains and inspects it, so a
// confirmed deletion shows up as a queued command and not as a changed store. `handle` hands no
// result to the test, which is why failures are looked up in a `log::Capture` that has to exist
// before the command runs. Draining also empties a queue, which lets the table tests reuse one
// fixture for row after row.
class History : public ActorFixture {
 protected:
  const Scope project = store::ProjectScope{"p"};

  // Interaction and transaction are the two keys by which edits are grouped for undo. The tests
  // below use both: edits with different interactions but one transaction form a group, and so do
  // edits that share only the interaction.
  store::GenericCommand font_size(double size, std::optional<std::uint32_t> interaction,
                                  std::optional<std::uint32_t> transaction = std::nullopt) {
    return make_command(cmd::TeleprompterFontSizeUpdate{size}, project, interaction, transaction);
  }
  // Returns the sizes of the undo and redo stacks of project "p". Both the map of histories and
  // the single history sit behind their own asynchronous lock, so the outer read is held while the
  // inner one is awaited. A project without a history gives {99, 99}, which cannot be mistaken for
  // an empty history's {0, 0}.
  std::pair<size_t, size_t> counts() {
    auto map = async::testing::run_to_end(io, [](store::StoreManagerHandle m) -> asio::awaitable<std::pair<size_t, size_t>> {
      auto held = co_await m->history->read();
      auto found = held->find("p");
      if (found == held->end()) co_return std::pair<size_t, size_t>{99, 99};
      auto history = co_await found->second->read();
      co_return std::pair<size_t, size_t>{history->undo.size(), history->redo.size()};
    }(manager));
    return map;
  }
  // Takes what is already waiting in the receiver and stops at the first empty `try_recv`, so it
  // never waits. The command must have been handled before this is called, and a second call
  // returns only newer updates.
  std::vector<store::StoreUpdate> updates(async::BroadcastReceiver<store::StoreUpdate>& receiver) {
    std::vector<store::StoreUpdate> out;
    while (auto update = receiver.try_recv()) out.push_back(std::move(*update));
    return out;
  }
};

// The edits with sizes 20, 30 and 40 have interactions 2, 3 and 4 but share transaction 5, so one
// undo takes back all three and returns to 10. The stacks go from {4, 0} to {1, 3}, and one redo
// brings back {4, 0} and size 40.
TEST_F(History, UndoAndRedoMoveAWholeGroupAndPublishRecordsThenCounts) {
  auto c = context();
  handle(c, font_size(10, 1));
  handle(c, font_size(20, 2, 5));
  handle(c, font_size(30, 3, 5));
  handle(c, font_size(40, 4, 5));
  ASSERT_EQ(counts(), (std::pair<size_t, size_t>{4, 0}));
  // Subscribing after the four edits keeps their updates out of the receiver, so the two updates
  // counted below both come from the undo.
  auto receiver = store::store_manager_subscribe(manager);

  handle(c, make_command(cmd::RequestUndo{}, project));
  EXPECT_EQ(snapshot().root.teleprompter.font_size, 10.0);
  EXPECT_EQ(counts(), (std::pair<size_t, size_t>{1, 3}));
  // The order matters here: the patch with the changes comes first and the new stack sizes second.
  // The whole group travels in one patch of three records. The four edits came before it, so the
  // undo's records are numbered 5 to 7; undoing advances the sequence and does not reuse old
  // numbers.
  auto seen = updates(receiver);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].is<store::StoreUpdate::Patch>());
  const auto& records = seen[0].get_if<store::StoreUpdate::Patch>()->records;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].sequence, 5u);
  EXPECT_EQ(records[2].sequence, 7u);
  EXPECT_EQ(seen[1].get_if<store::StoreUpdate::History>()->update, (store::HistoryUpdate{"p", 1, 3}));

  handle(c, make_command(cmd::RequestRedo{}, project));
  EXPECT_EQ(snapshot().root.teleprompter.font_size, 40.0);
  EXPECT_EQ(counts(), (std::pair<size_t, size_t>{4, 0}));
}

TEST_F(History, AGroupThatFailsPartWayIsRolledBackAndStaysUndoable) {
  // Three entries of one interaction; the patch sequence runs out in the middle of their undo.
  edit_store([](store::Store& store) { store.patch_sequence = std::numeric_limits<std::uint32_t>::max() - 4; });
  // Starting from max - 4, the three edits bring the counter to max - 1. Undoing them would need
  // three more steps, but only one is left before the 32-bit maximum, so the undo fails after it
  // has begun.
  auto c = context();
  handle(c, font_size(20, 1));
  // An edit of another kind under the same interaction puts different parts of the store into one
  // group. The rollback therefore has to restore more than the font size.
  handle(c, make_command(cmd::LogsDialogOpen{std::string("s")}, project, 1));
  handle(c, font_size(22, 1));
  const auto before = snapshot();
  ASSERT_EQ(counts(), (std::pair<size_t, size_t>{3, 0}));
  auto receiver = store::store_manager_subscribe(manager);

  log::Capture capture;
  handle(c, make_command(cmd::RequestUndo{}, project));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Patch sequence is not contiguous"));
  // Comparing whole snapshots catches any step of the undo that was left applied. The stacks must
  // stay at {3, 0} too, since the group remains undoable, and subscribers must not hear of changes
  // that were taken back.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(counts(), (std::pair<size_t, size_t>{3, 0}));
  EXPECT_TRUE(updates(receiver).empty());
}

TEST_F(History, EdgesOfUndo) {
  auto c = context();
  log::Capture capture;
  // No history for the project yet.
  handle(c, make_command(cmd::RequestUndo{}, project));
  // A project gets its history with its first edit, so an undo before that is reported as a
  // missing project and not treated as an empty stack.
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Project not found"));
  // A history with nothing to undo: nothing published, nothing logged.
  handle(c, font_size(10, std::nullopt));
  auto receiver = store::store_manager_subscribe(manager);
  // The error from the first half is still in the capture. Without clearing it, the check for an
  // empty log at the end would fail.
  capture.clear();
  handle(c, make_command(cmd::RequestUndo{}, project));
  EXPECT_TRUE(updates(receiver).empty());
  EXPECT_TRUE(capture.records().empty());
}

// ---- takes and scenes ----

class Deletion : public ActorFixture {
 protected:
  // Seeds project "p" with scene "s" and, on request, take "t". The take is the part that matters:
  // a scene that holds one is deleted only after a confirmation, an empty one at once. Ids repeat
  // their map keys because lookups go by key while the objects carry their own id.
  void add_scene(bool with_take) {
    auto c = context();
    store::Project project;
    project.id = "p";
    store::Scene scene;
    scene.id = "s";
    if (with_take) {
      store::Take take;
      take.id = "t";
      scene.takes.emplace("t", take);
    }
    project.scenes.emplace("s", scene);
    edit_store([&](store::Store& store) { store.root.projects.emplace(project.id, project); });
  }
};

// The store is left without any project, so the rows show that the handler asks and forwards
// without looking the take up. Cancelling sends nothing, and it is not logged as an error either.
TEST_F(Deletion, TakeDeletionAsksAndSendsWhatWasConfirmed) {
  struct Row {
    const char* label;
    std::optional<Scope> scope;
    bool close_preview;
    dialog::DialogAnswer answer;
    std::vector<std::string> sent;
  };
  const Scope take = store::TakeScope{"p", "s", "t"};
  // The preview is closed only when this was asked for and a project can be found from the scope.
  // A source scope or no scope at all names no project, so those rows send `take.delete` alone
  // although `close_preview` is true.
  std::vector<Row> rows = {
      {"cancelled", take, true, dialog::DialogAnswer::Cancel, {}},
      {"confirmed with close", take, true, dialog::DialogAnswer::Ok,
       {"take.delete", "project.take_preview_dialog.close"}},
      {"confirmed without close", take, false, dialog::DialogAnswer::Ok, {"take.delete"}},
      {"no project scope", Scope(store::SourceScope{"x"}), true, dialog::DialogAnswer::Ok, {"take.delete"}},
      {"no scope", std::nullopt, true, dialog::DialogAnswer::Ok, {"take.delete"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture capture;
    // Each row gets exactly one scripted answer and an empty list of dialogs, so the count of one
    // below belongs to this row alone.
    recorded->answers = {row.answer};
    recorded->dialogs.clear();
    auto c = context();
    handle(c, make_command(cmd::RequestTakeDelete{row.close_preview}, row.scope, 9));
    ASSERT_EQ(recorded->dialogs.size(), 1u);
    EXPECT_EQ(recorded->dialogs[0].title, "Delete take?");
    EXPECT_FALSE(recorded->dialogs[0].critical);
    auto sent = drain(commands.receiver);
    std::vector<std::string> kinds;
    for (const auto& s : sent) kinds.emplace_back(store::command_kind_name(s.kind));
    EXPECT_EQ(kinds, row.sent);
    if (!sent.empty()) {
      // The deletion keeps the request's scope and interaction as they came, even when the scope
      // is absent. The close command differs in both: it is addressed to the project, and it
      // carries no interaction, so it does not join the deletion's group.
      EXPECT_EQ(sent[0].scope, row.scope);
      EXPECT_EQ(sent[0].interaction, 9u);
    }
    if (sent.size() == 2) {
      EXPECT_EQ(sent[1].scope, Scope(store::ProjectScope{"p"}));
      EXPECT_FALSE(sent[1].interaction.has_value());
    }
    EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command"), 0u);
  }
}

// Because scene "s" holds a take, the request asks first, and it does so with a critical dialog,
// unlike the deletion of a single take. After Cancel the queue is empty and no error is logged;
// the same request answered with Ok then sends one deletion that keeps interaction 4.
TEST_F(Deletion, ARefusedSceneDeletionIsAQuietSuccess) {
  add_scene(true);
  log::Capture capture;
  recorded->answers = {dialog::DialogAnswer::Cancel};
  auto c = context();
  handle(c, make_command(cmd::RequestProjectSceneDelete{}, Scope(store::SceneScope{"p", "s"}), 4));
  ASSERT_EQ(recorded->dialogs.size(), 1u);
  EXPECT_TRUE(recorded->dialogs[0].critical);
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command"), 0u);

  recorded->answers = {dialog::DialogAnswer::Ok};
  handle(c, make_command(cmd::RequestProjectSceneDelete{}, Scope(store::SceneScope{"p", "s"}), 4));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].kind.is<cmd::ProjectSceneDelete>());
  EXPECT_EQ(sent[0].interaction, 4u);
}

// No dialog answer is scripted, since neither request may ask. The empty scene is deleted straight
// away, while the unknown scene fails during the lookup, before there is anything to confirm.
TEST_F(Deletion, ASceneWithoutTakesGoesWithoutAskingAndAMissingSceneFails) {
  add_scene(false);
  log::Capture capture;
  auto c = context();
  handle(c, make_command(cmd::RequestProjectSceneDelete{}, Scope(store::SceneScope{"p", "s"})));
  EXPECT_TRUE(recorded->dialogs.empty());
  EXPECT_EQ(drain(commands.receiver).size(), 1u);
  handle(c, make_command(cmd::RequestProjectSceneDelete{}, Scope(store::SceneScope{"p", "gone"})));
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Failed to dispatch command: Scene not found for scene delete command"));
  EXPECT_TRUE(recorded->dialogs.empty());
}

// The position -5 and the absent scene both pass through: this handler neither checks the range
// nor reads the store, so such checks belong to whoever carries out `ProjectSceneSplit`.
TEST_F(Deletion, ASplitIsForwardedUnchanged) {
  auto c = context();
  handle(c, make_command(cmd::RequestProjectSceneSplit{-5}, Scope(store::SceneScope{"p", "s"}), 2));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind.get_if<cmd::ProjectSceneSplit>()->position, -5);
  EXPECT_EQ(sent[0].interaction, 2u);
}

// ---- forwarders and application requests ----

class Forwarders : public ActorFixture {};

// Requests to one actor keep the order in which they were made, and their values are not clamped:
// the seek to -2.5 arrives as -2.5.
TEST_F(Forwarders, PlaybackAndPlayerRequestsReachTheirActorsUnchanged) {
  auto c = context();
  handle(c, make_command(cmd::RequestPlaybackSetParameter{"skip_transitions", "true"}));
  handle(c, make_command(cmd::RequestPlaybackRestart{}));
  handle(c, make_command(cmd::RequestPlayerSeek{"m", -2.5}));
  auto playback = drain(playback_queue.receiver);
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(std::get<playback::request::SetParameter>(playback[0]).key, "skip_transitions");
  EXPECT_TRUE(std::holds_alternative<playback::request::Restart>(playback[1]));
  auto player = drain(player_queue.receiver);
  ASSERT_EQ(player.size(), 1u);
  EXPECT_EQ(std::get<player::request::Seek>(player[0]).time, -2.5);
}

TEST_F(Forwarders, AnEndedActorIsTheHandlersError) {
  log::Capture capture;
  // Closing the receiving end stands for an actor that has ended. The send then fails, and the
  // handler has to report this instead of dropping the request silently.
  playback_queue.receiver.close();
  auto c = context();
  handle(c, make_command(cmd::RequestPlaybackPause{}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Playback actor request queue closed"));
}

TEST_F(Forwarders, DeveloperToolsOpenOnlyInTheDevScope) {
  log::Capture capture;
  auto prod = context();
  handle(prod, make_command(cmd::RequestOpenDevtools{}));
  EXPECT_TRUE(drain(window_queue.receiver).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Developer tools are only available in the dev execution scope"));

  // The scope is changed before the second context is built, so that this context is made under
  // Dev. The refusal above has to leave the window queue empty, otherwise the count of one request
  // below would be off.
  execution_scope = scope::ExecutionScope::Dev;
  auto dev = context();
  handle(dev, make_command(cmd::RequestOpenDevtools{}));
  auto requests = drain(window_queue.receiver);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<window::request::OpenDevtools>(requests[0]));
}

// One command fans out into two, and the refresh of the automatic bindings must be queued ahead of
// the refresh of the available kinds.
TEST_F(Forwarders, SourcesUpdateAsksForBothRefreshesInOrderAndIsApplied) {
  auto c = context();
  handle(c, make_command(cmd::SourcesUpdate{}));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].kind.is<cmd::RequestSourcesRefreshAutoBindings>());
  EXPECT_TRUE(sent[1].kind.is<cmd::RequestSourcesRefreshAvailableSourceKinds>());
}

// The handler polls the store on the fake clock. After 1.2 s without a project, the edit alone
// sends nothing; the next 100 ms bring another attempt, which finds "p" at 1.3 s in total, well
// within the limit of 3 s.
TEST_F(Forwarders, ActiveToolWaitsForAShownProject) {
  auto c = context();
  handle(c, make_command(cmd::RequestProjectActiveToolUpdate{store::ActiveProjectTool::Edit}));
  EXPECT_TRUE(drain(commands.receiver).empty());
  // The project shows up 1.2 s later: the next attempt finds it.
  async::advance_and_run(io, clock, std::chrono::milliseconds(1200));
  edit_store([](store::Store& store) { store.root.app.active_screen = store::ActiveScreen::Project{"p"}; });
  EXPECT_TRUE(drain(commands.receiver).empty());
  async::advance_and_run(io, clock, std::chrono::milliseconds(100));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind.get_if<cmd::SelectActiveProjectTool>()->tool, store::ActiveProjectTool::Edit);
  EXPECT_EQ(sent[0].scope, Scope(store::ProjectScope{"p"}));

  // Nothing shown for 3 s: the wait times out and nothing is sent.
  edit_store([](store::Store& store) { store.root.app.active_screen = store::ActiveScreen::Settings{}; });
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectActiveToolUpdate{store::ActiveProjectTool::Record}));
  async::advance_and_run(io, clock, std::chrono::seconds(3));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Unable to wait for condition, timed out"));
}

TEST_F(Forwarders, TheRecordingsExportDialogOpensWithMergedAudioAndVideo) {
  auto c = context();
  // In `ClipScope` the project comes last, unlike in `SceneScope`. The handler narrows the clip's
  // scope to its project, which is why the dialog update is addressed to "p" alone.
  handle(c, make_command(cmd::RequestProjectExportRecordingsDialogOpen{}, Scope(store::ClipScope{"s", "t", "c", "p"})));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind.get_if<cmd::ProjectExportRecordingsDialogUpdate>()->dialog.options.merge_audio_and_video,
            true);
  EXPECT_EQ(sent[0].scope, Scope(store::ProjectScope{"p"}));
}


class StoreHandlers : public ActorFixture {
 protected:
  async::Channel<transcription::TranscriptionActorRequest> transcription_queue{8};

  // Points the context's transcription handle at this fixture's own queue, so the requests can be
  // drained here. The queue belongs to the fixture and outlives the contexts made from it.
  CommandActorContext with_transcription() {
    auto c = context();
    c.transcription.requests =
        RequestSender<transcription::TranscriptionActorRequest>(transcription::kActorName, transcription_queue.sender);
    return c;
  }
};

// Either the setting or `force` is enough to send the request. With both off nothing is queued,
// and the skip is logged as information because it is a choice of the user and not a failure.
TEST_F(StoreHandlers, PendingTranscriptionFollowsTheSettingUnlessForced) {
  struct Row {
    bool automatic, force;
    bool sent;
  };
  const Scope project = store::ProjectScope{"p"};
  for (const auto& row : std::vector<Row>{{false, false, false}, {false, true, true}, {true, false, true}}) {
    edit_store([&](store::Store& store) { store.root.settings.transcribe_clips_automatically = row.automatic; });
    log::Capture capture;
    auto c = with_transcription();
    handle(c, make_command(cmd::RequestProjectTranscribePendingMedias{row.force}, project));
    auto requests = drain(transcription_queue.receiver);
    ASSERT_EQ(requests.size(), row.sent ? 1u : 0u);
    if (row.sent) {
      const auto& r = std::get<transcription::request::TranscribeProjectMedias>(requests[0]);
      EXPECT_EQ(r.project_id, "p");
      EXPECT_TRUE(std::holds_alternative<transcription::selection::Pending>(r.selection));
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Info, "Transcription of pending medias skipped - automatic "
                                                     "transcription is disabled in settings"));
    }
  }
  auto c = with_transcription();
  // Asking twice queues two requests: repeated ones are not merged. The second is inspected to
  // show that it also selects all medias and not just the pending ones.
  handle(c, make_command(cmd::RequestProjectRetranscribeMedias{}, project));
  handle(c, make_command(cmd::RequestProjectRetranscribeMedias{}, project));
  auto all = drain(transcription_queue.receiver);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<transcription::selection::All>(
      std::get<transcription::request::TranscribeProjectMedias>(all[1]).selection));
}

// A kind counts as available only if a source of that kind is connected. The screen is connected
// and gives true, the camera is known but disconnected and gives false, and no microphone is
// listed at all, which gives false as well.
TEST_F(StoreHandlers, AvailableSourceKindsGoToEveryProject) {
  edit_store([](store::Store& store) {
    store::Root& root = store.root;
    store::Source window_source;
    window_source.id = "w";
    window_source.kind = capture_support::SourceKind::Screen{true};
    window_source.status = capture_support::SourceStatus::Connected;
    store::Source camera;
    camera.id = "c";
    camera.kind = capture_support::SourceKind::Camera{};
    camera.status = capture_support::SourceStatus::Disconnected;
    root.app.sources = {{"w", window_source}, {"c", camera}};
    store::Project a, b;
    a.id = "a";
    b.id = "b";
    root.projects = {{"a", a}, {"b", b}};
  });
  auto c = context();
  handle(c, make_command(cmd::RequestSourcesRefreshAvailableSourceKinds{}));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& command : sent) {
    const auto* flags = command.kind.get_if<cmd::ProjectSourcesDisableInactive>();
    ASSERT_NE(flags, nullptr);
    EXPECT_TRUE(flags->is_screen_available);
    EXPECT_FALSE(flags->is_camera_available);
    EXPECT_FALSE(flags->is_microphone_available);
    // The refresh is not an edit by the user, so its commands carry no interaction. Each project
    // gets its own command with the same flags, since the sources belong to the app and not to a
    // project.
    EXPECT_FALSE(command.interaction.has_value());
  }
  EXPECT_EQ(sent[0].scope, Scope(store::ProjectScope{"a"}));
  EXPECT_EQ(sent[1].scope, Scope(store::ProjectScope{"b"}));
}


class AnsweredRequests : public ActorFixture {};

TEST_F(AnsweredRequests, MicrophonePermissionAndTeleprompterWaitForTheirAnswers) {
  // The permission task fails in its worker; the handler waits for that end and reports it.
  class FailingRunner final : public TaskRunner {
   public:
    // Takes the place of the real task runner and fails at once. The error text must reach the log
    // unchanged, which shows that the handler waited for the task's end and did not just start it.
    asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run(
        TaskRunRequest request) override {
      EXPECT_EQ(request.kind, "request_permissions");
      co_return std::unexpected(::ostrel::task::Error::msg("denied by the system"));
    }
  };
  async::Channel<permission::PermissionActorRequest> permissions(4);
  async::Channel<audio_output_detect::AudioOutputDetectActorRequest> outputs(4);
  auto c = context();
  c.permission.requests = RequestSender<permission::PermissionActorRequest>(permission::kActorName, permissions.sender);
  c.permission.task_actor = std::make_shared<FailingRunner>();
  c.audio_output_detect.requests =
      RequestSender<audio_output_detect::AudioOutputDetectActorRequest>(audio_output_detect::kActorName, outputs.sender);
  // Plays the window actor for one request: it waits for the teleprompter request and replies with
  // a window id. It has to be started before the command is handled, because the handler waits for
  // that reply. The queue is passed as a parameter, so the coroutine does not depend on captures
  // of the lambda.
  auto answer_window = [](async::Receiver<window::WindowActorRequest>& q) -> asio::awaitable<void> {
    auto r = co_await q.recv();
    (void)std::get<window::request::OpenTeleprompter>(*r).reply.send(window::WindowId(3));
  };
  async::testing::start(io, answer_window(window_queue.receiver));
  log::Capture capture;
  handle(c, make_command(cmd::RequestAppPermissionsMicrophoneRequest{}));
  handle(c, make_command(cmd::RequestTeleprompterWindowOpen{}));
  handle(c, make_command(cmd::RequestAppAudioOutputDevicesRefresh{}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: denied by the system"));
  // Exactly one failure means that only the permission request went wrong; the teleprompter got
  // its answer, and the refresh of the output devices was queued.
  EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command"), 1u);
  EXPECT_EQ(drain(outputs.receiver).size(), 1u);
}


// A cancelled dialog is logged and changes nothing, a path that does not exist becomes a failure
// notification, and only an existing folder reaches the settings. The test's temporary directory
// serves as that folder, and its path must arrive exactly as it was picked.
TEST_F(AnsweredRequests, TheProjectsFolderIsChosenCheckedAndStored) {
  struct Row {
    const char* label;
    std::optional<std::string> picked;
    std::string kind;  // the command sent, or empty
  };
  const std::string existing = ::testing::TempDir();
  std::vector<Row> rows = {
      {"cancelled", std::nullopt, ""},
      {"missing folder", "/no/such/folder", "notification.create"},
      {"a folder", existing, "settings.override_projects_dir.update"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto c = context();
    // The captured row lives in the closure and not in the coroutine's frame, so the closure has
    // to stay alive until the coroutine ends. Storing it in the context, which lives through
    // `handle`, takes care of that.
    c.dialog.pick_folder = [row](std::optional<std::string> title)
        -> asio::awaitable<std::expected<std::optional<std::string>, ActorError>> {
      EXPECT_EQ(title, "Select projects folder");
      co_return row.picked;
    };
    log::Capture capture;
    handle(c, make_command(cmd::RequestSettingsOverrideProjectsDirChoose{}));
    auto sent = drain(commands.receiver);
    if (row.kind.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(capture.contains(log::Level::Info, "No folder selected for projects override, skipping update"));
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(store::command_kind_name(sent[0].kind), row.kind);
    if (const auto* created = sent[0].kind.get_if<cmd::NotificationCreate>()) {
      EXPECT_EQ(created->notification.title, "Invalid Projects Folder");
      EXPECT_EQ(created->notification.kind, store::NotificationKind::Failure);
    } else {
      EXPECT_EQ(sent[0].kind.get_if<cmd::SettingsOverrideProjectsDirUpdate>()->override_projects_dir, existing);
    }
  }
}

}  // namespace
}  // namespace ostrel::app::actors::command
