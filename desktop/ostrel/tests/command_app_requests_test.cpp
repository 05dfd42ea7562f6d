// The background kind change with its remembered choices and defaults, the exit with the
// closing of every open project, the diagnostics archive under its notification, and the
// development render-timeline export, driven with scripted fakes behind the handles.
#include <gtest/gtest.h>

#include <fstream>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
using store::Scope;
using Kind = store::BackgroundKind;
using Update = store::BackgroundKindUpdate;

class AppRequests : public HandlerFixture {
 protected:
  // Receivers for two handles that context() leaves unset; app_context() connects them.
  async::Channel<wallpaper::WallpaperActorRequest> wallpaper_queue{kCapacity};
  async::Channel<project::ProjectActorRequest> project_queue{kCapacity};

  CommandActorContext app_context() {
    auto c = context();
    c.wallpaper.requests =
        RequestSender<wallpaper::WallpaperActorRequest>(wallpaper::kActorName, wallpaper_queue.sender);
    c.project.requests = RequestSender<project::ProjectActorRequest>(project::kActorName, project_queue.sender);
    return c;
  }

  // The user's choice of files in the feedback attachment picker, through its request.
  void pick_attachments(CommandActorContext& c, std::vector<std::filesystem::path> chosen) {
    // The fake stays in the caller's context, so a later pick through it gives the same files
    // again. It ignores the string it is passed.
    c.dialog.pick_files = [chosen](std::string) -> asio::awaitable<std::expected<dialog::PickFilesAnswer, ActorError>> {
      co_return dialog::PickFilesAnswer(chosen);
    };
    handle(c, make_command(cmd::RequestFeedbackReportingAttachmentAdd{}));
    // Empties the queue of whatever the pick sent, so that the counts in the tests cover the
    // export's own commands.
    drain(commands.receiver);
  }
  // A request as a page sends it: with the number of its window.
  static store::GenericCommand from_page(store::GenericCommand command) {
    // This field is what tells a page's request from the program's own, which make_command builds
    // without it.
    command.source_window = 1;
    return command;
  }
  std::filesystem::path file(const std::string& name) {
    const auto path = files / name;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path) << "log line\n";
    return path;
  }

  test_support::TempDir files{"ostrel-diagnostics"};
};

// What the fake archive builder was asked to write.
struct Built {
  std::filesystem::path archive;
  std::vector<std::filesystem::path> attachments;
  std::optional<std::string> message;
};

// Diagnostics hooks whose builder records its calls and fails with `build_error` when set.
std::shared_ptr<CommandActorHooks> diagnostics_hooks(const CommandActorContext& c,
                                                     std::shared_ptr<std::vector<Built>> built,
                                                     std::optional<std::filesystem::path> archive,
                                                     std::optional<std::string> documents_error,
                                                     std::optional<std::string> build_error) {
  // Starts from a copy of the context's hooks, so the other ones keep writing to the fixture's
  // record. The caller has to put the result into its context.
  auto hooks = std::make_shared<CommandActorHooks>(*c.hooks);
  hooks->diagnostics.support_email = "help@example.org";
  hooks->diagnostics.archive_path = [archive, documents_error]() -> std::expected<std::filesystem::path, ContextError> {
    // The error is looked at first, and the path is dereferenced only without one: a caller that
    // passes no archive must pass a documents error.
    if (documents_error) return std::unexpected(ContextError::of(*documents_error));
    return *archive;
  };
  // The coroutine reads its captures from this stored function object, so the hooks must stay
  // alive until the build has ended.
  hooks->diagnostics.build_archive =
      [built, build_error](std::filesystem::path path, std::vector<std::filesystem::path> attachments,
                           std::optional<std::string> message) -> asio::awaitable<std::expected<void, ContextError>> {
    // Recorded before the scripted failure, so a build that fails still counts as one call.
    built->push_back(Built{std::move(path), std::move(attachments), std::move(message)});
    if (build_error) co_return std::unexpected(ContextError::of(*build_error));
    co_return std::expected<void, ContextError>{};
  };
  return hooks;
}

// Each row stores a remembered choice, sends one request and expects two commands: the project's
// new background, then the choice to remember. What the request gives wins over what is
// remembered, and that over the defaults.
TEST_F(AppRequests, BackgroundKindIsCompletedFromTheLastChoiceOrTheDefaults) {
  struct Row {
    const char* label;
    Update asked;
    std::optional<Kind> remembered;  // in the field of the asked kind
    Kind expected;
  };
  // The defaults the fresh rows expect: purple alone for a solid colour, purple then red for a
  // gradient.
  const store::RgbColor purple{117, 58, 136};
  const store::RgbColor red{204, 43, 90};
  // A gradient counts as given only with both colours: asked with {9, 9, 9} and no second one, it
  // becomes purple and red, not a mix. A remembered medium has to be in the project, which holds
  // only m1, so m2 gives way to no medium; m9, named by the request itself, is taken although the
  // project lacks it.
  const std::vector<Row> rows = {
      {"solid, fresh", Update::Solid{}, std::nullopt, Kind::Solid{purple}},
      {"solid, remembered", Update::Solid{}, Kind::Solid{{1, 2, 3}}, Kind::Solid{{1, 2, 3}}},
      {"solid, given", Update::Solid{store::RgbColor{9, 9, 9}}, Kind::Solid{{1, 2, 3}}, Kind::Solid{{9, 9, 9}}},
      {"half a gradient, fresh", Update::Gradient{store::RgbColor{9, 9, 9}, std::nullopt}, std::nullopt,
       Kind::Gradient{purple, red}},
      {"half a gradient, remembered", Update::Gradient{std::nullopt, store::RgbColor{9, 9, 9}},
       Kind::Gradient{{1, 1, 1}, {2, 2, 2}}, Kind::Gradient{{1, 1, 1}, {2, 2, 2}}},
      {"gradient, given", Update::Gradient{store::RgbColor{3, 3, 3}, store::RgbColor{4, 4, 4}}, std::nullopt,
       Kind::Gradient{{3, 3, 3}, {4, 4, 4}}},
      {"wallpaper, fresh", Update::Wallpaper{}, std::nullopt, Kind::Wallpaper{"wallpaper-otwl-wp001-22"}},
      {"wallpaper, remembered", Update::Wallpaper{}, Kind::Wallpaper{"w3"}, Kind::Wallpaper{"w3"}},
      {"wallpaper, given", Update::Wallpaper{"w5"}, std::nullopt, Kind::Wallpaper{"w5"}},
      {"media, given", Update::Media{"m9"}, std::nullopt, Kind::Media{"m9"}},
      {"media, remembered and in this project", Update::Media{}, Kind::Media{"m1"}, Kind::Media{"m1"}},
      {"media, remembered but not in this project", Update::Media{}, Kind::Media{"m2"}, Kind::Media{std::nullopt}},
      {"media, remembered without a medium", Update::Media{}, Kind::Media{std::nullopt}, Kind::Media{std::nullopt}},
      {"media, fresh", Update::Media{}, std::nullopt, Kind::Media{std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    change_store([&](store::Root& root) {
      store::Project project;
      project.id = "p";
      project.medias.emplace("m1", store::Media{});
      // Replaces the project of the row before, which plain emplace would leave in place.
      root.projects.insert_or_assign("p", std::move(project));
      auto& activity = root.app.activity;
      // Clears the choices of earlier rows, so that a fresh row really has nothing remembered.
      activity = store::Activity{};
      // The remembered value goes into the field of the asked kind, since each kind has a memory
      // of its own.
      switch (row.asked.kind()) {
        case Update::Kind::Solid: activity.latest_solid_background_kind = row.remembered; break;
        case Update::Kind::Gradient: activity.latest_gradient_background_kind = row.remembered; break;
        case Update::Kind::Wallpaper: activity.latest_wallpaper_background_kind = row.remembered; break;
        case Update::Kind::Media: activity.latest_media_background_kind = row.remembered; break;
      }
    });
    auto c = app_context();
    handle(c, make_command(cmd::RequestProjectTimelineBackgroundMainKindUpdate{row.asked},
                           Scope(store::SceneScope{"p", "s"}), 7));
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind.get_if<cmd::ProjectTimelineBackgroundMainKindUpdate>()->main_kind, row.expected);
    // The request came with scene "s" of project "p"; the update goes to the whole project and
    // keeps interaction 7.
    EXPECT_EQ(sent[0].scope, Scope(store::ProjectScope{"p"}));
    EXPECT_EQ(sent[0].interaction, std::optional<std::uint32_t>(7));
    EXPECT_EQ(sent[1].kind.get_if<cmd::AppActivityLatestBackgroundKindUpdate>()->background_kind, row.expected);
    // The remembered choice belongs to the app, so it carries neither the project's scope nor the
    // interaction.
    EXPECT_EQ(sent[1].scope, std::nullopt);
    EXPECT_EQ(sent[1].interaction, std::nullopt);
    // Only a wallpaper has its high-resolution file fetched.
    auto asked = drain(wallpaper_queue.receiver);
    // The queue is shared by all rows and was drained just above, so the size counts this row's
    // requests alone. They are left unanswered here; the reply is tried after the loop.
    if (const auto* paper = row.expected.get_if<Kind::Wallpaper>()) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(std::get<wallpaper::request::GetHighResPath>(asked[0].value).wallpaper_id, paper->wallpaper_id);
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }

  // A high-resolution file the wallpaper actor does not know: logged, nothing sent.
  auto c = app_context();
  // Dispatched directly, because handle() returns nothing and the test wants the handler's error
  // as a value.
  auto unscoped = dispatch_command(c, make_command(cmd::RequestProjectTimelineBackgroundMainKindUpdate{}));
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().message, "No project scope in project timeline background main kind update command");
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectTimelineBackgroundMainKindUpdate{Update::Wallpaper{"w5"}},
                         Scope(store::ProjectScope{"p"})));
  // Drops the two updates, which go out before the path is known. What the queue holds at the end
  // can then only come from the reply.
  drain(commands.receiver);
  auto asked = drain(wallpaper_queue.receiver);
  ASSERT_EQ(asked.size(), 1u);
  (void)std::get<wallpaper::request::GetHighResPath>(asked[0].value).reply.send(std::optional<std::filesystem::path>{});
  // Resumes the task that was waiting for the reply; the empty path it gets means that there is no
  // such file.
  run();
  EXPECT_TRUE(capture.contains(log::Level::Error, "High-res wallpaper path not found for wallpaper id: w5"));
  EXPECT_TRUE(drain(commands.receiver).empty());
}

// Three exits in turn: with no open project, with three of which two fail to close, and with the
// window actor's queue closed.
TEST_F(AppRequests, ExitClosesEveryOpenProjectInOrderThenAsksTheWindowActorToExit) {
  auto c = app_context();
  c.project.open_projects = std::make_shared<project::OpenProjects>();
  // Counts by draining, so each call covers just the time since the last one, and other window
  // requests are thrown away with it.
  auto exits = [&] {
    size_t n = 0;
    for (auto& request : drain(window_queue.receiver)) n += std::holds_alternative<window::request::Exit>(request);
    return n;
  };
  log::Capture capture;
  handle(c, make_command(cmd::RequestExit{}));
  EXPECT_EQ(exits(), 1u);
  EXPECT_TRUE(drain(project_queue.receiver).empty());

  async::testing::run_to_end(io, [](std::shared_ptr<project::OpenProjects> open) -> asio::awaitable<int> {
    auto table = co_await open->write();
    // Inserted out of order on purpose: the expected a, b, c below then cannot come from the order
    // of insertion.
    for (std::string id : {"c", "a", "b"}) table->emplace(id, project::ProjectBundle{});
    co_return 0;
  }(c.project.open_projects));
  handle(c, make_command(cmd::RequestExit{}));
  std::vector<std::string> closed;
  // The scripted replies, one for each project: two failures, then a success.
  for (std::optional<std::string> error :
       {std::optional<std::string>("disk full"), std::optional<std::string>("locked"), std::optional<std::string>()}) {
    auto requests = drain(project_queue.receiver);
    // One request at a time: the next close is sent only after the reply to the one before, so a
    // handler that sent all three at once would fail here in the first round.
    ASSERT_EQ(requests.size(), 1u);
    auto& close = std::get<project::request::Close>(requests[0].value);
    closed.push_back(close.project_id);
    // Made without an argument, the result means success; the line below turns it into a failure
    // when the row has an error.
    project::EmptyResult result;
    if (error) result = std::unexpected(ContextError::of(*error));
    (void)close.reply.send(std::move(result));
    // Lets the handler take the reply and send its next request, without which the next round
    // would find the queue empty.
    run();
  }
  // The projects after a failing one are closed (and so saved) all the same, each failure is
  // logged, and the exit is still asked for.
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(drain(project_queue.receiver).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to close all projects: disk full"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to close all projects: locked"));
  // Covers the whole second exit: two failed closes neither prevent the window request nor repeat
  // it.
  EXPECT_EQ(exits(), 1u);

  capture.clear();
  // The queue stays closed from here on, so this case has to come last.
  window_queue.receiver.close();
  // An empty table leaves nothing to close, so the handler goes straight to the closed window
  // queue.
  c.project.open_projects = std::make_shared<project::OpenProjects>();
  handle(c, make_command(cmd::RequestExit{}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Window actor request queue closed"));
}

// Every row expects one notification to be created and then changed by its id, whether the export
// succeeds or fails; only the content of the change differs.
TEST_F(AppRequests, DiagnosticsExportShowsOneNotificationFromStartToResult) {
  struct Row {
    const char* label;
    std::optional<std::string> message;
    std::vector<std::string> attachments;
    std::optional<std::string> documents_error;
    std::optional<std::string> build_error;
  };
  // The failures are scripted, not provoked: big.bin is as small as any other file here, and its
  // size error comes from the fake builder. A documents error strikes earlier, before the builder
  // is called.
  const std::vector<Row> rows = {
      {"nothing attached", std::nullopt, {}, std::nullopt, std::nullopt},
      {"message and attachment", "it froze", {"a.log"}, std::nullopt, std::nullopt},
      {"attachment too large", std::nullopt, {"big.bin"}, std::nullopt, "Attachment is larger than 200 MB"},
      {"no documents folder",
       std::nullopt,
       {},
       "Failed to obtain the documents directory for the current user.",
       std::nullopt},
  };
  // The fake builder writes nothing, so this folder need not exist.
  const std::filesystem::path archive = "/home/u/Documents/ostrel-diagnostics-2026-12-19_13-00-00.zip";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto built = std::make_shared<std::vector<Built>>();
    auto c = app_context();
    c.hooks = diagnostics_hooks(c, built, archive, row.documents_error, row.build_error);
    // The page attaches what the user chose in the attachment picker.
    std::vector<std::filesystem::path> attachments;
    for (const auto& name : row.attachments) attachments.push_back(file(name));
    // Has to come before the export, because a page's attachment that was not picked is refused.
    if (!attachments.empty()) pick_attachments(c, attachments);
    std::vector<std::string> paths;
    for (const auto& path : attachments) paths.push_back(path.string());
    // Started after the pick, so that only the export's log lines are looked at.
    log::Capture capture;
    handle(c, from_page(make_command(cmd::RequestExportDiagnostics{row.message, paths})));

    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 2u);
    const auto& created = sent[0].kind.get_if<cmd::NotificationCreate>()->notification;
    EXPECT_EQ(created.title, "Exporting diagnostics...");
    EXPECT_EQ(created.description, std::nullopt);
    EXPECT_EQ(created.kind, store::NotificationKind::Info);
    EXPECT_EQ(created.foreground, std::optional<bool>(true));
    EXPECT_EQ(created.closeable, std::nullopt);
    EXPECT_TRUE(created.actions.empty());
    const auto* changed = sent[1].kind.get_if<cmd::NotificationUpdate>();
    ASSERT_NE(changed, nullptr);
    // The scope names the notification created above, so the result replaces the progress message
    // instead of adding a second one.
    EXPECT_EQ(sent[1].scope, Scope(store::NotificationScope{created.id}));
    const auto& update = changed->update;
    // Set in both outcomes: the end of the export clears the progress and lets the user close the
    // notification, which had no such setting while the export ran.
    EXPECT_EQ(update.clear_progress, std::optional<bool>(true));
    EXPECT_EQ(update.closeable, std::optional<bool>(true));

    const bool ok = !row.documents_error && !row.build_error;
    if (row.documents_error) {
      // Without a target path there is nothing to build.
      EXPECT_TRUE(built->empty());
    } else {
      ASSERT_EQ(built->size(), 1u);
      EXPECT_EQ((*built)[0].archive, archive);
      EXPECT_EQ((*built)[0].message, row.message);
      EXPECT_EQ((*built)[0].attachments, attachments);
      // Expected for a failing build as well, since the path is known by then.
      EXPECT_TRUE(capture.contains(log::Level::Info, "Exporting diagnostics to " + archive.string()));
    }
    if (ok) {
      EXPECT_EQ(update.title, std::optional<std::string>("Diagnostics exported"));
      EXPECT_EQ(update.description,
                std::optional<std::string>("The diagnostics have been exported in your Documents folder. You can "
                                           "send them to us at help@example.org"));
      EXPECT_EQ(update.kind, std::optional(store::NotificationKind::Success));
      ASSERT_TRUE(update.actions);
      ASSERT_EQ(update.actions->size(), 1u);
      const auto& action = (*update.actions)[0];
      EXPECT_EQ(action.label, "Open in Explorer");
      EXPECT_EQ(action.close, std::nullopt);
      EXPECT_EQ(action.delete_, std::nullopt);
      // The button carries a complete command, which names the archive itself and not its folder.
      ASSERT_TRUE(action.command);
      EXPECT_EQ(action.command->get()->kind.get_if<cmd::RequestOpenFileInFolder>()->path, archive.string());
      EXPECT_EQ(action.command->get()->scope, std::nullopt);
    } else {
      const std::string why = row.documents_error ? *row.documents_error : *row.build_error;
      // The cause goes to the log only; the notification has the same general sentence for each
      // failure.
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to export diagnostics: " + why));
      EXPECT_EQ(update.title, std::optional<std::string>("Diagnostics export failed"));
      EXPECT_EQ(update.description, std::optional<std::string>("The diagnostics could not be exported. Please let us "
                                                               "know if the problem persists."));
      EXPECT_EQ(update.kind, std::optional(store::NotificationKind::Failure));
      EXPECT_EQ(update.actions, std::nullopt);
    }
    // The archive's own failure is shown, not passed to the handler frame.
    EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
  }

  // No notification can be shown: the handler fails and writes nothing.
  auto c = app_context();
  // Shows whether the handler got as far as asking for the archive path.
  bool asked = false;
  auto hooks = std::make_shared<CommandActorHooks>(*c.hooks);
  hooks->diagnostics.archive_path = [&]() -> std::expected<std::filesystem::path, ContextError> {
    asked = true;
    return archive;
  };
  c.hooks = hooks;
  log::Capture capture;
  // Now the notification cannot be sent. Unlike the failures in the rows above, this one does
  // reach the handler frame, which logs it.
  commands.receiver.close();
  handle(c, make_command(cmd::RequestExportDiagnostics{}));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command"));
}

// A page's request attaches only files that the user chose in the attachment picker: any other
// path fails the export before anything is written, under the failure notification. The
// program's own request (no window) attaches its paths as they come.
TEST_F(AppRequests, APagesDiagnosticsAttachOnlyFilesTheUserChose) {
  const auto chosen = file("chosen.log");
  const auto link = files / "link.log";
  // The link leads to the chosen file and is refused all the same, as is the row that reaches that
  // file through a dot folder: the user picked neither path.
  std::filesystem::create_symlink(chosen, link);
  // The name holds a real line feed, while the expected log text has a backslash and an n in its
  // place, so a file name cannot start a log line of its own.
  const auto odd = files / "odd\nFailed.log";
  std::ofstream(odd) << "x";
  struct Row {
    std::string label;
    std::vector<std::string> asked;
    std::string refused;  // the path named in the refusal
  };
  // In the mixed row the chosen file does not help: one refused path stops the whole export, and
  // the message names that path and not the chosen one.
  const Row rows[] = {
      {"a system file", {"/etc/passwd"}, "/etc/passwd"},
      {"a link to a chosen file", {link.string()}, link.string()},
      {"a folder", {files.string()}, files.string()},
      {"a chosen file beside one nobody chose", {chosen.string(), "/etc/shadow"}, "/etc/shadow"},
      {"the chosen file's folder with dots", {(files / "." / "chosen.log").string()}, (files / "." / "chosen.log").string()},
      {"a path with a line feed, escaped in the log", {odd.string()}, files.string() + "/odd\\nFailed.log"},
  };
  const std::filesystem::path archive = files / "ostrel-diagnostics.zip";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto built = std::make_shared<std::vector<Built>>();
    auto c = app_context();
    c.hooks = diagnostics_hooks(c, built, archive, std::nullopt, std::nullopt);
    pick_attachments(c, {chosen});
    log::Capture capture;
    handle(c, from_page(make_command(cmd::RequestExportDiagnostics{std::nullopt, row.asked})));
    // The refusal comes before the builder is called, so no archive is begun.
    EXPECT_TRUE(built->empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to export diagnostics: Refused the attachment " +
                                                        row.refused + ": it was not chosen in the file picker"));
    auto sent = drain(commands.receiver);
    // The notification is created before the attachments are refused, so the user still sees the
    // export fail.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind.get_if<cmd::NotificationUpdate>()->update.title,
              std::optional<std::string>("Diagnostics export failed"));
  }

  // The chosen file itself is attached; the program's own request attaches any path.
  for (bool page : {true, false}) {
    SCOPED_TRACE(page ? "the page's chosen file" : "the program's own request");
    auto built = std::make_shared<std::vector<Built>>();
    auto c = app_context();
    c.hooks = diagnostics_hooks(c, built, archive, std::nullopt, std::nullopt);
    // Picked in both rounds, so the second one shows that the choice does not limit the program's
    // own request.
    pick_attachments(c, {chosen});
    const std::string path = page ? chosen.string() : "/etc/hostname";
    auto command = make_command(cmd::RequestExportDiagnostics{std::nullopt, {path}});
    handle(c, page ? from_page(std::move(command)) : std::move(command));
    ASSERT_EQ(built->size(), 1u);
    // The path arrives unchanged. The fake builder does not open it, so the content of the file
    // plays no part.
    EXPECT_EQ((*built)[0].attachments, std::vector<std::filesystem::path>{path});
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind.get_if<cmd::NotificationUpdate>()->update.title,
              std::optional<std::string>("Diagnostics exported"));
  }
}

TEST_F(AppRequests, RenderTimelineExportNeedsTheProjectThenTheTaskActor) {
  export_::ExportActorHandle exporter;
  // Filled in by hand and without a task actor, which is the error the second call runs into.
  exporter.built = true;
  // Made before the project exists, yet the second call finds it: the view follows the live store.
  exporter.store_view = store::store_view_new(manager);
  exporter.command_sender = commands.sender;
  log::Capture capture;
  auto missing = async::testing::run_to_end(io, export_::start_dev_render_timeline_export(exporter, "p", "/tmp/t.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Project not found for dev render timeline export command");
  // Logged although the project is missing, so the line tells of an attempt and not of a running
  // export.
  EXPECT_TRUE(
      capture.contains(log::Level::Info, "Starting dev render timeline export for project p in path /tmp/t.json"));

  // An empty project is enough to get past the first check.
  change_store([](store::Root& root) { root.projects.emplace("p", store::Project{}); });
  auto refused = async::testing::run_to_end(io, export_::start_dev_render_timeline_export(exporter, "p", "/tmp/t.json"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Task actor is not available");
  // Nothing is shown for an export that cannot run.
  EXPECT_TRUE(drain(commands.receiver).empty());
}

}  // namespace
}  // namespace ostrel::app::actors::command
