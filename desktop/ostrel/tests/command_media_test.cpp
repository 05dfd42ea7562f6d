// Media into a project: the import of a file as a new take (dialog, notification, progress,
// cancel and failure), its cancel button, the background image import with its status, the
// high-resolution wallpaper file across a project close, and the screen zoom hints. The import
// itself is a scripted importer; the dialogs and actors are scripted fakes.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/media.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
namespace fs = std::filesystem;
using store::Scope;
using OpenAnswer = std::expected<dialog::OpenFileAnswer, ActorError>;
using ImportAnswer = std::expected<store::Media, ContextError>;

// Runs the media handlers directly, with a scripted importer and scripted dialogs passed in as
// arguments, and checks the commands they queue. An import goes from a given path or the file
// dialog to the importer, whose progress reports and final answer become notification, take or
// background status commands. Those commands are drained and compared but not applied, so the
// store changes only where a test does it itself. Work that waits for another actor is tested in
// steps: run the loop until it waits, take the request, reply, and run again. The zoom hints also
// depend on a thread pool, so their loop has to be kept alive.
store::Media media_with(std::vector<store::MediaTrack> tracks) {
  store::Media media;
  media.id = "m1";
  media.tracks = std::move(tracks);
  return media;
}

// Holds the script and the record of one import. Tests fill `open_answers`, `reports` and
// `import_answer` before the call and read `shown`, `imported` and `report_results` after it. The
// background tests derive from this class and use the same fakes.
class Media : public HandlerFixture {
 protected:
  std::vector<dialog::OpenFileDialogParams> shown;
  // Answers for the file dialog, used up from the front, one for each dialog shown.
  std::deque<OpenAnswer> open_answers;
  // What the importer was asked for, and the progress reports it makes before it answers.
  std::vector<std::pair<fs::path, std::string>> imported;
  std::vector<std::pair<::ostrel::task::TaskRequestId, float>> reports;
  // What the handler's progress callback returned for each entry of `reports`, in the same order,
  // so a test can see which report was refused.
  std::vector<std::expected<void, ContextError>> report_results;
  // Stays set after use, so several imports can share one answer. While it is empty the importer
  // fails with its own message, which exposes a test that reached the importer without meaning to.
  std::optional<ImportAnswer> import_answer;

  // Replaces only the open-file call of the context's dialog handle. The parameters are recorded
  // before the answer is looked up, so a dialog without a scripted answer still shows up in
  // `shown`.
  dialog::DialogActorHandle dialog_handle() {
    auto handle = context().dialog;
    handle.show_open_file = [this](dialog::OpenFileDialogParams params) -> asio::awaitable<OpenAnswer> {
      shown.push_back(params);
      if (open_answers.empty()) co_return std::unexpected(ActorError{"no answer scripted"});
      auto answer = open_answers.front();
      open_answers.pop_front();
      co_return answer;
    };
    return handle;
  }

  // The returned importer awaits each progress report before the next one and answers only after
  // the last. A refused report does not stop it; the refusal is just recorded. The closure
  // captures the fixture, which must therefore outlive the handler.
  handlers::MediaImporter importer() {
    return [this](fs::path file, std::string project_id,
                  import_::ImportProgress on_progress) -> asio::awaitable<ImportAnswer> {
      imported.emplace_back(file, project_id);
      for (auto [id, value] : reports) report_results.push_back(co_await on_progress(id, value));
      if (!import_answer) co_return std::unexpected(ContextError::of("no import scripted"));
      co_return *import_answer;
    };
  }

  // Runs the handler on the loop until it ends and returns its result, so the commands it sent are
  // already queued when this returns.
  HandlerResult import_media(handlers::MediaImportInput input) {
    return async::testing::run_to_end(
        io, handlers::handle_media_import(std::move(input), dialog_handle(), importer(), commands.sender));
  }

  std::vector<std::string> kinds(const std::vector<store::GenericCommand>& sent) {
    std::vector<std::string> out;
    for (const auto& command : sent) out.emplace_back(store::command_kind_name(command.kind.id()));
    return out;
  }
};

// Covers both ways to a file: a path in the payload skips the dialog, and a missing path opens it.
// The number of clips follows the media's tracks, so the image gives one clip and the film with
// sound gives two.
TEST_F(Media, ImportCreatesATakeWithOneClipPerTrack) {
  struct Row {
    const char* label;
    std::optional<std::string> file_path;  // none: asked with the dialog
    std::vector<store::MediaTrack> tracks;
    bool add_to_timeline;
    std::vector<std::string> sent;
  };
  const std::vector<Row> rows = {
      {"image from the payload", "/pictures/photo.png", {store::MediaTrack::Image}, false,
       {"notification.create", "notification.delete", "take.create"}},
      {"video from the dialog", std::nullopt, {store::MediaTrack::Video, store::MediaTrack::Audio}, true,
       {"notification.create", "notification.delete", "take.create", "project.timeline.take.add_to_scene"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    shown.clear();
    // The first row shows no dialog and leaves its answer in the queue. The second row adds an
    // equal one and takes the older of the two, so the result is the same.
    open_answers.push_back(dialog::OpenFileAnswer(fs::path("/films/demo.mp4")));
    import_answer = media_with(row.tracks);
    ASSERT_TRUE(import_media({"p", row.file_path, "s", row.add_to_timeline}).has_value());

    EXPECT_EQ(shown.size(), row.file_path ? 0u : 1u);
    if (!shown.empty()) {
      EXPECT_EQ(shown[0].title, "Select media to import");
      ASSERT_EQ(shown[0].filters.size(), 1u);
      EXPECT_EQ(shown[0].filters[0].name, "Media files");
      EXPECT_EQ(shown[0].filters[0].extensions, (std::vector<std::string>{"mp4", "mov", "jpg", "jpeg", "png"}));
      EXPECT_FALSE(shown[0].starting_folder.has_value());
    }
    auto sent = drain(commands.receiver);
    ASSERT_EQ(kinds(sent), row.sent);
    const auto& note = sent[0].kind.get_if<cmd::NotificationCreate>()->notification;
    EXPECT_EQ(note.title, "Importing media...");
    EXPECT_EQ(note.progress, std::optional(0.0));
    // The delete must be addressed to the very notification created before; its id is made by the
    // handler, so the test has to read it from the create command.
    EXPECT_EQ(*sent[1].scope, Scope(store::NotificationScope{note.id}));

    const auto& take = sent[2].kind.get_if<cmd::TakeCreate>()->take;
    EXPECT_EQ(*sent[2].scope, Scope(store::SceneScope{"p", "s"}));
    // The take is named after the last part of the path with its extension, whichever way the file
    // was chosen.
    EXPECT_EQ(take.name, std::optional<std::string>(row.file_path ? "photo.png" : "demo.mp4"));
    ASSERT_EQ(take.clips.size(), row.tracks.size());
    std::vector<store::MediaTrack> tracks;
    for (const auto& [id, clip] : take.clips) {
      EXPECT_EQ(clip.id, id);
      EXPECT_EQ(clip.media, "m1");
      EXPECT_EQ(clip.start_offset, 0.0);
      EXPECT_FALSE(clip.duration.has_value());
      tracks.push_back(*clip.media_track);
    }
    // The clips are stored by id, so their order says nothing about the order of the media's
    // tracks. Sorting both sides compares which tracks are there, including how many of each.
    std::sort(tracks.begin(), tracks.end());
    auto wanted = row.tracks;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(tracks, wanted);
    if (row.add_to_timeline) {
      // The timeline command has to name the id of the take just created, and it comes after
      // `take.create` so that the take exists when it is carried out.
      const auto& place = *sent[3].kind.get_if<cmd::ProjectTimelineTakeAddToScene>();
      EXPECT_EQ(place, (cmd::ProjectTimelineTakeAddToScene{"s", take.id, false}));
      EXPECT_EQ(*sent[3].scope, Scope(store::SceneScope{"p", "s"}));
    }
  }
}

// The file is settled before the scene is checked, so the dialog appears once even in the row
// without a scene. All three failures come before the first notification, which means that there
// is none to clean up afterwards.
TEST_F(Media, ImportWithoutAFileOrSceneFailsBeforeAnyNotification) {
  struct Row {
    const char* label;
    std::optional<OpenAnswer> answer;
    std::optional<std::string> scene;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"dialog closed", OpenAnswer(dialog::OpenFileAnswer(std::nullopt)), "s", "No file selected for media import"},
      {"dialog fails", OpenAnswer(std::unexpected(ActorError{"no display"})), "s", "no display"},
      {"no scene, after the dialog", OpenAnswer(dialog::OpenFileAnswer(fs::path("/a.mp4"))), std::nullopt,
       "No scene scope in media import command"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    shown.clear();
    // Assigning replaces the whole queue, so no answer from an earlier row can be left over.
    open_answers = {*row.answer};
    auto result = import_media({"p", std::nullopt, row.scene, false});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, row.error);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(imported.empty());
    EXPECT_TRUE(drain(commands.receiver).empty());
  }
}

// Once the notification exists, the handler reports the outcome there and itself returns success.
// A cancelled import removes the notification, any other error turns it into a failure message.
// Both are logged, and neither creates a take or touches the timeline although the input asks for
// it.
TEST_F(Media, AnImportThatEndsWithoutMediaEndsTheHandlerWell) {
  struct Row {
    const char* label;
    ContextError error;
    std::vector<std::string> sent;
  };
  const std::vector<Row> rows = {
      {"cancelled", ContextError::of(std::string(import_::kImportCancelled)),
       {"notification.create", "notification.delete"}},
      {"failed", ContextError::of("Input file has no extension").context("import"),
       {"notification.create", "notification.update"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    import_answer = std::unexpected(row.error);
    log::Capture capture;
    ASSERT_TRUE(import_media({"p", "/a.mp4", "s", true}).has_value());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to import media: " + row.error.text()));
    auto sent = drain(commands.receiver);
    ASSERT_EQ(kinds(sent), row.sent);
    if (const auto* change = sent[1].kind.get_if<cmd::NotificationUpdate>()) {
      EXPECT_EQ(change->update.title, std::optional<std::string>("Import failed"));
      EXPECT_EQ(change->update.description,
                std::optional<std::string>("The media could not be imported. Please let us know if the problem persists."));
      EXPECT_EQ(change->update.kind, std::optional(store::NotificationKind::Failure));
      // The notification is changed in place, so what belonged to the running import must be taken
      // off it: the progress bar, and the cancel button through a list of actions that is set but
      // empty. An unset list would not say that the actions are to be removed.
      EXPECT_EQ(change->update.clear_progress, std::optional(true));
      EXPECT_EQ(change->update.actions, std::optional(std::vector<store::NotificationAction>{}));
    }
  }
}

TEST_F(Media, ProgressPutsTheCancelButtonOnTheNotification) {
  // 2147483648 is one more than a signed 32-bit id can hold, while the cancel command stores its
  // task id in that type. The values 0.25 and 0.5 are exact in binary, so converting them from
  // float to double leaves them equal in the checks below.
  reports = {{7, 0.25f}, {2147483648u, 0.5f}};
  import_answer = std::unexpected(ContextError::of(std::string(import_::kImportCancelled)));
  ASSERT_TRUE(import_media({"p", "/a.mp4", "s", false}).has_value());
  ASSERT_EQ(report_results.size(), 2u);
  EXPECT_TRUE(report_results[0].has_value());
  // The refused id is reported back to the importer through the callback's result. No notification
  // update is sent for it, so the button never carries an id that was cut off or turned negative.
  ASSERT_FALSE(report_results[1].has_value());
  EXPECT_EQ(report_results[1].error().message, "Failed to convert task id to i32 for media import cancel command");

  // create, one progress update (the too large id changes nothing), delete.
  auto sent = drain(commands.receiver);
  ASSERT_EQ(kinds(sent), (std::vector<std::string>{"notification.create", "notification.update", "notification.delete"}));
  const auto& change = sent[1].kind.get_if<cmd::NotificationUpdate>()->update;
  EXPECT_EQ(change.progress, std::optional(0.25));
  EXPECT_EQ(change.clear_description, std::optional(true));
  ASSERT_TRUE(change.actions && change.actions->size() == 1u);
  EXPECT_EQ(change.actions->at(0).label, "Cancel");
  // The button's command carries the id of the reported task, so pressing it asks to cancel this
  // import and not another.
  EXPECT_EQ((*change.actions->at(0).command)->kind.get_if<cmd::RequestMediaImportCancel>()->task_id, 7);
}

// The id travels as a signed number but the task manager wants an unsigned one, so -1 is refused
// before anything is asked. An import that has already finished is no error: the handler succeeds,
// and it just leaves the analytics event out.
TEST_F(Media, TheCancelButtonRefusesANegativeIdAndCountsOnlyARunningImport) {
  async::Channel<task::TaskActorRequest> task_queue(4);
  struct Row {
    const char* label;
    std::int32_t id;
    std::optional<bool> found;  // the task manager's answer; none: never asked
    std::string error;
    size_t events;
  };
  const std::vector<Row> rows = {
      {"negative id", -1, std::nullopt, "Failed to convert task id to u64 for media import cancel command", 0},
      {"running import", 5, true, "", 1},
      {"finished import", 5, false, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> events;
    import_::ImportActor handle;
    handle.task.requests = RequestSender<task::TaskActorRequest>(task::kActorName, task_queue.sender);
    handle.analytics = [&](std::string name) { events.push_back(std::move(name)); };
    auto out = async::testing::start(io, handlers::handle_media_import_cancel(row.id, handle));
    // Runs the handler up to the point where it waits for the task manager's reply. For the
    // negative id it has already ended here, and the queue stays empty.
    run();
    auto asked = drain(task_queue.receiver);
    ASSERT_EQ(asked.size(), row.found ? 1u : 0u);
    if (row.found) {
      // The reference must not be const, because answering uses up the reply. It points into
      // `asked`, which therefore has to stay alive until the reply is sent.
      auto& cancel = std::get<task::request::Cancel>(asked[0]);
      EXPECT_EQ(cancel.id, 5u);
      (void)cancel.reply.send(std::expected<bool, ::ostrel::task::Error>(*row.found));
      run();
    }
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value->has_value(), row.error.empty());
    if (!row.error.empty()) {
      EXPECT_EQ(out->value->error().message, row.error);
    }
    EXPECT_EQ(events.size(), row.events);
  }
}

// ---- background image ----

class Background : public Media {
 protected:
  // The project starts with the status Success, so a handler that puts back an earlier status has
  // one to find that differs from Loading and Error.
  void SetUp() override {
    change_store([](store::Root& root) {
      store::Project project;
      project.id = "p";
      project.background_media_import_status = store::BackgroundMediaImportStatus::Success{};
      root.projects.emplace("p", std::move(project));
    });
  }

  // Leaving out the file makes the handler ask with the dialog. The default interaction 9 only has
  // to be recognisable again on the command that changes the background.
  HandlerResult import_background(std::optional<std::string> file, std::optional<std::uint32_t> interaction = 9) {
    return async::testing::run_to_end(
        io, handlers::handle_project_timeline_background_main_kind_import_from_media(
                "p", std::move(file), interaction, store::store_view_new(manager), dialog_handle(), importer(),
                commands.sender));
  }

  // Expects a status update command; for another kind there is no status to read. An empty result
  // is a real value here and means that the project is to have no import status.
  static std::optional<store::BackgroundMediaImportStatus> status_of(const store::GenericCommand& command) {
    return command.kind.get_if<cmd::ProjectBackgroundMediaImportStatusUpdate>()->status;
  }
};

// The name alone decides, without regard to case, so "photo.PNG" and "photo.Jpeg" pass. "README"
// has no extension, and neither has ".png", which the filesystem library reads as a name that
// begins with a dot. A refused file still ends the handler with success, since the status already
// tells the user.
TEST_F(Background, OnlyPngAndJpgNamesAreImported) {
  struct Row {
    const char* file;
    bool accepted;
  };
  const Row rows[] = {{"/p/photo.PNG", true}, {"/p/photo.Jpeg", true}, {"/p/photo.jpg", true},
                      {"/p/photo.gif", false}, {"/p/photo.mp4", false}, {"/p/README", false},
                      {"/p/.png", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    imported.clear();
    import_answer = media_with({store::MediaTrack::Image});
    log::Capture capture;
    ASSERT_TRUE(import_background(row.file).has_value());
    EXPECT_TRUE(shown.empty());
    auto sent = drain(commands.receiver);
    ASSERT_FALSE(sent.empty());
    // Loading is sent before the name is checked, so refused files get it as well and the Error
    // status that follows has to replace it.
    EXPECT_EQ(status_of(sent[0]), std::optional(store::BackgroundMediaImportStatus(store::BackgroundMediaImportStatus::Loading{})));
    EXPECT_EQ(*sent[0].scope, Scope(store::ProjectScope{"p"}));
    if (row.accepted) {
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(imported.size(), 1u);
      EXPECT_EQ(status_of(sent[1]), std::optional(store::BackgroundMediaImportStatus(store::BackgroundMediaImportStatus::Success{})));
      // The background is changed only after the status says Success. This last command alone is
      // checked for the interaction, because it is the one that makes the user's change, and it
      // refers to the imported media by id.
      const auto& update = *sent[2].kind.get_if<cmd::RequestProjectTimelineBackgroundMainKindUpdate>();
      EXPECT_EQ(update.main_kind, store::BackgroundKindUpdate(store::BackgroundKindUpdate::Media{"m1"}));
      EXPECT_EQ(sent[2].interaction, std::optional<std::uint32_t>(9));
      EXPECT_EQ(*sent[2].scope, Scope(store::ProjectScope{"p"}));
    } else {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_TRUE(imported.empty());
      EXPECT_EQ(status_of(sent[1]), std::optional(store::BackgroundMediaImportStatus(
                                        store::BackgroundMediaImportStatus::Error{"File must be a PNG or JPG image."})));
      EXPECT_TRUE(capture.contains(log::Level::Error,
                                   std::string("Unable to import background media: File is not an image: ") + row.file));
    }
  }
}

// Loading has already been announced when the dialog ends without a file, so the earlier status
// must be sent again or the project would appear to load forever. The second row shows that having
// no status is restored as well and not turned into some default.
TEST_F(Background, NoFileFromTheDialogPutsTheStatusBack) {
  struct Row {
    const char* label;
    OpenAnswer answer;
    std::optional<store::BackgroundMediaImportStatus> before;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"closed, was Success", OpenAnswer(dialog::OpenFileAnswer(std::nullopt)),
       store::BackgroundMediaImportStatus::Success{}, "No file selected for background media import"},
      {"fails, was none", OpenAnswer(std::unexpected(ActorError{"no display"})), std::nullopt, "no display"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    change_store([&](store::Root& root) { root.projects["p"].background_media_import_status = row.before; });
    open_answers = {row.answer};
    auto result = import_background(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, row.error);
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(status_of(sent[0]), std::optional(store::BackgroundMediaImportStatus(store::BackgroundMediaImportStatus::Loading{})));
    EXPECT_EQ(status_of(sent[1]), row.before);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Select media for background");
    shown.clear();
  }
}

// Unlike a refused file name, a failed import is also returned as an error. Its message is only
// the outermost context, "Failed to run import", while the status and the log carry the whole
// chain down to "copy failed".
TEST_F(Background, AFailedImportShowsItsErrorInTheStatus) {
  import_answer = std::unexpected(ContextError::of("copy failed").context("Failed to run import"));
  log::Capture capture;
  auto result = import_background("/p/photo.png");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to run import");
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to import background media: Failed to run import: copy failed"));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status_of(sent[1]), std::optional(store::BackgroundMediaImportStatus(
                                    store::BackgroundMediaImportStatus::Error{"Failed to run import: copy failed"})));
}

// ---- high-resolution wallpaper ----

class Wallpaper : public HandlerFixture {
 protected:
  async::Channel<wallpaper::WallpaperActorRequest> wallpaper_queue{kCapacity};

  void SetUp() override {
    change_store([](store::Root& root) {
      store::Project project;
      project.id = "p";
      root.projects.emplace("p", std::move(project));
    });
  }

  // Starts the resolution as a task of its own on the loop and runs it until it has nothing left
  // to do but wait. For a wallpaper this leaves one request in the queue.
  void start(store::BackgroundKind kind) {
    wallpaper::WallpaperActorHandle handle;
    handle.requests = RequestSender<wallpaper::WallpaperActorRequest>(wallpaper::kActorName, wallpaper_queue.sender);
    handlers::spawn_high_res_wallpaper_resolution(kind, handle, "p", manager, commands.sender, io.get_executor());
    run();
  }

  // The one request the actor holds.
  wallpaper::request::GetHighResPath take_request() {
    auto requests = drain(wallpaper_queue.receiver);
    EXPECT_EQ(requests.size(), 1u);
    // The request is moved out because its reply has to outlive the drained list. `at` throws on
    // an empty list, which matters because the failed check above does not end the function.
    return std::move(std::get<wallpaper::request::GetHighResPath>(requests.at(0).value));
  }
};

// Media and solid backgrounds must not put a request into the queue at all. For a wallpaper, the
// path found is recorded under a scope of both wallpaper and project; an unknown wallpaper gives
// only a log entry and no command, so nothing is overwritten with an empty path.
TEST_F(Wallpaper, OnlyAWallpaperBackgroundAsksAndItsPathIsRecorded) {
  start(store::BackgroundKind(store::BackgroundKind::Media{"m"}));
  start(store::BackgroundKind(store::BackgroundKind::Solid{}));
  EXPECT_TRUE(drain(wallpaper_queue.receiver).empty());

  struct Row {
    const char* label;
    std::optional<std::string> path;
  };
  const Row rows[] = {{"found", "/wallpapers/w1.jpg"}, {"unknown wallpaper", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture capture;
    start(store::BackgroundKind(store::BackgroundKind::Wallpaper{"w1"}));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Getting high-res wallpaper path for wallpaper id: w1"));
    auto request = take_request();
    EXPECT_EQ(request.wallpaper_id, "w1");
    std::optional<std::filesystem::path> path;
    if (row.path) path = *row.path;
    (void)request.reply.send(std::move(path));
    // The task has been waiting since `start`; the reply only makes it ready, and the loop has to
    // run again before its command is queued.
    run();
    auto sent = drain(commands.receiver);
    if (row.path) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].kind.get_if<cmd::ProjectWallpaperHighResPathUpdate>()->high_res_path, row.path);
      EXPECT_EQ(*sent[0].scope, Scope(store::WallpaperScope{"w1", "p"}));
      EXPECT_TRUE(capture.contains(log::Level::Info, "High-res wallpaper path for wallpaper id: w1 is: /wallpapers/w1.jpg"));
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(capture.contains(log::Level::Error, "High-res wallpaper path not found for wallpaper id: w1"));
    }
  }
}

// Closes the project between the request and its answer. The task watches for this and gives up,
// so an answer that arrives later must neither send a command for the closed project nor cause a
// crash report.
TEST_F(Wallpaper, AProjectClosedMeanwhileEndsTheTaskAndDropsTheLatePath) {
  auto c = context();
  start(store::BackgroundKind(store::BackgroundKind::Wallpaper{"w1"}));
  auto request = take_request();
  // The project closes through the loop, which publishes the change.
  handle(c, make_command(cmd::ProjectClose{}, Scope(store::ProjectScope{"p"})));
  ASSERT_FALSE(snapshot().root.projects.contains("p"));
  // The task has ended: it no longer waits for the answer.
  EXPECT_TRUE(request.reply.is_closed());
  (void)request.reply.send(std::optional<std::filesystem::path>("/wallpapers/w1.jpg"));
  run();
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(recorded->crash_reports.empty());
}

// A handle made by default has no actor behind it, so the request fails at once. The failure ends
// in the log, because the task was spawned and has no caller to return it to.
TEST_F(Wallpaper, AnUnreachableActorIsLogged) {
  log::Capture capture;
  handlers::spawn_high_res_wallpaper_resolution(store::BackgroundKind(store::BackgroundKind::Wallpaper{"w1"}),
                                                wallpaper::WallpaperActorHandle{}, "p", manager, commands.sender,
                                                io.get_executor());
  run();
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Error getting high-res wallpaper path for wallpaper id: w1: Wallpaper actor is not available"));
  EXPECT_TRUE(drain(commands.receiver).empty());
}

// ---- screen zoom hints ----

class ZoomHints : public HandlerFixture {
 protected:
  // The cursor files are read on the pool for blocking work: its completion comes from another thread.
  HandlerResult hints(std::string project_id, std::optional<store::TimelineRange> range,
                      heuristics::CursorPressLoader loader) {
    return run_blocking(handlers::handle_project_timeline_screen_zoom_hints(
        std::move(project_id), std::move(range), 4, store::store_view_new(manager), commands.sender, std::move(loader)));
  }

  // Builds the whole chain that a hint depends on: segment "g" shows the screen content of clip
  // "c", the clip refers to media "m", and the media names its cursor file. The segment has a
  // duration of 40, so the presses at 0.5 and 26 used below both fall inside it.
  void add_screen_project() {
    change_store([](store::Root& root) {
      store::Project& project = root.projects["p"];
      project.id = "p";
      project.scenes["s"].id = "s";
      project.scenes["s"].takes["t"].id = "t";
      store::Media& media = project.medias["m"];
      media.id = "m";
      media.cursor_tracking_location = "/recordings/m.cursor";
      store::Clip& clip = project.scenes["s"].takes["t"].clips["c"];
      clip.id = "c";
      clip.media = "m";
      store::SceneTimelineSegment& segment = project.scenes["s"].timeline.segments["g"];
      segment.id = "g";
      segment.duration = 40;
      store::SceneTimelineSegmentKind::VideoClip video;
      video.scene_id = "s";
      video.take_id = "t";
      video.clip_id = "c";
      video.content_kind = store::VideoContentKind::Screen;
      segment.kind = store::SceneTimelineSegmentKind(std::move(video));
    });
  }
};

// Makes a loader that ignores the path and reports a single press, so no cursor file has to exist.
// The start is captured by value because the loader is used after this function has returned,
// possibly on another thread.
heuristics::CursorPressLoader press_at(double start) {
  return [start](const std::string&) -> std::expected<std::vector<heuristics::PressedSegment>, std::string> {
    return std::vector<heuristics::PressedSegment>{{start, 0.2}};
  };
}

store::TimelineRange range_of(store::TimelinePosition start, store::TimelinePosition end) {
  store::TimelineRange range;
  range.start = std::move(start);
  range.end = std::move(end);
  return range;
}

// The press at 0.5 gives one hint from 0 to 3. The press at 26 lies outside 10 to 20 and gives
// none, yet the command is still sent with an empty list, so the requester gets an answer in
// either case.
TEST_F(ZoomHints, TheHintsGoBackWithTheRequestsInteraction) {
  add_screen_project();
  struct Row {
    const char* label;
    std::optional<store::TimelineRange> range;
    double press;
    size_t hints;
  };
  const store::TimelinePosition at10(store::TimelinePosition::Absolute{10});
  const store::TimelinePosition at20(store::TimelinePosition::Absolute{20});
  const std::vector<Row> rows = {
      {"a short press near the start", std::nullopt, 0.5, 1},
      {"outside the range", range_of(at10, at20), 26.0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(hints("p", row.range, press_at(row.press)).has_value());
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].interaction, std::optional<std::uint32_t>(4));
    EXPECT_EQ(*sent[0].scope, Scope(store::ProjectScope{"p"}));
    const auto& apply = *sent[0].kind.get_if<cmd::ProjectTimelineScreenZoomApplyHints>();
    ASSERT_EQ(apply.hints.size(), row.hints);
    if (row.hints) {
      EXPECT_EQ(apply.hints[0].range.start, store::TimelinePosition(store::TimelinePosition::Absolute{0.0}));
      EXPECT_EQ(apply.hints[0].range.end, store::TimelinePosition(store::TimelinePosition::Absolute{3.0}));
    }
  }
}

// The two cases end differently: an unknown project is logged and the handler succeeds, while a
// range relative to an unknown scene is returned as an error. Neither may send a command, not even
// one with an empty list.
TEST_F(ZoomHints, AMissingProjectOrSceneSendsNothing) {
  log::Capture capture;
  ASSERT_TRUE(hints("gone", std::nullopt, press_at(1)).has_value());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Project not found for screen zoom hints command, aborting: gone"));

  add_screen_project();
  const store::TimelinePosition elsewhere(store::TimelinePosition::Relative{"no-such-scene", 1});
  EXPECT_FALSE(hints("p", range_of(elsewhere, elsewhere), press_at(1)).has_value());
  EXPECT_TRUE(drain(commands.receiver).empty());
}

TEST_F(ZoomHints, TheDispatcherTakesTheProjectOfAnyProjectScope) {
  add_screen_project();
  auto c = context();
  // The request goes through the dispatcher with a scene scope, and the answer must be addressed
  // to that scene's project. The cursor loader is not scripted on this way, so only the scope and
  // the interaction are checked, not the hints.
  cmd::RequestProjectTimelineScreenZoomHints request;
  auto result = dispatch_command(c, make_command(request, Scope(store::SceneScope{"p", "s"}), 2));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  // `dispatch_command` returns before the hints are ready, so the test drives the loop itself.
  // Earlier runs have left it stopped, and without the restart `run_one` would return at once
  // without doing anything.
  io.restart();
  // While the pool is working, the loop may have nothing of its own to do. The guard keeps it from
  // stopping, so `run_one` blocks until the completion arrives from the other thread; otherwise
  // the loop below would spin without end.
  auto work = asio::make_work_guard(io);
  std::vector<store::GenericCommand> sent;
  while (sent.empty()) {
    io.run_one();
    sent = drain(commands.receiver);
  }
  EXPECT_EQ(*sent[0].scope, Scope(store::ProjectScope{"p"}));
  EXPECT_EQ(sent[0].interaction, std::optional<std::uint32_t>(2));
}

}  // namespace
}  // namespace ostrel::app::actors::command
