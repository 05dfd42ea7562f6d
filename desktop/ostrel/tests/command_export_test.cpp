// The start of a video export: the proposed file name, the save dialog's answers, and the file
// in the user's Videos folder when the dialog cannot be shown, over a sandboxed home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "sandbox.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
namespace fs = std::filesystem;
using store::Scope;

using SaveAnswer = std::expected<dialog::SaveFileAnswer, ActorError>;

class ExportVideo : public HandlerFixture {
 protected:
  app::testing::Sandbox sandbox;
  fs::path home = sandbox.root() / "home";
  fs::path videos = home / "Videos";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv videos_env{"XDG_VIDEOS_DIR", std::nullopt};
  std::vector<dialog::SaveFileDialogParams> shown;
  std::deque<SaveAnswer> answers;

  void SetUp() override {
    fs::create_directories(home / ".config");
    fs::create_directories(videos);
    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  }
  void write_user_dirs(const std::string& text) { std::ofstream(home / ".config" / "user-dirs.dirs") << text; }

  void add_project(std::string name) {
    change_store([&](store::Root& root) {
      store::Project project;
      project.id = "p";
      project.name = name;
      root.projects.insert_or_assign("p", std::move(project));
    });
  }

  CommandActorContext export_context() {
    auto c = context();
    c.dialog.show_save_file = [this](dialog::SaveFileDialogParams params) -> asio::awaitable<SaveAnswer> {
      shown.push_back(params);
      if (answers.empty()) co_return std::unexpected(ActorError{"no answer scripted"});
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
    // The export task itself is not built yet: the start says so, it never pretends to run.
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Video export task is not built yet"));
  }
}

TEST_F(ExportVideo, ACancelledDialogLeavesNoTrace) {
  add_project("Demo");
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
  const std::vector<Row> rows = {
      {"free name", "My talk", false, "My_talk.mp4"},
      {"taken name", "", true, "Untitled_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    add_project(row.name);
    if (row.existing) std::ofstream(videos / "Untitled.mp4") << "x";
    answers.push_back(std::unexpected(ActorError{"no display"}));
    log::Capture capture;
    export_video();
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "Error showing save export video dialog: no display, falling back to Movies folder"));
    std::optional<std::string> fallback;
    for (const auto& record : capture.records()) {
      constexpr std::string_view head = "Falling back to export video path: ";
      if (record.message.rfind(head, 0) == 0) fallback = record.message.substr(head.size());
    }
    ASSERT_TRUE(fallback);
    const fs::path path(*fallback);
    EXPECT_EQ(path.parent_path(), videos);
    EXPECT_EQ(path.filename().string().rfind(row.prefix, 0), 0u) << path;
    EXPECT_EQ(path.extension(), ".mp4");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Starting video export for project p in path " + *fallback));
  }
}

TEST_F(ExportVideo, WithoutAVideosFolderNoDialogIsShownAndTheExportFails) {
  struct Row {
    const char* label;
    std::string user_dirs;
  };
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
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "Error showing save export video dialog: Failed to obtain the default video directory "
                                 "for the current user., falling back to Movies folder"));
    EXPECT_TRUE(capture.contains(
        log::Level::Error, "Failed to dispatch command: Unable to get movies directory for fallback export video location"));
  }
}

TEST_F(ExportVideo, AnUnknownProjectFailsBeforeAnyDialog) {
  log::Capture capture;
  export_video();
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Project not found for export video command"));
}

}  // namespace
}  // namespace ostrel::app::actors::command
