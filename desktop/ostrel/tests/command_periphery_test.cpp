// The handlers at the application's edge, with scripted fakes behind the actor handles: the
// desktop's openers (a recording launcher in place of the system programs), deep links, the
// projects folder over a sandboxed home, feedback attachments on real files, permissions,
// transcription requests, model preloads, the settings effects and the automatic bindings.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/periphery.hpp"
#include "process/main/runtime/heuristics/source_binding.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "source_fixture.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "sandbox.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
namespace fs = std::filesystem;
using store::Scope;
using Argv = std::vector<std::string>;

// Records every program it is asked to start (from the pool's threads) and answers an exit code.
struct RecordingLauncher {
  // Lock and list are held by shared pointer so that the function made by launcher() owns them
  // together with this object. Copies of that function record into the same list, and a copy still
  // held by a pool thread stays valid after the recorder itself has gone.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Argv>> started = std::make_shared<std::vector<Argv>>();
  // Read when launcher() is called, not when a program starts, so set it before asking for the
  // launcher; a later change does not reach functions already handed out.
  int exit_code = 0;

  // The init-captures copy the two pointers and the exit code, so the function does not refer back
  // to this object. The program is recorded before the code is returned, so a start that "fails"
  // with a non-zero code shows up in programs() too.
  shell::Launcher launcher() const {
    return [mutex = mutex, started = started, code = exit_code](const Argv& argv) -> std::expected<int, std::error_code> {
      std::lock_guard lock(*mutex);
      started->push_back(argv);
      return code;
    };
  }
  // Returns a copy made under the lock, so a test can walk through it while a pool thread might
  // still be appending to the original.
  std::vector<Argv> programs() const {
    std::lock_guard lock(*mutex);
    return *started;
  }
};

// The member order matters: members are built from top to bottom, so the sandbox exists before
// home is derived from its root, and home before HOME is set to it. They are destroyed in reverse,
// which ends the environment overrides before the sandbox goes away.
class Periphery : public HandlerFixture {
 protected:
  app::testing::Sandbox sandbox;
  fs::path home = sandbox.root() / "home";
  ScopedEnv home_env{"HOME", home.string()};
  // The tests expect the default projects folder directly under the sandboxed home, so values of
  // these two variables from the machine running the tests must not reach the code that works out
  // that folder.
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv documents_env{"XDG_DOCUMENTS_DIR", std::nullopt};

  void SetUp() override { fs::create_directories(home); }

  // The temporary stream creates the file, or empties an existing one, and closes it at the end of
  // its statement, so the resize works on a file that is already closed. The size is in bytes.
  fs::path file_of_size(const std::string& name, std::uintmax_t size) {
    const fs::path path = sandbox.root() / name;
    std::ofstream(path) << "";
    fs::resize_file(path, size);  // sparse: no real disk use
    return path;
  }

  // Both fields change inside one store change, so a handler waiting for loaded settings cannot
  // see the flag set while the folder is still the old one.
  void settings(bool loaded, std::optional<std::string> override_dir) {
    change_store([&](store::Root& root) {
      root.settings.loaded = loaded;
      root.settings.override_projects_dir = override_dir;
    });
  }
};

// ---- the desktop's openers ----

TEST_F(Periphery, OpenersHandTheWholeTextToTheLauncherAndReportItsFailure) {
  const fs::path existing = file_of_size("clip.mp4", 1);
  struct Row {
    const char* label;
    // A function rather than a ready coroutine, because each row needs its own launcher, which
    // exists only once the loop below has made it.
    std::function<asio::awaitable<HandlerResult>(shell::Launcher)> open;
    int exit_code;
    std::vector<Argv> started;  // exactly, or the first program only when `first_only`
    std::string error;          // outermost message, empty for success
    bool first_only = false;
  };
  // The ampersand and the quotes are characters a shell would interpret. Comparing the recorded
  // argument list with this string shows that the address arrives whole, as one argument.
  const std::string url = "https://example.org/a?b=1&c=\"d\"";
  // The rows separate a refusal before the start from a failure after it. A refused address has
  // exit code 0 and an empty program list, so its error can come only from the handler's own
  // check. With exit code 3 or 1 the program is on the list and its code becomes the error. A
  // missing folder is still handed to the opener, while a missing file fails before anything is
  // started.
  const std::vector<Row> rows = {
      {"url with & and a quote", [&](shell::Launcher l) { return handlers::handle_open_url(url, l); }, 0,
       {{"xdg-open", url}}, ""},
      {"file address refused", [](shell::Launcher l) { return handlers::handle_open_url("file:///etc/passwd", l); }, 0,
       {}, "failed to open URL from launcher actor"},
      {"custom scheme refused", [](shell::Launcher l) { return handlers::handle_open_url("ostrel-x:run", l); }, 0, {},
       "failed to open URL from launcher actor"},
      {"browser fails", [&](shell::Launcher l) { return handlers::handle_open_url(url, l); }, 3, {{"xdg-open", url}},
       "failed to open URL from launcher actor"},
      {"missing folder still opened", [](shell::Launcher l) { return handlers::handle_open_folder("/no/such", l); }, 1,
       {{"xdg-open", "/no/such"}}, "failed to open folder from launcher actor"},
      {"missing file fails first", [](shell::Launcher l) { return handlers::handle_open_file_in_folder("/no/such", l); },
       0, {}, "failed to open file in folder from launcher actor"},
      {"existing file shown", [&](shell::Launcher l) { return handlers::handle_open_file_in_folder(existing.string(), l); },
       0, {{"dbus-send"}}, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    RecordingLauncher launcher;
    launcher.exit_code = row.exit_code;
    auto result = run_blocking(row.open(launcher.launcher()));
    auto programs = launcher.programs();
    // For the row that shows an existing file, the test fixes just the name of the first program.
    // Its arguments, and any program started after it, are left open. The assertion on the empty
    // list must come first, since the next line reads element 0.
    if (row.first_only) {
      ASSERT_FALSE(programs.empty());
      EXPECT_EQ(programs[0][0], row.started[0][0]);
    } else {
      EXPECT_EQ(programs, row.started);
    }
    // The expected error doubles as the expected outcome: an empty text means the handler must
    // succeed, any other text that it must fail with exactly that outermost message.
    EXPECT_EQ(result.has_value(), row.error.empty());
    if (!result) {
      EXPECT_EQ(result.error().message, row.error);
    }
  }
}

// Nothing reads the channel while the handler runs, so it can come to its end only if it does not
// wait for the link to be dealt with. The channel has room for 8 requests, so queueing the one
// link does not block either.
TEST_F(Periphery, ADeepLinkIsQueuedWithoutWaitingForItsHandling) {
  async::Channel<deep_link::DeepLinkActorRequest> links(8);
  deep_link::DeepLinkActorHandle handle{RequestSender<deep_link::DeepLinkActorRequest>(deep_link::kActorName, links.sender)};
  ASSERT_TRUE(async::testing::run_to_end(io, handlers::handle_deep_link_open("ostrel://open?x=1", handle)).has_value());
  auto queued = drain(links.receiver);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<deep_link::request::Open>(queued[0]).url, "ostrel://open?x=1");
  // A default-made handle has no sender behind it. The handler must report that as an error
  // instead of dropping the link in silence.
  auto gone = async::testing::run_to_end(io, handlers::handle_deep_link_open("ostrel://x", {}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "Deep link actor is not available");
}

// ---- the projects folder ----

TEST_F(Periphery, ValidationPublishesWhetherTheChosenFolderIsAFolder) {
  const fs::path folder = sandbox.root() / "projects";
  fs::create_directories(folder);
  const fs::path file = file_of_size("not-a-folder", 1);
  struct Row {
    const char* label;
    std::optional<std::string> chosen;
    bool error;
  };
  // No choice counts as valid, since there is nothing to look for. A plain file is reported the
  // same way as a missing path: the question is whether a folder is there, not whether the path
  // exists.
  const std::vector<Row> rows = {
      {"none chosen", std::nullopt, false},
      {"existing folder", folder.string(), false},
      {"missing folder", (sandbox.root() / "gone").string(), true},
      {"a file", file.string(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The settings are marked as loaded before the handler starts, so it has nothing to wait for
    // and ends without the clock being moved.
    settings(true, row.chosen);
    ASSERT_TRUE(async::testing::run_to_end(io, handlers::handle_settings_override_projects_dir_validate(
                                                    store::store_view_new(manager), clock, commands.sender))
                    .has_value());
    auto sent = drain(commands.receiver);
    // One update is sent for a good folder too, carrying no error; that is what clears an error
    // published earlier for another choice.
    ASSERT_EQ(sent.size(), 1u);
    const auto& update = *sent[0].kind.get_if<cmd::AppOverrideProjectsDirValidationErrorUpdate>();
    EXPECT_FALSE(sent[0].scope.has_value());
    if (row.error) {
      // The expected text comes from the same helper the program offers for it, so this alone
      // would follow any change of wording. The next check pins the wording and the quoted path on
      // their own.
      EXPECT_EQ(update.error, std::optional(handlers::projects_folder_missing_text(*row.chosen)));
      EXPECT_NE(update.error->find("could not be found in '" + *row.chosen + "'."), std::string::npos);
    } else {
      EXPECT_FALSE(update.error.has_value());
    }
  }
}

// The clock is moved by hand, so the waiting takes no real time. In the first half the settings
// arrive after 2 seconds and the handler has to notice them within the next 100 milliseconds. In
// the second half they do not arrive.
TEST_F(Periphery, ValidationWaitsForTheSettingsAtMostFiveSeconds) {
  settings(false, std::nullopt);
  auto late = async::testing::start(io, handlers::handle_settings_override_projects_dir_validate(
                                            store::store_view_new(manager), clock, commands.sender));
  async::advance_and_run(io, clock, std::chrono::seconds(2));
  EXPECT_FALSE(late->done);
  settings(true, std::nullopt);
  async::advance_and_run(io, clock, std::chrono::milliseconds(100));
  ASSERT_TRUE(late->done);
  EXPECT_EQ(drain(commands.receiver).size(), 1u);

  // Marked as not loaded again, because the first half left the settings loaded and a new handler
  // would then finish at once.
  settings(false, std::nullopt);
  auto never = async::testing::start(io, handlers::handle_settings_override_projects_dir_validate(
                                             store::store_view_new(manager), clock, commands.sender));
  // The limit is inclusive: at exactly 5 seconds the wait is over. The handler then ends with the
  // time-out error and publishes no validation result, so the state of the folder stays undecided
  // rather than being reported as missing.
  async::advance_and_run(io, clock, std::chrono::seconds(5));
  ASSERT_TRUE(never->done);
  ASSERT_FALSE(never->value->has_value());
  EXPECT_EQ(never->value->error().message, "Unable to wait for condition, timed out");
  EXPECT_TRUE(drain(commands.receiver).empty());
}

// The handler does not write to the store itself. It sends the ordinary update command with no
// folder in it, so a reset takes the same way into the settings as a new choice.
TEST_F(Periphery, ResetForgetsTheChosenFolder) {
  ASSERT_TRUE(async::testing::run_to_end(io, handlers::handle_settings_override_projects_dir_reset(commands.sender))
                  .has_value());
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].kind.get_if<cmd::SettingsOverrideProjectsDirUpdate>()->override_projects_dir.has_value());
}

TEST_F(Periphery, FocusOpensOnlyAFolderAndTheProjectsFolderFallsBackToTheDefault) {
  // The bundle is a directory whose name looks like a file's. It is accepted because of what it is
  // on disk; the text file next to it is refused for the same reason.
  const fs::path bundle = sandbox.root() / "talk.ostrel";
  fs::create_directories(bundle);
  const fs::path file = file_of_size("talk.txt", 1);
  {
    RecordingLauncher launcher;
    ASSERT_TRUE(run_blocking(handlers::handle_focus_project_folder(bundle.string(), launcher.launcher())).has_value());
    ASSERT_FALSE(launcher.programs().empty());
    EXPECT_EQ(launcher.programs()[0][0], "dbus-send");
  }
  {
    RecordingLauncher launcher;
    log::Capture capture;
    // A path that is not a folder is no failure for the caller: the handler succeeds, starts no
    // program and leaves its complaint in the log.
    ASSERT_TRUE(run_blocking(handlers::handle_focus_project_folder(file.string(), launcher.launcher())).has_value());
    EXPECT_TRUE(launcher.programs().empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Project path is not a directory: " + file.string()));
  }
  struct Row {
    const char* label;
    std::optional<std::string> chosen;
    std::string opened;
  };
  // A usable choice is opened as it is. In the second row the choice is the file talk.txt, which
  // cannot serve as a folder, so the handler opens "Ostrel Projects" under the sandboxed home
  // instead of failing.
  const std::vector<Row> rows = {
      {"usable choice", bundle.string(), bundle.string()},
      {"unusable choice", file.string(), (home / "Ostrel Projects").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    settings(true, row.chosen);
    RecordingLauncher launcher;
    ASSERT_TRUE(run_blocking(handlers::handle_open_projects_folder(
                                 path::build_path_actor(store::store_view_new(manager), clock), launcher.launcher()))
                    .has_value());
    // The whole list is compared, so a second program, or an attempt to open the unusable choice
    // first, would fail the row.
    EXPECT_EQ(launcher.programs(), (std::vector<Argv>{{"xdg-open", row.opened}}));
  }
}

// "settings.override_projects_dir.update" sent by a page (a command with a source window) sets
// only a folder that passes the folder dialog's check, named as the dialog names one: absolute,
// existing, a folder, not a link. A refused one fails the command with the reason and the setting
// stays; the program's own command (the dialog's choice, the reset) and a page's reset are applied
// as they come.
TEST_F(Periphery, APageSetsOnlyAProjectsFolderTheDialogWouldTake) {
  const fs::path chosen = home / "Videos";
  fs::create_directories(chosen);
  const fs::path file = file_of_size("notes.txt", 1);
  // The link points to a folder that exists, so a check that followed it would accept it. The
  // refusal must come from looking at the link itself.
  const fs::path etc_link = sandbox.root() / "etc";
  fs::create_symlink("/etc", etc_link);
  // This folder is not created, so it is refused as missing. The expected message holds a
  // backslash and an "n" as two characters, because a raw line feed would split the log entry and
  // let the rest of the path pass for an entry of its own.
  const fs::path odd = sandbox.root() / "x\nFailed";
  // The source window is the sole difference between this and the program's own command in the
  // last row, so it alone decides whether the folder is checked.
  const auto from_page = [](std::optional<std::string> folder) {
    auto command = make_command(cmd::SettingsOverrideProjectsDirUpdate{std::move(folder)});
    command.source_window = 3;
    return command;
  };
  struct Row {
    std::string label;
    store::GenericCommand command;
    std::string refusal;  // empty: applied
    std::optional<std::string> setting;  // the setting afterwards
  };
  // A value that differs from each folder tried and from no value at all, so that "left as it was"
  // cannot be confused with "reset" or "applied".
  const std::optional<std::string> before = "/before";
  const Row rows[] = {
      {"a file", from_page(file.string()), "Refused the projects folder " + file.string() + ": The path is not a folder",
       before},
      {"a missing folder", from_page((home / "gone").string()),
       "Refused the projects folder " + (home / "gone").string() + ": The folder does not exist", before},
      {"a link to /etc", from_page(etc_link.string()),
       "Refused the projects folder " + etc_link.string() + ": The path is a link", before},
      {"a relative path", from_page("home/Videos"), "Refused the projects folder home/Videos: The path is not absolute",
       before},
      {"a device", from_page("/dev/null"), "Refused the projects folder /dev/null: The path is not a folder", before},
      {"a line feed in the path, escaped in the log", from_page(odd.string()),
       "Refused the projects folder " + sandbox.root().string() + "/x\\nFailed: The folder does not exist", before},
      // applied
      {"a page's existing folder", from_page(chosen.string()), "", chosen.string()},
      {"a page's reset", from_page(std::nullopt), "", std::nullopt},
      {"the program's own command, whatever the folder",
       make_command(cmd::SettingsOverrideProjectsDirUpdate{(home / "gone").string()}), "", (home / "gone").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    settings(true, before);
    // The list is emptied so that the test after handle() sees just the handlers of this row. An
    // entry left over from an earlier row would send a command without a handler into the wait
    // loop, where it would wait for a message that does not come.
    recorded->handlers.clear();
    auto c = context();
    log::Capture capture;
    handle(c, row.command);
    if (!recorded->handlers.empty()) {
      // The check runs on the pool for blocking work: wait for the handler's outcome.
      io.restart();
      // While the check runs on the pool, the io context may have no work of its own, and
      // run_one() would then return at once and stop the context. The guard makes it block until
      // the pool posts the result back. The restart before it clears the stopped state left by an
      // earlier run.
      auto work = asio::make_work_guard(io);
      // Either message ends the wait: the error when the folder is refused, the information line
      // when it has been set. A handler that logged neither would keep the loop waiting, so both
      // texts must match the program's.
      while (capture.count(log::Level::Error, "Failed to dispatch command") +
                 capture.count(log::Level::Info, "Projects folder set by a page") ==
             0)
        io.run_one();
    }
    if (row.refusal.empty())
      EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
    else
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.refusal)) << row.refusal;
    // The setting is compared after refusals as well as after successes. A refused row must still
    // show "/before", and a page's reset must show no value.
    EXPECT_EQ(snapshot().root.settings.override_projects_dir, row.setting);
  }
}

// A page's "settings.update" replaces every setting, the projects folder with them: a folder other
// than the one set is held to the same check, and a refused one leaves every setting as it was.
// The folder already set, a reset, and the program's own update pass as they come.
TEST_F(Periphery, APagesWholeSettingsUpdateSetsOnlyAProjectsFolderTheDialogWouldTake) {
  const fs::path chosen = home / "Projects elsewhere";
  fs::create_directories(chosen);
  const fs::path etc_link = sandbox.root() / "etc-settings";
  fs::create_symlink("/etc", etc_link);
  // The folder is not created here, so it would fail the check as missing. The row that sends it
  // again from a page must pass all the same, because an unchanged folder is not checked.
  const std::optional<std::string> before = (home / "gone").string();  // set, then removed
  const auto update = [&](std::optional<std::string> folder, bool from_page) {
    // The update starts from the current settings, so just the folder and the flag below differ
    // from what is stored. It has to be built after the loop has put the old values back, which is
    // why this is a function called inside the loop.
    store::Settings wanted = snapshot().root.settings;
    wanted.override_projects_dir = std::move(folder);
    // The flag is the witness for the rest of the settings: the loop sets it to false before each
    // row, so afterwards true means the whole update was applied and false that none of it was.
    wanted.show_timeline_diagnostics = true;
    auto command = make_command(cmd::SettingsUpdate{std::move(wanted)});
    if (from_page) command.source_window = 3;
    return command;
  };
  struct Row {
    std::string label;
    std::optional<std::string> folder;
    bool from_page;
    std::string refusal;  // empty: applied
  };
  // The file row reaches its file through the link, and the reason expected is "not a folder", not
  // "a link": the link check concerns the last part of the path, not the folders leading to it.
  // The row needs a file /etc/hostname on the machine, since a path that does not exist is refused
  // with another reason.
  const Row rows[] = {
      {"a link to /etc", etc_link.string(), true,
       "Refused the projects folder " + etc_link.string() + ": The path is a link"},
      {"a file", (sandbox.root() / "etc-settings" / "hostname").string(), true,
       "Refused the projects folder " + (sandbox.root() / "etc-settings" / "hostname").string() +
           ": The path is not a folder"},
      {"a relative path", "Projects", true, "Refused the projects folder Projects: The path is not absolute"},
      {"the folder already set, though it is gone", before, true, ""},
      {"an existing folder", chosen.string(), true, ""},
      {"a reset", std::nullopt, true, ""},
      {"the program's own update, whatever the folder", etc_link.string(), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    settings(true, before);
    change_store([](store::Root& root) { root.settings.show_timeline_diagnostics = false; });
    auto c = context();
    log::Capture capture;
    // Unlike a change of the folder alone, this update is decided by the time handle() returns, so
    // no wait loop is needed. A refusal is therefore logged as a failure to handle the command,
    // not as a failure to dispatch it.
    handle(c, update(row.folder, row.from_page));
    const auto after = snapshot().root.settings;
    if (row.refusal.empty()) {
      EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to handle command"));
      EXPECT_EQ(after.override_projects_dir, row.folder);
      EXPECT_TRUE(after.show_timeline_diagnostics);
    } else {
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to handle command: " + row.refusal)) << row.refusal;
      // The folder and the flag are checked together: keeping the old folder while taking over the
      // other settings would be a half-applied update.
      EXPECT_EQ(after.override_projects_dir, before);
      EXPECT_FALSE(after.show_timeline_diagnostics);
    }
  }
}

// ---- feedback ----

class Feedback : public Periphery {
 protected:
  // Answers for the fake picker, taken from the front, one for each call. Push one before each
  // add_attachments(), because the fake reads the front without looking whether there is one.
  std::deque<std::expected<dialog::PickFilesAnswer, ActorError>> picks;
  // Declared before the handle, which takes its sender from this channel while the fixture is
  // being built.
  async::Channel<feedback_report::FeedbackReportActorRequest> uploads{8};
  feedback_report::FeedbackReportActorHandle feedback{
      RequestSender<feedback_report::FeedbackReportActorRequest>(feedback_report::kActorName, uploads.sender)};

  HandlerResult add_attachments() {
    // The context must live until the handler is done: the fake picker is a coroutine made from a
    // lambda, and it reads its captured pointer from the lambda object stored in here. Running the
    // handler to its end before returning sees to that.
    auto c = context();
    c.dialog.pick_files = [this](std::string title) -> asio::awaitable<std::expected<dialog::PickFilesAnswer, ActorError>> {
      EXPECT_EQ(title, "Select attachments");
      auto answer = picks.front();
      picks.pop_front();
      co_return answer;
    };
    return async::testing::run_to_end(io, handlers::handle_feedback_reporting_attachment_add(c.dialog, feedback,
                                                                                            commands.sender));
  }
  HandlerResult send() {
    return async::testing::run_to_end(io,
                                      handlers::handle_feedback_reporting_send(store::store_view_new(manager), feedback));
  }
  // Replaces the draft and the status together. Leaving out the status clears the one a former
  // report left behind, so the next send() is not taken for a second one.
  void draft(std::vector<std::string> paths, std::optional<store::FeedbackReportingStatus> status = std::nullopt) {
    change_store([&](store::Root& root) {
      store::FeedbackReportDraft d;
      d.kind = store::FeedbackReportKind::Idea;
      d.description = "more zoom";
      d.attachment_paths = paths;
      root.feedback_reporting.draft = d;
      root.feedback_reporting.status = status;
    });
  }
  // Draining empties the queue, so each call returns just the reports uploaded since the call
  // before it. A request of another kind would make std::get throw and fail the test.
  std::vector<feedback_report::FeedbackReport> reports() {
    std::vector<feedback_report::FeedbackReport> out;
    for (auto& request : drain(uploads.receiver)) out.push_back(std::get<feedback_report::request::Upload>(request).report);
    return out;
  }
};

// Of the four paths picked, the one with 300,000,000 bytes is dropped with a warning, the one of
// exactly the limit is kept, and the one that does not exist is left out without failing the rest.
// The kept ones stay in the order in which they were picked.
TEST_F(Feedback, TheSizeLimitKeepsExactly200MiB) {
  const fs::path small = file_of_size("small.log", 10 * 1000 * 1000);
  const fs::path large = file_of_size("large.mov", 300 * 1000 * 1000);
  const fs::path exact = file_of_size("exact.bin", handlers::kFeedbackAttachmentLimit);
  picks.push_back(dialog::PickFilesAnswer(std::vector<fs::path>{small, large, exact, sandbox.root() / "vanished"}));
  // The answer for the one message dialog this selection brings up, about the file that is too
  // large.
  recorded->answers.push_back(dialog::DialogAnswer::Ok);
  log::Capture capture;
  ASSERT_TRUE(add_attachments().has_value());
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind.get_if<cmd::FeedbackReportingAttachmentAdd>()->paths,
            (std::vector<std::string>{small.string(), exact.string()}));
  EXPECT_EQ(capture.count(log::Level::Warn, "File " + large.string() +
                                                " is larger than 200MB, skipping attachment in feedback reporting"),
            1u);
  // One dialog for the whole selection. The file that does not exist adds no second one.
  ASSERT_EQ(recorded->dialogs.size(), 1u);
  EXPECT_EQ(recorded->dialogs[0].title, "File too large");
  EXPECT_EQ(recorded->dialogs[0].level, dialog::MessageDialogLevel::Warning);

  // A cancelled picker sends and shows nothing.
  picks.push_back(dialog::PickFilesAnswer(std::nullopt));
  ASSERT_TRUE(add_attachments().has_value());
  EXPECT_TRUE(drain(commands.receiver).empty());
  // Still the single dialog from the first selection; the count is not reset in between.
  EXPECT_EQ(recorded->dialogs.size(), 1u);
}

// Time passes between picking and sending, so the files are looked at twice. Of the five paths in
// the draft, one is still good, one has outgrown the limit, one is gone and two did not come from
// the picker; the report carries the first alone.
TEST_F(Feedback, SendingChecksTheAttachmentsAgain) {
  const fs::path picked = file_of_size("picked.log", 10);
  const fs::path grown = file_of_size("grown.log", 10);
  const fs::path deleted = file_of_size("deleted.log", 10);
  picks.push_back(dialog::PickFilesAnswer(std::vector<fs::path>{picked, grown, deleted}));
  // The three files have to go through the picker first, because sending accepts no path that was
  // not chosen there. Writing them into the draft alone would get them refused like the key file
  // below.
  ASSERT_TRUE(add_attachments().has_value());
  // The add command is thrown away: nothing applies it here, and draft() puts the paths into the
  // store directly.
  drain(commands.receiver);
  // One byte over the limit is the smallest size that is refused. Together with the file of
  // exactly the limit in the test before, this fixes the border from both sides.
  fs::resize_file(grown, handlers::kFeedbackAttachmentLimit + 1);
  fs::remove(deleted);
  // A path that a page put into the draft without the picker.
  const fs::path secret = file_of_size("secret.key", 10);
  // This folder holds the picked files, but choosing files in a folder does not choose the folder.
  // It is turned away for not being picked, before its being a folder comes into question.
  const fs::path folder = sandbox.root();
  draft({picked.string(), grown.string(), deleted.string(), secret.string(), folder.string()});

  log::Capture capture;
  ASSERT_TRUE(send().has_value());
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, store::FeedbackReportKind::Idea);
  EXPECT_EQ(sent[0].description, "more zoom");
  EXPECT_EQ(sent[0].attachment_paths, std::vector<fs::path>{picked});
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "Attachment path does not exist, skipping it for feedback reporting: " + deleted.string()));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Attachment path was not chosen in the picker, skipping it for "
                                                 "feedback reporting: " + secret.string()));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "File " + grown.string() +
                                                     " is larger than 200MB, skipping attachment in feedback reporting"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Attachment path was not chosen in the picker, skipping it for "
                                                 "feedback reporting: " + folder.string()));
}

TEST_F(Feedback, APendingReportIsNotSentTwiceAndNoDraftSendsTheDefaults) {
  // A report under way makes a second send() a success that does nothing but warn; the user
  // pressing twice is not treated as an error.
  draft({}, store::FeedbackReportingStatus(store::FeedbackReportingStatus::Pending{0.3}));
  log::Capture capture;
  ASSERT_TRUE(send().has_value());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Feedback reporting is already in progress, skipping"));

  // A failed report must not block the next attempt, unlike a pending one. With the draft gone as
  // well, the handler fills in the defaults: a bug report with an empty description, no address
  // and no attachments.
  change_store([](store::Root& root) {
    root.feedback_reporting.draft.reset();
    root.feedback_reporting.status = store::FeedbackReportingStatus(store::FeedbackReportingStatus::Failure{"x"});
  });
  ASSERT_TRUE(send().has_value());
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, store::FeedbackReportKind::Bug);
  EXPECT_EQ(sent[0].description, "");
  EXPECT_FALSE(sent[0].email.has_value());
  EXPECT_TRUE(sent[0].attachment_paths.empty());

  // The status is still the failure from above, so the handler gets past the check for a pending
  // report and reaches the missing actor, whose error is the one expected.
  feedback = {};
  auto gone = send();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "Feedback report actor is not available");
}

// ---- permissions ----

// Records the task requests of the permission operations and answers each with "not granted",
// or fails them all with `failure`.
class PermissionTaskRunner final : public TaskRunner {
 public:
  struct Run {
    std::string kind;
    // Empty when the arguments were of another type than the permission task's. The comparison
    // with the row's permission then fails, which points at the wrong arguments without crashing
    // the fake.
    std::optional<::ostrel::tasks::RequestPermissionsTaskArgs::Kind> permission;
    ::ostrel::task::TaskPriority priority;
    bool poisonous;
  };
  std::vector<Run> runs;
  std::optional<std::string> failure;

  asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run(
      TaskRunRequest request) override {
    const auto* args = request.args->as_any().get<::ostrel::tasks::RequestPermissionsTaskArgs>();
    // Recorded before the failure is looked at, so a run that is made to fail is listed too.
    runs.push_back(Run{std::string(request.kind), args ? std::optional(args->kind) : std::nullopt, request.priority,
                       request.poisonous});
    if (failure) co_return std::unexpected(::ostrel::task::Error::msg(*failure));
    co_return ::ostrel::task::make_task_result(::ostrel::tasks::RequestPermissionsTaskResult{false});
  }
};

class Permissions : public HandlerFixture {
 protected:
  async::Channel<permission::PermissionActorRequest> permissions{8};
  // Shared between the context, which runs tasks through it, and the test, which reads the
  // recorded runs afterwards.
  std::shared_ptr<PermissionTaskRunner> runner = std::make_shared<PermissionTaskRunner>();

  // Connects both ways into the permission actor: the queue for requests and the runner for tasks.
  // Which of the two a command uses is what the tests tell apart, so both must be there.
  CommandActorContext permission_context() {
    auto c = context();
    c.permission.requests = RequestSender<permission::PermissionActorRequest>(permission::kActorName, permissions.sender);
    c.permission.task_actor = runner;
    return c;
  }
};

// A refresh goes through the actor's queue; asking for one permission runs its task on the
// handler's own task, at critical priority, and a user who refuses is no error.
TEST_F(Permissions, RequestsReachThePermissionActor) {
  auto c = permission_context();
  using Kind = ::ostrel::tasks::RequestPermissionsTaskArgs::Kind;
  struct Row {
    store::CommandKind command;
    std::optional<Kind> kind;  // none: a refresh
  };
  const std::vector<Row> rows = {
      {cmd::RequestAppPermissionsRefresh{}, std::nullopt},
      {cmd::RequestAppPermissionsScreenRequest{}, Kind::Screen},
      {cmd::RequestAppPermissionsCameraRequest{}, Kind::Camera},
      {cmd::RequestAppPermissionsAccessibilityRequest{}, Kind::Accessibility},
      {cmd::RequestAppPermissionsSystemSoundRequest{}, Kind::SystemSound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(store::command_kind_name(row.command.id()));
    // The runner outlives the rows, so its list is emptied for each one; otherwise the count of
    // one run would fail from the second request on.
    runner->runs.clear();
    log::Capture quiet;
    handle(c, make_command(row.command));
    auto queued = drain(permissions.receiver);
    if (!row.kind) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<permission::request::Refresh>(queued[0]));
      EXPECT_TRUE(runner->runs.empty());
      continue;
    }
    // The reverse of the refresh: nothing in the queue and exactly one task run. A request that
    // went both ways would ask the user twice.
    EXPECT_TRUE(queued.empty());
    ASSERT_EQ(runner->runs.size(), 1u);
    EXPECT_EQ(runner->runs[0].kind, "request_permissions");
    EXPECT_EQ(runner->runs[0].permission, row.kind);
    EXPECT_EQ(runner->runs[0].priority, ::ostrel::task::TaskPriority::Critical);
    EXPECT_FALSE(runner->runs[0].poisonous);
    // The fake runner answered "not granted", so this row shows that a refusal is passed over
    // without an error in the log.
    EXPECT_EQ(quiet.count(log::Level::Error, "Failed to dispatch command"), 0u);
  }
  // A run that fails is the handler's error.
  {
    // The failure stays set until the test ends. The last part is not touched by it, because it
    // uses a context without this runner.
    runner->failure = "No executor found for task request_permissions";
    log::Capture capture;
    handle(c, make_command(cmd::RequestAppPermissionsCameraRequest{}));
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "Failed to dispatch command: No executor found for task request_permissions"));
  }
  // The actor gone: the frame logs the error.
  log::Capture capture;
  // A plain context, in which the permission actor's queue has not been connected.
  auto gone = context();
  handle(gone, make_command(cmd::RequestAppPermissionsRefresh{}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Permission actor is not available"));
}

// The effect depends on the command and on the kind of the source it names. Enabling "sys"
// refreshes; disabling it does not, and neither does enabling the camera. "deleted" is not in the
// project, as when a source is removed before its effect runs, and has to pass quietly.
TEST_F(Permissions, EnablingASystemSoundSourceRefreshesThePermissions) {
  change_store([](store::Root& root) {
    store::Project& project = root.projects["p"];
    project.id = "p";
    project.sources["sys"].id = "sys";
    project.sources["sys"].kind = capture_support::SourceKind(capture_support::SourceKind::SystemSound{});
    project.sources["cam"].id = "cam";
    project.sources["cam"].kind = capture_support::SourceKind(capture_support::SourceKind::Camera{});
  });
  auto c = permission_context();
  struct Row {
    const char* source;
    bool enabled;
    bool refreshed;
  };
  const Row rows[] = {{"sys", true, true}, {"sys", false, false}, {"cam", true, false}, {"deleted", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    log::Capture capture;
    // Runs the effects alone, without applying the command to the store first, so the new state is
    // known just from the command while the kind is looked up in the project.
    dispatch_post_apply_effects(
        c, make_command(cmd::ProjectSourceEnabledUpdate{row.enabled}, Scope(store::ProjectSourceScope{row.source, "p"})));
    // The effects start handlers that do their work on the io context. Without this run the queue
    // would still be empty when it is drained.
    run();
    EXPECT_EQ(drain(permissions.receiver).size(), row.refreshed ? 1u : 0u);
    EXPECT_EQ(capture.contains(log::Level::Info, "Refreshing permissions after enabling system sound source"),
              row.refreshed);
  }
}

// ---- transcription requests ----

TEST_F(Permissions, TranscriptionRequestsAreForwardedAsTheyCame) {
  async::Channel<transcription::TranscriptionActorRequest> queue(8);
  auto c = context();
  c.transcription.requests =
      RequestSender<transcription::TranscriptionActorRequest>(transcription::kActorName, queue.sender);
  const Scope scene = store::SceneScope{"p", "s"};
  // The identifiers are given out of alphabetical order, so the check on the first request would
  // notice sorting. The scope names a scene, and the request takes the project from it.
  handle(c, make_command(cmd::RequestProjectTranscribeMedias{{"b", "a"}}, scene));
  // An empty list is forwarded as an empty list. It is not dropped, and it does not turn into
  // another kind of selection, such as one for the whole project.
  handle(c, make_command(cmd::RequestProjectTranscribeMedias{{}}, scene));
  handle(c, make_command(cmd::RequestCancelTranscriptions{{"a"}}, scene));
  handle(c, make_command(cmd::RequestCancelAllTranscriptions{}));
  auto queued = drain(queue.receiver);
  ASSERT_EQ(queued.size(), 4u);
  const auto& first = std::get<transcription::request::TranscribeProjectMedias>(queued[0]);
  EXPECT_EQ(first.project_id, "p");
  EXPECT_EQ(std::get<transcription::selection::Listed>(first.selection).media_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(std::get<transcription::selection::Listed>(
                  std::get<transcription::request::TranscribeProjectMedias>(queued[1]).selection)
                  .media_ids.empty());
  const auto& cancel = std::get<transcription::request::CancelTranscriptions>(queued[2]);
  EXPECT_EQ(cancel.project_id, "p");
  EXPECT_EQ(cancel.media_ids, std::vector<std::string>{"a"});
  EXPECT_TRUE(std::holds_alternative<transcription::request::CancelAllTranscriptions>(queued[3]));

  log::Capture capture;
  // The root scope names no project, so there is nothing to cancel in. The command has to fail
  // with a message and leave the queue empty, not send a request with an empty project.
  handle(c, make_command(cmd::RequestCancelTranscriptions{{"a"}}, Scope(store::RootScope{})));
  EXPECT_TRUE(capture.contains(log::Level::Error, "No project scope in project cancel transcriptions command"));
  EXPECT_TRUE(drain(queue.receiver).empty());
}

// ---- transcription model preload ----

using handlers::ModuleId;

class Preload : public HandlerFixture {
 protected:
  // Must hold all the requests of one row, because they are read after the handlers have run. The
  // largest row asks for 8 modules: 1, 2 and 5 for its three models.
  async::Channel<module::ModuleActorRequest> modules{64};

  CommandActorContext preload_context() {
    auto c = context();
    c.module.requests = RequestSender<module::ModuleActorRequest>(module::kActorName, modules.sender);
    return c;
  }
  // The result keeps the order of the queue, so the comparisons below check the order of the
  // requests as well as which modules they name.
  std::vector<ModuleId> requested() {
    std::vector<ModuleId> out;
    for (auto& request : drain(modules.receiver)) out.push_back(static_cast<ModuleId>(std::get<module::Preload>(request).module));
    return out;
  }
};

// The order is part of the expectation: the lists are compared element by element.
const std::vector<ModuleId> kParakeet = {ModuleId::ParakeetModelV3EncoderP1, ModuleId::ParakeetModelV3EncoderP2,
                                         ModuleId::ParakeetModelV3Decoder, ModuleId::ParakeetModelV3Nemo,
                                         ModuleId::ParakeetModelV3Vocab};

std::vector<ModuleId> joined(std::initializer_list<std::vector<ModuleId>> parts) {
  std::vector<ModuleId> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(Preload, LanguagesChooseTheModulesInAFixedOrder) {
  const std::vector<ModuleId> whisper = {ModuleId::WhisperModelGgmlSmallQ5};
  const std::vector<ModuleId> turbo = {ModuleId::WhisperModelGgmlLargeV3TurboQ5P1,
                                       ModuleId::WhisperModelGgmlLargeV3TurboQ5P2};
  struct Row {
    std::vector<std::string> languages;
    std::string line;
    std::vector<ModuleId> modules;
  };
  // The log names the models in the order of the languages, the requests follow a fixed order of
  // their own. For "en", "fr" the line reads Parakeet, Whisper, yet Whisper's module is asked for
  // first. "en" and "de" share one model, which is named and loaded once. No languages give an
  // empty list, and the line is logged all the same.
  const std::vector<Row> rows = {
      {{"en", "de"}, "Transcription languages [\"en\", \"de\"], inferred best models: [Parakeet]. Preloading modules...",
       kParakeet},
      {{"fr", "da", "en"},
       "Transcription languages [\"fr\", \"da\", \"en\"], inferred best models: [Whisper, WhisperLargeV3Turbo, "
       "Parakeet]. Preloading modules...",
       joined({whisper, turbo, kParakeet})},
      {{"en", "fr"}, "Transcription languages [\"en\", \"fr\"], inferred best models: [Parakeet, Whisper]. Preloading modules...",
       joined({whisper, kParakeet})},
      {{}, "Transcription languages [], inferred best models: []. Preloading modules...", {}},
  };
  auto c = preload_context();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    change_store([&](store::Root& root) {
      root.settings.transcription_languages = row.languages;
      // A model chosen by hand switches off the choice by language, so it must be cleared for the
      // rows to mean anything. The part after the loop sets one and expects no requests.
      root.settings.transcription_model.reset();
    });
    log::Capture capture;
    dispatch_post_apply_effects(c, make_command(cmd::SettingsTranscriptionLanguagesUpdate{row.languages}));
    run();
    EXPECT_TRUE(capture.contains(log::Level::Info, row.line));
    EXPECT_EQ(requested(), row.modules);
  }

  change_store([](store::Root& root) { root.settings.transcription_model = store::TranscriptionModel::Whisper; });
  log::Capture capture;
  dispatch_post_apply_effects(c, make_command(cmd::RequestPreloadTranscriptionModels{}));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "but model has been explicitly specified: Whisper"));
  EXPECT_TRUE(requested().empty());
}

TEST_F(Preload, AChosenModelPreloadsItsModulesAndNoneAsksByLanguage) {
  auto c = preload_context();
  log::Capture capture;
  dispatch_post_apply_effects(c, make_command(cmd::SettingsTranscriptionModelUpdate{store::TranscriptionModel::Parakeet}));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Transcription model set to Parakeet, preloading modules..."));
  EXPECT_EQ(requested(), kParakeet);
  // With a model chosen, its modules are known at once and no further command is needed.
  EXPECT_TRUE(drain(commands.receiver).empty());

  dispatch_post_apply_effects(c, make_command(cmd::SettingsTranscriptionModelUpdate{std::nullopt}));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Transcription model unset, no modules to preload"));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  // Without a model, the effect does not work out the languages itself. It sends the command for
  // preloading, whose own effect does that, so the choice by language is made in one place.
  EXPECT_TRUE(sent[0].kind.is<cmd::RequestPreloadTranscriptionModels>());

  // The module actor gone: the first module fails, no other is asked for.
  { auto closing = std::move(modules.receiver); }
  dispatch_post_apply_effects(c, make_command(cmd::SettingsTranscriptionModelUpdate{store::TranscriptionModel::Parakeet}));
  run();
  // The model has five modules, so a loop that carried on after the closed queue would log this
  // error five times. One error shows that it stops at the first.
  EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command: Module actor request queue closed"), 1u);
}

// ---- settings effects ----

TEST_F(Preload, CountdownSoundAndRecordToolReachTheirActors) {
  async::Channel<sound_effect::SoundEffectActorRequest> sounds(8);
  auto c = context();
  c.sound_effect.requests = RequestSender<sound_effect::SoundEffectActorRequest>(sound_effect::kActorName, sounds.sender);

  log::Capture capture;
  dispatch_post_apply_effects(c, make_command(cmd::SettingsCountdownSoundUpdate{store::CountdownSound::Sticks}));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Updating countdown sound to Some(Sticks)"));
  auto queued = drain(sounds.receiver);
  // Two requests in a fixed order: first the sound is set, then a player is handed over for the
  // preview. Played the other way round, the preview could still use the old sound.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::get<sound_effect::SetCountdownSound>(queued[0].value).sound, std::optional(store::CountdownSound::Sticks));
  auto& player = std::get<sound_effect::CountdownSound>(queued[1].value);
  // The ticks are read directly, in place of the sound actor. One is waiting and no second, so the
  // user hears the sound once and not a whole countdown.
  EXPECT_TRUE(player.ticks.try_recv().has_value());  // the one preview tick
  EXPECT_FALSE(player.ticks.try_recv().has_value());

  dispatch_post_apply_effects(c, make_command(cmd::SettingsCountdownSoundUpdate{std::nullopt}));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Updating countdown sound to None"));
  // What the change to no sound has queued is not checked here. It is removed so that the count
  // for the next command starts from nothing.
  drain(sounds.receiver);

  store::Settings settings;
  settings.countdown_sound = store::CountdownSound::Beep;
  dispatch_post_apply_effects(c, make_command(cmd::SettingsUpdate{settings}));
  run();
  queued = drain(sounds.receiver);
  // Replacing all settings sets the sound without a preview player. The user changed something in
  // the settings, not necessarily this sound, so none is to be heard.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<sound_effect::SetCountdownSound>(queued[0].value).sound, std::optional(store::CountdownSound::Beep));

  // Each choice of a tool sends one request, also when the tool is not the recorder: without the
  // request carrying false, the windows would go on treating the record tool as active after a
  // switch to another one.
  for (auto [tool, active] : {std::pair{store::ActiveProjectTool::Record, true}, {store::ActiveProjectTool::Script, false},
                              {store::ActiveProjectTool::Edit, false}}) {
    dispatch_post_apply_effects(c, make_command(cmd::SelectActiveProjectTool{tool}));
    run();
    auto windows = drain(window_queue.receiver);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(std::get<window::request::SetRecordToolActive>(windows[0]).active, active);
  }
}

// ---- automatic source bindings ----

using source_fixture::project_source;
using source_fixture::source;

const capture_support::SourceKind kCamera{capture_support::SourceKind::Camera{}};
const capture_support::SourceKind kMic{capture_support::SourceKind::Microphone{}};
const capture_support::SourceKind kScreen{capture_support::SourceKind::Screen{false}};
// The same kind of source as the screen but for its flag, which lets a row offer both and check
// which one a project source made for a screen is given.
const capture_support::SourceKind kWindow{capture_support::SourceKind::Screen{true}};

TEST(SourceAutoBindings, EachSourceServesOneProjectSourceBestScoreFirst) {
  using Row = source_fixture::AutoBindingRow;
  // Each row lists the devices, the project's sources, the latest configurations and the expected
  // pairs. With two cameras, "ps1" gets the default "c2", and "ps2" has to take "c1" because a
  // device serves one source. In the last row positions count within a kind: the microphone entry
  // is passed over, so "ps1" is matched with "Cam A" and "ps2" with "Cam B".
  const std::vector<Row> rows = {
      {"default wins without affinities",
       {source("c1", kCamera, "Cam A"), source("c2", kCamera, "Cam B", true)},
       {project_source("ps", "a", kCamera)},
       {},
       {{"ps", "c2"}}},
      {"affinity by name beats the default",
       {source("c1", kCamera, "Cam A"), source("c2", kCamera, "Cam B", true)},
       {project_source("ps", "a", kCamera, {"Cam A"})},
       {},
       {{"ps", "c1"}}},
      {"two cameras, two sources, one each",
       {source("c1", kCamera, "Cam A"), source("c2", kCamera, "Cam B", true)},
       {project_source("ps1", "a", kCamera), project_source("ps2", "b", kCamera)},
       {},
       {{"ps1", "c2"}, {"ps2", "c1"}}},
      {"other kinds and disconnected sources never fit",
       {source("m1", kMic, "Mic"), source("c1", kCamera, "Cam", false, capture_support::SourceStatus::Disconnected)},
       {project_source("ps", "a", kCamera, {"c1"})},
       {},
       {}},
      {"a window is no screen: only the other screen bonus is missing",
       {source("w", kWindow, "Editor"), source("s", kScreen, "Display")},
       {project_source("ps", "a", kScreen)},
       {},
       {{"ps", "s"}}},
      // Its binding stays (even to a source that is gone), and it holds only the device it is
      // bound to from the project's other sources.
      {"a bound project source holds only its own device",
       {source("c1", kCamera, "Cam A", true), source("c2", kCamera, "Cam B"), source("m1", kMic, "Mic")},
       {project_source("ps1", "a", kCamera, {}, "gone"), project_source("ps2", "b", kCamera),
        project_source("ps3", "c", kMic)},
       {},
       {{"ps2", "c1"}, {"ps3", "m1"}}},
      {"the latest config of that kind at the same position",
       {source("c1", kCamera, "Cam A", true), source("c2", kCamera, "Cam B")},
       {project_source("ps1", "a", kCamera), project_source("ps2", "b", kCamera)},
       {{kMic, {"Cam A"}}, {kCamera, {"Cam A"}}, {kCamera, {"Cam B"}}},
       {{"ps1", "c1"}, {"ps2", "c2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Built anew for each row, so that devices, bindings and latest configurations of one row
    // cannot influence the scores of the next.
    store::Root root;
    for (const auto& s : row.sources) root.app.sources.emplace(s.id, s);
    root.app.activity.latest_project_sources_configs = row.latest;
    store::Project& project = root.projects["p"];
    for (const auto& s : row.project_sources) project.sources.emplace(s.id, s);
    // A project without sources must gain no bindings. Reading the result by key gives an empty
    // list both when the project has an entry and when it has none, so either form passes.
    root.projects["empty"].id = "empty";
    auto bindings = heuristics::compute_auto_source_bindings(root);
    EXPECT_EQ(bindings["p"], row.expected);
    EXPECT_TRUE(bindings["empty"].empty());
  }
}

TEST_F(Preload, RefreshingTheBindingsSendsOneBatchPerProjectThatGainsAny) {
  change_store([](store::Root& root) {
    root.app.sources.emplace("c1", source("c1", kCamera, "Cam", true));
    root.projects["a"].sources.emplace("ps", project_source("ps", "a", kCamera));
    // Project "b" is already bound to "c1" and gains nothing, so no command may be sent for it.
    // The device is still free for project "a": a binding holds a device within its own project,
    // not across projects.
    root.projects["b"].sources.emplace("ps", project_source("ps", "a", kCamera, {}, "c1"));
  });
  auto c = context();
  handle(c, make_command(cmd::RequestSourcesRefreshAutoBindings{}));
  auto sent = drain(commands.receiver);
  // One command, with the scope of project "a" and the single pair of "ps" and "c1". An empty
  // batch for "b" would make it two.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].scope, Scope(store::ProjectScope{"a"}));
  EXPECT_EQ(sent[0].kind.get_if<cmd::ProjectSourceBindingBatchUpdate>()->bindings,
            (std::vector<store::SourceBindingUpdate>{{"ps", "c1"}}));
}

}  // namespace
}  // namespace ostrel::app::actors::command
