// The start of a video export: the proposed file name, the save dialog's answers, and the file
// in the user's Videos folder when the dialog cannot be shown, over a sandboxed home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "sandbox.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
namespace fs = std::filesystem;
using store::Scope;

using SaveAnswer = std::expected<dialog::SaveFileAnswer, ActorError>;

// Each test runs the real handler against a home folder inside the sandbox, with the save dialog
// replaced by a script. Member order matters: home and videos are built from sandbox, and home_env
// from home, so the sandbox must be declared first; it is then also destroyed last, after the
// environment guards.
class ExportVideo : public HandlerFixture {
 protected:
  app::testing::Sandbox sandbox;
  fs::path home = sandbox.root() / "home";
  fs::path videos = home / "Videos";
  ScopedEnv home_env{"HOME", home.string()};
  // The Videos folder is meant to come from user-dirs.dirs under home/.config, so values inherited
  // from the machine running the tests must not decide the lookup.
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv videos_env{"XDG_VIDEOS_DIR", std::nullopt};
  // The parameters of each save dialog call, in call order. Tests that loop over rows clear it, so
  // that shown[0] belongs to the current row.
  std::vector<dialog::SaveFileDialogParams> shown;
  // Scripted dialog results, taken from the front, one per dialog call. An answer that no dialog
  // consumes stays queued for the next call.
  std::deque<SaveAnswer> answers;

  void SetUp() override {
    fs::create_directories(home / ".config");
    // The folder has to exist on disk as well as in user-dirs.dirs: the "folder missing" row
    // further down expects a configured but absent folder to count as none.
    fs::create_directories(videos);
    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  }
  // Opening the stream truncates the file, so each call replaces the whole configuration. The
  // temporary stream is closed at the end of the statement, which puts the text on disk before a
  // handler reads it. $HOME is written literally; expanding it is left to the reader of the file.
  // The .config folder must already exist, or the write fails silently.
  void write_user_dirs(const std::string& text) { std::ofstream(home / ".config" / "user-dirs.dirs") << text; }

  // The id is fixed to "p", the one the scopes in these tests refer to. Because of
  // insert_or_assign, a second call replaces the project, which is how table rows change its name.
  void add_project(std::string name) {
    change_store([&](store::Root& root) {
      store::Project project;
      project.id = "p";
      project.name = name;
      root.projects.insert_or_assign("p", std::move(project));
    });
  }

  // Builds on the base context by giving it a store view and the scripted dialog. The lambda
  // captures this, so the context must not outlive the fixture. No task queue is attached here;
  // tests that need a started task set one themselves.
  CommandActorContext export_context() {
    auto c = context();
    c.export_.store_view = store::store_view_new(manager);
    c.dialog.show_save_file = [this](dialog::SaveFileDialogParams params) -> asio::awaitable<SaveAnswer> {
      // Recorded before the script is consulted, so even a call without a scripted answer shows up
      // in shown.
      shown.push_back(params);
      // An empty script becomes a dialog error, since calling front() on an empty deque is
      // undefined.
      if (answers.empty()) co_return std::unexpected(ActorError{"no answer scripted"});
      // Copied rather than held by reference, because pop_front destroys the element.
      auto answer = answers.front();
      answers.pop_front();
      co_return answer;
    };
    return c;
  }

  void export_video() {
    auto c = export_context();
    handle(c, make_command(cmd::RequestProjectExportVideo{}, Scope(store::ProjectScope{"p"})));
  }
};

TEST_F(ExportVideo, TheDialogProposesTheProjectsNameAndItsAnswerIsTheDestination) {
  struct Row {
    const char* label;
    std::string name;
    std::string proposed;
  };
  // The reserved ':' and '?' are dropped, not replaced: "a:b?c" becomes "abc", then ".mp4" is
  // added. An empty name becomes "Untitled". Spaces survive here, whereas the fallback path below
  // turns "My talk" into "My_talk.mp4".
  const std::vector<Row> rows = {
      {"unnamed", "", "Untitled.mp4"},
      {"reserved characters", "a:b?c", "abc.mp4"},
      {"spaces kept", "My talk", "My talk.mp4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    add_project(row.name);
    shown.clear();
    answers.push_back(dialog::SaveFileAnswer(fs::path("/chosen/out.mp4")));
    log::Capture capture;
    export_video();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Export Video");
    EXPECT_EQ(shown[0].default_file_name, row.proposed);
    ASSERT_EQ(shown[0].filters.size(), 1u);
    EXPECT_EQ(shown[0].filters[0].name, "MP4 Video");
    EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"mp4"});
    EXPECT_EQ(shown[0].starting_folder, std::optional(videos));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Starting video export for project p in path /chosen/out.mp4"));
    // Without a task actor the start stops before any notification.
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Task actor is not available"));
  }
}

TEST_F(ExportVideo, ACancelledDialogLeavesNoTrace) {
  add_project("Demo");
  // An answer holding no path means the user cancelled. That is distinct from an unexpected value,
  // which means the dialog itself failed and leads to the fallback.
  answers.push_back(dialog::SaveFileAnswer(std::nullopt));
  log::Capture capture;
  export_video();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(drain(commands.receiver).empty());
  // Only the loop's own "requested" event: the export never started.
  ASSERT_EQ(recorded->analytics.size(), 1u);
  EXPECT_EQ(recorded->analytics[0].first, "project.export_video.requested");
}

TEST_F(ExportVideo, AFailedDialogFallsBackToAFreeFileInTheVideosFolder) {
  struct Row {
    const char* label;
    std::string name;
    bool existing;
    std::string prefix;  // of the fallback file name
  };
  // The first row's prefix is the complete file name. The second stops after "Untitled_" because
  // "Untitled.mp4" is already taken and the text that makes the name unique is left open.
  const std::vector<Row> rows = {
      {"free name", "My talk", false, "My_talk.mp4"},
      {"taken name", "", true, "Untitled_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    add_project(row.name);
    // The stream closes at the end of the statement, so the file exists before the export looks
    // for a free name.
    if (row.existing) std::ofstream(videos / "Untitled.mp4") << "x";
    answers.push_back(std::unexpected(ActorError{"no display"}));
    log::Capture capture;
    export_video();
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "Error showing save export video dialog: no display, falling back to Movies folder"));
    // No dialog supplies a path here, so the chosen one is read back from the log and then
    // compared with the line that announces the export.
    std::optional<std::string> fallback;
    for (const auto& record : capture.records()) {
      constexpr std::string_view head = "Falling back to export video path: ";
      // rfind with position 0 can only match at the start, so this is a prefix test. What follows
      // the prefix is the path.
      if (record.message.rfind(head, 0) == 0) fallback = record.message.substr(head.size());
    }
    ASSERT_TRUE(fallback);
    const fs::path path(*fallback);
    EXPECT_EQ(path.parent_path(), videos);
    EXPECT_EQ(path.filename().string().rfind(row.prefix, 0), 0u) << path;
    EXPECT_EQ(path.extension(), ".mp4");
    // Holds for the taken name too: the export must pick a path that does not collide with the
    // existing file, and no task has run that could have created it.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Starting video export for project p in path " + *fallback));
  }
}

TEST_F(ExportVideo, WithoutAVideosFolderNoDialogIsShownAndTheExportFails) {
  struct Row {
    const char* label;
    std::string user_dirs;
  };
  // Three ways to end up without a folder: no entry at all, an entry for a Films folder that was
  // never created, and a value that is neither absolute nor starts with $HOME. Videos still exists
  // in the home folder in each row, so its mere presence must not be enough.
  const std::vector<Row> rows = {
      {"no line for videos", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"},
      {"folder missing", "XDG_VIDEOS_DIR=\"$HOME/Films\"\n"},
      {"relative value", "XDG_VIDEOS_DIR=\"Videos\"\n"},
  };
  add_project("Demo");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    write_user_dirs(row.user_dirs);
    shown.clear();
    log::Capture capture;
    export_video();
    // The folder is needed before the dialog, for its starting folder, and again for the fallback.
    // One missing folder therefore produces both error lines checked below.
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "Error showing save export video dialog: Failed to obtain the default video directory "
                                 "for the current user., falling back to Movies folder"));
    EXPECT_TRUE(capture.contains(
        log::Level::Error, "Failed to dispatch command: Unable to get movies directory for fallback export video location"));
  }
}

// No project is added, so "p" is not in the store. The project check comes first: neither a dialog
// nor the fallback is reached.
TEST_F(ExportVideo, AnUnknownProjectFailsBeforeAnyDialog) {
  log::Capture capture;
  export_video();
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Project not found for export video command"));
}

// ---- the cancel buttons ----

TEST_F(ExportVideo, TheCancelButtonsRefuseANegativeIdAndCountOnlyARunningTask) {
  // Nothing serves this queue. The test takes each request out and answers it by hand, so it can
  // see exactly what was asked.
  async::Channel<task::TaskActorRequest> task_queue(4);
  struct Row {
    const char* label;
    store::CommandKind command;
    std::optional<bool> found;  // the task manager's answer; none: never asked
    std::vector<std::string> events;
    std::string error;
  };
  // The id -1 cannot be converted to a task id, so that row expects an error, no event and no
  // request. The other rows use 3, which must arrive unchanged in the Cancel request.
  const std::vector<Row> rows = {
      {"negative id", cmd::RequestProjectExportVideoCancel{-1}, std::nullopt, {},
       "unable to convert task id from command to TaskRequestId"},
      {"running video export", cmd::RequestProjectExportVideoCancel{3}, true, {"project.export_video.canceled"}, ""},
      {"finished video export", cmd::RequestProjectExportVideoCancel{3}, false, {"project.export_video.canceled"}, ""},
      {"finished recordings export", cmd::RequestProjectExportRecordingsCancel{3}, false,
       {"project.export_recordings.canceled"}, ""},
      {"running recordings export", cmd::RequestProjectExportRecordingsCancel{3}, true,
       {"project.export_recordings.canceled"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> events;
    auto c = context();
    c.export_.task.requests = RequestSender<task::TaskActorRequest>(task::kActorName, task_queue.sender);
    c.export_.analytics = [&](std::string name) { events.push_back(std::move(name)); };
    log::Capture capture;
    handle(c, make_command(row.command));
    // The request is already queued when handle returns, while its reply is still outstanding. The
    // reply is sent below, and run() then lets the waiting work continue before the events are
    // compared.
    auto asked = drain(task_queue.receiver);
    // An assertion that stops the test, because asked[0] is read next whenever a reply is
    // expected.
    ASSERT_EQ(asked.size(), row.found ? 1u : 0u);
    if (row.found) {
      auto& cancel = std::get<task::request::Cancel>(asked[0]);
      EXPECT_EQ(cancel.id, 3u);
      (void)cancel.reply.send(std::expected<bool, ::ostrel::task::Error>(*row.found));
      run();
    }
    EXPECT_EQ(events, row.events);
    // For a row without an error the searched text is just the common prefix, and it is expected
    // to be absent.
    EXPECT_EQ(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error), !row.error.empty());
  }
}

// ---- recordings and the dev render timeline ----

TEST_F(ExportVideo, RecordingsGoIntoAPickedFolder) {
  add_project("Demo");
  struct Row {
    const char* label;
    // Three outcomes in two layers: an error when the picker fails, an empty optional when it is
    // dismissed, and a path when a folder is picked.
    std::expected<std::optional<std::string>, ActorError> picked;
    std::string error;  // the frame's line, empty when nothing is logged
  };
  const std::vector<Row> rows = {
      {"dismissed", std::optional<std::string>(), ""},
      {"picker fails", std::unexpected(ActorError{"no display"}), "no display"},
      // Without a task actor the start fails and the page's dialog stays open.
      {"picked", std::optional<std::string>("/exports"), "Task actor is not available"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::optional<std::string>> titles;
    add_project("Demo");
    auto c = context();
    c.export_.store_view = store::store_view_new(manager);
    // Captures titles and row by reference; both live in the same loop iteration as the context
    // that holds this lambda.
    c.dialog.pick_folder = [&](std::optional<std::string> title)
        -> asio::awaitable<std::expected<std::optional<std::string>, ActorError>> {
      titles.push_back(title);
      co_return row.picked;
    };
    cmd::RequestProjectExportRecordings request;
    request.options.merge_audio_and_video = true;
    log::Capture capture;
    handle(c, make_command(request, Scope(store::ProjectScope{"p"})));
    EXPECT_EQ(titles, std::vector<std::optional<std::string>>{"Export Recordings"});
    // Dismissing the picker is not a failure, so it must not log a dispatch error.
    if (row.error.empty()) {
      EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command"), 0u);
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error));
    }
    // The first test asks whether the picker succeeded, the second whether it returned a folder.
    // The order matters, since dereferencing an expected that holds an error is undefined.
    if (row.picked && *row.picked) {
      // The start is logged before the task actor is needed, so the picked row sees this line as
      // well as the error.
      EXPECT_TRUE(capture.contains(log::Level::Info, "Starting recordings export for project p in path /exports with "
                                                     "options ExportRecordingsOptions { merge_audio_and_video: Some(true) }"));
    }
    EXPECT_TRUE(drain(commands.receiver).empty());
  }
  // Without a Videos folder no picker is shown.
  write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  log::Capture capture;
  auto c = context();
  handle(c, make_command(cmd::RequestProjectExportRecordings{}, Scope(store::ProjectScope{"p"})));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Failed to obtain the default video "
                                                  "directory for the current user."));
}

TEST_F(ExportVideo, TheDevRenderTimelineGoesToTheSavedPath) {
  struct Row {
    const char* label;
    bool project;
    SaveAnswer answer;
    log::Level level;
    std::string line;
  };
  // The "project gone" row still gets a dialog and a path, and only then fails: here the project
  // is looked up after the dialog, the reverse of the video export. Cancelling is a warning, not a
  // dispatch error.
  const std::vector<Row> rows = {
      {"cancelled", true, dialog::SaveFileAnswer(std::nullopt), log::Level::Warn,
       "No output path in dev export render timeline command"},
      {"dialog fails", true, std::unexpected(ActorError{"no display"}), log::Level::Error,
       "Failed to dispatch command: no display"},
      {"project gone", false, dialog::SaveFileAnswer(fs::path("/out/t.json")), log::Level::Error,
       "Failed to dispatch command: Project not found for dev render timeline export command"},
      {"saved", true, dialog::SaveFileAnswer(fs::path("/out/t.json")), log::Level::Error,
       "Failed to dispatch command: Task actor is not available"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Removes the project left by the previous row; otherwise "project gone" would still find it.
    change_store([](store::Root& root) { root.projects.clear(); });
    if (row.project) add_project("Demo");
    shown.clear();
    // Assigns instead of appending, so each row starts with exactly one answer.
    answers = {row.answer};
    auto c = export_context();
    c.export_.store_view = store::store_view_new(manager);
    log::Capture capture;
    // Any scope inside the project names it.
    handle(c, make_command(cmd::RequestDevExportRenderTimeline{}, Scope(store::SceneScope{"p", "s"})));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Export Dev Render Timeline");
    EXPECT_EQ(shown[0].default_file_name, "");
    EXPECT_TRUE(shown[0].filters.empty());
    // Unlike the video export, this dialog is given no folder, file name or filter.
    EXPECT_FALSE(shown[0].starting_folder.has_value());
    EXPECT_TRUE(capture.contains(row.level, row.line));
  }
}

// The task actor as a script: ids counted from 41, one update channel per id, every run kept
// held until the test ends it, after one progress update.
struct ScriptedTaskActor {
  async::Channel<task::TaskActorRequest> queue{16};
  std::vector<::ostrel::task::SharedTaskRequest> runs;
  // The requests in arrival order, written as "id", "subscribe" or "run " plus the kind, so a test
  // can compare the whole sequence at once.
  std::vector<std::string> order;
  // Senders of subscriptions whose run has not arrived yet. An entry is added by a subscribe
  // request and erased when the run with the same id comes in.
  std::map<::ostrel::task::TaskRequestId, async::BroadcastSender<::ostrel::task::SharedTaskUpdate>> channels;

  // Answers requests one at a time until recv yields nothing. Ids and subscriptions are answered
  // at once, but the reply to a run is only stored, so the task appears to be running until
  // finish() is called. The id counter lives in this coroutine and keeps rising for as long as it
  // runs.
  asio::awaitable<void> serve() {
    ::ostrel::task::TaskRequestId next = 41;
    while (auto request = co_await queue.receiver.recv()) {
      if (auto* id = std::get_if<task::request::NextId>(&*request)) {
        order.push_back("id");
        (void)id->reply.send(next++);
      } else if (auto* subscribe = std::get_if<task::request::SubscribeUpdates>(&*request)) {
        order.push_back("subscribe");
        async::Broadcast<::ostrel::task::SharedTaskUpdate> channel(16);
        channels.insert_or_assign(subscribe->id, channel.sender);
        (void)subscribe->reply.send(std::move(channel.receiver));
      } else if (auto* run = std::get_if<task::request::Run>(&*request)) {
        order.push_back("run " + run->request->kind);
        runs.push_back(run->request);
        // A run without a subscription, as in the timeline export, simply gets no progress update.
        // With one, a progress of 1.0 out of 4.0 is sent, which the notification should show as
        // 0.25.
        if (auto found = channels.find(run->request->id); found != channels.end()) {
          ::ostrel::tasks::ExportVideoTaskUpdate progress(::ostrel::tasks::ExportVideoTaskUpdate::Progress{1.0, 4.0});
          (void)found->second.send(::ostrel::task::make_task_update(std::move(progress)));
          channels.erase(found);
        }
        // There is room for one held reply. A second run before finish() would replace the first,
        // whose reply would then never be sent.
        pending.emplace(std::move(run->reply));
        pending_kind = run->request->kind;
      }
    }
  }

  // Ends the run being served with the task's empty result.
  void finish() {
    ::ostrel::task::SharedTaskResult result;
    // The result type has to match the kind of the held run. For other kinds the result stays
    // default-constructed.
    if (pending_kind == "export_video") result = ::ostrel::task::make_task_result(::ostrel::tasks::ExportVideoTaskResult{});
    if (pending_kind == "dev_export_render_timeline")
      result = ::ostrel::task::make_task_result(::ostrel::tasks::DevExportRenderTimelineTaskResult{});
    if (pending) (void)pending->send(std::move(result));
    // Clearing the reply makes a repeated finish() send nothing.
    pending.reset();
  }
  std::optional<async::OneshotSender<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>>> pending;
  std::string pending_kind;
};

TEST_F(ExportVideo, TheStartedTaskCarriesTheProjectRateScaleAndRange) {
  add_project("Demo");
  change_store([](store::Root& root) { root.settings.preferred_video_encoder = store::VideoEncoderKind::Hardware; });
  ScriptedTaskActor actor;
  // Started once and shared by the rows, which is why each row clears runs and order and ends its
  // run before the next begins.
  async::testing::start(io, actor.serve());
  struct Row {
    const char* label;
    cmd::RequestProjectExportVideo request;
    double multiplier;
    std::uint32_t fps;
    std::optional<store::ExportVideoRange> range;
  };
  // The empty request shows the defaults: scale 1.0, 60 frames per second and no range, meaning no
  // restriction to a scene or time span.
  const std::vector<Row> rows = {
      {"defaults", {}, 1.0, 60, std::nullopt},
      {"a scene at half size", {0.5, 30, store::ExportVideoRange::Scene{"s2"}}, 0.5, 30, store::ExportVideoRange::Scene{"s2"}},
      {"a range", {2.0, 24, store::ExportVideoRange::Range{1.5, 3.0}}, 2.0, 24, store::ExportVideoRange::Range{1.5, 3.0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    actor.runs.clear();
    actor.order.clear();
    answers.push_back(dialog::SaveFileAnswer(fs::path("/chosen/out.mp4")));
    auto c = export_context();
    c.export_.task.requests = RequestSender<task::TaskActorRequest>(task::kActorName, actor.queue.sender);
    // Notifications are sent as commands, so routing them into the fixture's channel lets the test
    // read them back.
    c.export_.command_sender = commands.sender;
    c.export_.built = true;
    log::Capture capture;
    handle(c, make_command(row.request, Scope(store::ProjectScope{"p"})));
    run();
    EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command"), 0u);
    // The subscription is made before the request is run, so no update is missed.
    EXPECT_EQ(actor.order, (std::vector<std::string>{"id", "subscribe", "run export_video"}));
    ASSERT_EQ(actor.runs.size(), 1u);
    const auto& request = *actor.runs[0];
    EXPECT_EQ(request.priority, ::ostrel::task::TaskPriority::High);
    EXPECT_EQ(request.profile, ::ostrel::task::TaskProfile::CPUBound);
    // The hash is recomputed from the kind and the request's own arguments, so it has to follow
    // from what the task will actually receive.
    EXPECT_EQ(request.hash, *::ostrel::task::task_request_hash("export_video", *request.args));
    const auto* args = request.args->as_any().get<::ostrel::tasks::ExportVideoTaskArgs>();
    // The typed lookup returns null when the arguments are of another type, so the test must stop
    // before reading through the pointer.
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->project.name, "Demo");
    EXPECT_EQ(args->output_path.text, "/chosen/out.mp4");
    EXPECT_EQ(args->preferred_video_encoder, store::VideoEncoderKind::Hardware);
    EXPECT_EQ(args->resolution_multiplier, row.multiplier);
    EXPECT_EQ(args->fps, row.fps);
    EXPECT_EQ(args->range, row.range);
    // The notification went from its start through the progress to its end.
    std::vector<std::string> kinds;
    // Draining empties the channel, so each call appends only what arrived since the last one. A
    // title takes precedence over progress, so an update carrying both is listed once, by its
    // title. std::to_string prints six decimals, hence "progress 0.250000".
    auto titles_of = [&] {
    for (auto& sent : drain(commands.receiver)) {
      if (const auto* created = sent.kind.get_if<cmd::NotificationCreate>()) kinds.push_back(created->notification.title);
      if (const auto* update = sent.kind.get_if<cmd::NotificationUpdate>()) {
        if (update->update.title) kinds.push_back(*update->update.title);
        else if (update->update.progress) kinds.push_back("progress " + std::to_string(*update->update.progress));
      }
    }
    };
    titles_of();
    // Until this call the run is unanswered, so the completion title can only follow from the
    // result sent here.
    actor.finish();
    run();
    titles_of();
    EXPECT_EQ(kinds, (std::vector<std::string>{"Exporting video...", "progress 0.250000", "Export complete"}));
  }
}

TEST_F(ExportVideo, TheDevRenderTimelineTaskRunsWithItsOwnNotification) {
  add_project("Demo");
  ScriptedTaskActor actor;
  async::testing::start(io, actor.serve());
  answers.push_back(dialog::SaveFileAnswer(fs::path("/out/t.json")));
  auto c = export_context();
  c.export_.task.requests = RequestSender<task::TaskActorRequest>(task::kActorName, actor.queue.sender);
  c.export_.command_sender = commands.sender;
  c.export_.built = true;
  handle(c, make_command(cmd::RequestDevExportRenderTimeline{}, Scope(store::ProjectScope{"p"})));
  run();
  actor.finish();
  run();
  // There is no "subscribe" entry: this export asks for an id and runs, so the scripted actor has
  // no channel on which to report progress.
  EXPECT_EQ(actor.order, (std::vector<std::string>{"id", "run dev_export_render_timeline"}));
  std::vector<std::string> titles;
  for (auto& sent : drain(commands.receiver)) {
    if (const auto* created = sent.kind.get_if<cmd::NotificationCreate>()) titles.push_back(created->notification.title);
    if (const auto* update = sent.kind.get_if<cmd::NotificationUpdate>())
      if (update->update.title) titles.push_back(*update->update.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Exporting render timeline (dev)...", "Render timeline export complete"}));
}

}  // namespace
}  // namespace ostrel::app::actors::command
