// The project handlers (close, delete, contents delete), the scene merge, the capture restarts
// and the menus, driven through the dispatcher and the post-apply effects. The project actor is
// a queue that the test reads and answers by hand.
#include <gtest/gtest.h>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
using store::Scope;

// Test-owned channels take the place of the actors a handler talks to. A request stays in its
// queue until the test drains it, so a handler that waits for a reply can be stopped halfway and
// its effects checked before and after the answer.
class Projects : public HandlerFixture {
 protected:
  // The context gets just the sender halves. The receivers stay here, where a test can drain one,
  // or close it to play an actor that is gone.
  async::Channel<project::ProjectActorRequest> project_queue{kCapacity};
  async::Channel<local_capture::LocalCaptureActorRequest> capture_queue{kCapacity};
  async::Channel<menu::MenuActorRequest> menu_queue{kCapacity};

  // Starts from the base fixture's context and replaces the three request senders used here. The
  // queues belong to the fixture, so a second context in the same test feeds the same queues.
  CommandActorContext projects_context() {
    auto c = context();
    c.project.requests = RequestSender<project::ProjectActorRequest>(project::kActorName, project_queue.sender);
    c.local_capture.requests =
        RequestSender<local_capture::LocalCaptureActorRequest>(local_capture::kActorName, capture_queue.sender);
    c.menu.requests = RequestSender<menu::MenuActorRequest>(menu::kActorName, menu_queue.sender);
    return c;
  }

  // Answers the one request the project actor holds: success, or an error whose outermost
  // message (the one the handler frame logs) is "bundle check".
  template <class Request>
  std::optional<Request> answer_project(std::optional<std::string> error) {
    // Draining takes the request out of the queue, so a later check for an empty queue does not
    // see it again.
    auto requests = drain(project_queue.receiver);
    // ASSERT_EQ cannot be used in a function that returns a value, so the count is a non-fatal
    // check and the empty case leaves by hand before requests[0] is read.
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return std::nullopt;
    auto& request = std::get<Request>(requests[0].value);
    // The default result means success. With an error, the given text becomes the inner cause and
    // "bundle check" the outer context: "project is busy" is logged by the close handler as
    // "bundle check: project is busy".
    project::EmptyResult result;
    if (error) result = std::unexpected(ContextError::of(*error).context("bundle check"));
    (void)request.reply.send(std::move(result));
    // The handler is suspended on the reply. Running here lets it go on, so its log records and
    // follow-up commands can be checked as soon as this returns.
    run();
    // The request is a reference into the local vector, so it is moved out explicitly. Callers
    // read its fields; its reply has already been used.
    return std::move(request);
  }

  // Fills the store with two projects that are found in different ways: "p" is open and known by
  // its id, "q" is just a recent entry and is matched by its path. The name argument applies to
  // "p" alone.
  void add_project(std::string name) {
    change_store([&](store::Root& root) {
      store::Project project;
      project.id = "p";
      project.name = name;
      root.projects.emplace("p", std::move(project));
      store::RecentProject recent;
      recent.id = "q";
      recent.name = "Old talk";
      recent.path = "/home/u/Ostrel Projects/2026-01-02 10-00-00.ostrel";
      root.app.recent_projects.projects.push_back(recent);
    });
  }
};

// Turns commands into their kind names in the same order, so a failed comparison prints readable
// text.
std::vector<std::string> kinds_of(const std::vector<store::GenericCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) out.emplace_back(store::command_kind_name(command.kind));
  return out;
}

// A close that fails is logged by the handler itself and goes no further: the dispatcher must not
// report the same error again. The project id comes from the scope, and both a scene scope and a
// project scope will do.
TEST_F(Projects, CloseKeepsItsFailureToItself) {
  auto c = projects_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectClose{}, Scope(store::SceneScope{"p", "s"})));
  auto request = answer_project<project::request::Close>("project is busy");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->project_id, "p");
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to close project: bundle check: project is busy"));
  EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));

  // The first run's error would otherwise still be in the capture and break the check below that a
  // successful close logs nothing.
  capture.clear();
  handle(c, make_command(cmd::RequestProjectClose{}, Scope(store::ProjectScope{"p"})));
  answer_project<project::request::Close>(std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

// Walks the delete handler through naming the project, asking, calling the actor and refreshing
// the recent list. Cancel and a failed dialog both stop before the actor, but just the failed
// dialog is reported as an error.
TEST_F(Projects, DeleteNamesTheProjectAndGoesOnOnlyOnOk) {
  struct Row {
    const char* label;
    std::optional<std::string> id;
    std::optional<std::string> path;
    std::optional<dialog::DialogAnswer> answer;  // none: the dialog fails
    std::optional<std::string> actor_error;      // only when the request reaches the actor
    // The name expected in the dialog text. It comes from the open project, from the recent entry
    // with that path, or else from the last folder of the path: "/tmp/x/Some folder/" gives "Some
    // folder" despite the trailing slash.
    std::string named;
    bool requested;
    std::string error;
  };
  // Must stay the same text as the path in add_project, or the lookup would miss and the dialog
  // would not say "Old talk".
  const std::string recent_path = "/home/u/Ostrel Projects/2026-01-02 10-00-00.ostrel";
  const std::vector<Row> rows = {
      {"open project by id", "p", std::nullopt, dialog::DialogAnswer::Ok, std::nullopt, "Demo", true, ""},
      {"recent project by path", std::nullopt, recent_path, dialog::DialogAnswer::Ok, std::nullopt, "Old talk", true,
       ""},
      {"unknown folder by path", std::nullopt, "/tmp/x/Some folder/", dialog::DialogAnswer::Ok,
       "Not a project bundle", "Some folder", true, "bundle check"},
      {"cancelled", "p", std::nullopt, dialog::DialogAnswer::Cancel, std::nullopt, "Demo", false, ""},
      {"dialog fails", "p", std::nullopt, std::nullopt, std::nullopt, "Demo", false, "no answer scripted"},
  };
  add_project("Demo");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    recorded->dialogs.clear();
    // A row without an answer leaves the script empty, which makes the dialog fail with "no answer
    // scripted". An answer that a row did not use up would be taken by the next one.
    if (row.answer) recorded->answers.push_back(*row.answer);
    auto c = projects_context();
    log::Capture capture;
    handle(c, make_command(cmd::RequestProjectDelete{row.id, row.path}));
    ASSERT_EQ(recorded->dialogs.size(), 1u);
    const auto& shown = recorded->dialogs[0];
    EXPECT_EQ(shown.title, "Delete project?");
    EXPECT_EQ(shown.description,
              "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.\n\nProject: " +
                  row.named);
    EXPECT_EQ(shown.buttons, dialog::MessageDialogButtons::OkCancel);
    EXPECT_TRUE(shown.critical);
    if (!row.requested) {
      EXPECT_TRUE(drain(project_queue.receiver).empty());
    } else {
      auto request = answer_project<project::request::Delete>(row.actor_error);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->project_id, row.id);
      // The path must arrive as it was given. Path comparison sees a trailing slash, so
      // "/tmp/x/Some folder/" would not equal the same path without it.
      EXPECT_EQ(request->project_path, row.path ? std::optional(std::filesystem::path(*row.path)) : std::nullopt);
    }
    // The refresh of the recent projects follows a deletion only (this fake actor cannot run it).
    const bool refreshed =
        capture.contains(log::Level::Error, "Failed to refresh recent projects: Project actor is not available");
    // The logged refresh failure serves as proof that a refresh was tried. It must not turn a
    // finished deletion into a failed command, which is why the successful rows still expect no
    // dispatch error.
    EXPECT_EQ(refreshed, row.requested && !row.actor_error);
    if (row.error.empty()) {
      EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error));
    }
  }
}

// Media files need the project actor, takes do not, so the two flags lead to different paths. In
// both, the store command comes last, and a refusal by the actor holds it back.
TEST_F(Projects, ContentsDeleteAsksAndDeletesMediaFilesBeforeTheStore) {
  struct Row {
    const char* label;
    bool medias;
    bool takes;
    std::optional<dialog::DialogAnswer> answer;
    std::optional<std::string> actor_error;
    std::string what;  // empty: no dialog
    // Separate from the next field because they can differ: "takes only" sends without asking the
    // actor, while "medias refused" asks the actor and then sends nothing.
    bool asks_actor;
    bool sent;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"nothing chosen", false, false, std::nullopt, std::nullopt, "", false, false,
       "Invalid delete project contents command"},
      {"takes only", false, true, dialog::DialogAnswer::Ok, std::nullopt, "takes", false, true, ""},
      {"medias only", true, false, dialog::DialogAnswer::Ok, std::nullopt, "medias", true, true, ""},
      {"both", true, true, dialog::DialogAnswer::Ok, std::nullopt, "medias and takes", true, true, ""},
      {"both, cancelled", true, true, dialog::DialogAnswer::Cancel, std::nullopt, "medias and takes", false, false,
       ""},
      {"medias refused", true, false, dialog::DialogAnswer::Ok, "disk error", "medias", true, false, "bundle check"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    recorded->dialogs.clear();
    if (row.answer) recorded->answers.push_back(*row.answer);
    auto c = projects_context();
    log::Capture capture;
    handle(c, make_command(cmd::RequestProjectContentsDelete{row.medias, row.takes}, Scope(store::ProjectScope{"p"})));
    // With neither flag set the command is rejected before the user is asked anything.
    if (row.what.empty()) {
      EXPECT_TRUE(recorded->dialogs.empty());
    } else {
      ASSERT_EQ(recorded->dialogs.size(), 1u);
      EXPECT_EQ(recorded->dialogs[0].title, "Delete ALL " + row.what + "?");
      EXPECT_EQ(recorded->dialogs[0].description,
                "Are you REALLY sure you want to delete all " + row.what + " in the project? THE ACTION IS IRREVERSIBLE.");
      EXPECT_EQ(recorded->dialogs[0].level, dialog::MessageDialogLevel::Warning);
    }
    if (row.asks_actor) {
      // Nothing reaches the store while the media files are being deleted.
      EXPECT_TRUE(drain(commands.receiver).empty());
      auto request = answer_project<project::request::DeleteMedias>(row.actor_error);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->project_id, "p");
    } else {
      EXPECT_TRUE(drain(project_queue.receiver).empty());
    }
    // The queue was found empty before the actor's answer, so for media rows a command seen here
    // was sent after the deletion succeeded.
    auto sent = drain(commands.receiver);
    if (row.sent) {
      ASSERT_EQ(sent.size(), 1u);
      // Both flags are passed on unchanged: "takes only" arrives as {false, true}.
      EXPECT_EQ(*sent[0].kind.get_if<cmd::ProjectContentsDelete>(), (cmd::ProjectContentsDelete{row.medias, row.takes}));
      EXPECT_EQ(sent[0].scope, Scope(store::ProjectScope{"p"}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (!row.error.empty()) {
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error));
    }
  }
}

// The request becomes a new command with its own kind. Scope and interaction 7 are carried over,
// while the transaction and the source window are left empty.
TEST_F(Projects, SceneMergeKeepsScopeAndInteractionAndDropsTheTransaction) {
  auto c = projects_context();
  handle(c, make_command(cmd::RequestProjectSceneMergeWithPrevious{}, Scope(store::SceneScope{"p", "s2"}), 7, 3));
  // Without a scope the handler still forwards and leaves the scope empty; it does not reject the
  // command.
  handle(c, make_command(cmd::RequestProjectSceneMergeWithPrevious{}));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(kinds_of(sent), (std::vector<std::string>{"project.scene.merge_with_previous",
                                                      "project.scene.merge_with_previous"}));
  EXPECT_EQ(sent[0].scope, Scope(store::SceneScope{"p", "s2"}));
  EXPECT_EQ(sent[0].interaction, std::optional<std::uint32_t>(7));
  EXPECT_EQ(sent[0].transaction, std::nullopt);
  EXPECT_EQ(sent[0].source_window, std::nullopt);
  EXPECT_EQ(sent[1].scope, std::nullopt);

  log::Capture capture;
  // Comes last because nothing can be sent on this channel afterwards. The failed send has to
  // surface through the dispatcher.
  commands.receiver.close();
  handle(c, make_command(cmd::RequestProjectSceneMergeWithPrevious{}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: channel closed"));
}

TEST_F(Projects, CaptureRestartsAndMenusForwardOneRequestEach) {
  auto c = projects_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestCaptureRestart{}));
  // Checked before the settings effects run, since those write Info records of their own and the
  // direct restart writes none.
  EXPECT_TRUE(capture.records().empty());
  // The follow-ups of applied settings changes.
  dispatch_post_apply_effects(c, make_command(cmd::SettingsSourceSyncAdjustmentsRemove{}));
  // Effects go through their own entry point, not through handle, so the run below is needed
  // before the log and the queue are read.
  dispatch_post_apply_effects(c, make_command(cmd::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{}));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Restarting local capture actor to apply source sync adjustment"));
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "Restarting local capture actor to apply bluetooth microphone sync adjustment"));
  auto restarts = drain(capture_queue.receiver);
  // One restart from the direct request and one from each of the two settings changes; they are
  // not merged into one.
  ASSERT_EQ(restarts.size(), 3u);
  for (const auto& restart : restarts)
    EXPECT_TRUE(std::holds_alternative<local_capture::request::Restart>(restart.value));

  auto menu = make_command(cmd::RequestMenuShow{});
  // The window travels on the command, not in its payload, and has to end up in the actor's
  // request. The values 4 and 9 differ so that a mix-up would show.
  menu.source_window = 4;
  handle(c, menu);
  auto context_menu = make_command(cmd::RequestContextMenuShow{store::Menu{}});
  context_menu.source_window = 9;
  handle(c, context_menu);
  auto menus = drain(menu_queue.receiver);
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(std::get<menu::request::ShowMenu>(menus[0].value).window, 4u);
  EXPECT_EQ(std::get<menu::request::ShowContextMenu>(menus[1].value).window, 9u);
  EXPECT_TRUE(std::get<menu::request::ShowContextMenu>(menus[1].value).menu.items.empty());

  capture.clear();
  menu_queue.receiver.close();
  handle(c, menu);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Menu actor request queue closed"));
}

}  // namespace
}  // namespace ostrel::app::actors::command
