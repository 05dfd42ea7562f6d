// Project creation, opening, renaming and duplication through the dispatcher, and the
// preparation that follows each: the registration wait on the virtual clock, the follow-up
// commands in their order, the media and wallpaper requests. The project, media and wallpaper
// actors are queues that the test reads and answers by hand.
#include <gtest/gtest.h>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace cmd = store::cmd;
using store::Scope;
using Kind = store::BackgroundKind;

std::vector<std::string> kinds_of(const std::vector<store::GenericCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) out.emplace_back(store::command_kind_name(command.kind));
  return out;
}

const std::vector<std::string> kPreparation = {"request.sources.refresh_auto_bindings",
                                               "request.sources.refresh_available_source_kinds",
                                               "project.wallpapers.update", "request.app.permissions.refresh"};

std::vector<std::string> with_preparation(std::vector<std::string> first) {
  first.insert(first.end(), kPreparation.begin(), kPreparation.end());
  return first;
}

class Prepare : public HandlerFixture {
 protected:
  async::Channel<project::ProjectActorRequest> project_queue{kCapacity};
  async::Channel<media::MediaActorRequest> media_queue{kCapacity};
  async::Channel<wallpaper::WallpaperActorRequest> wallpaper_queue{kCapacity};
  const project::ProjectMetadata metadata{"p", "/home/u/Ostrel Projects/Demo.otprojbundle", "Demo",
                                          "/home/u/Ostrel Projects/Demo.otprojbundle/medias"};

  CommandActorContext prepare_context() {
    auto c = context();
    c.project.requests = RequestSender<project::ProjectActorRequest>(project::kActorName, project_queue.sender);
    c.media.requests = RequestSender<media::MediaActorRequest>(media::kActorName, media_queue.sender);
    c.wallpaper.requests =
        RequestSender<wallpaper::WallpaperActorRequest>(wallpaper::kActorName, wallpaper_queue.sender);
    return c;
  }

  void register_project(std::optional<Kind> background = std::nullopt) {
    change_store([&](store::Root& root) {
      store::Project project;
      project.id = "p";
      if (background) project.timeline.background.main_kind = *background;
      root.projects.insert_or_assign("p", std::move(project));
    });
  }

  // Takes the one request the project actor holds and answers it with `metadata`, or an error.
  template <class Request>
  std::optional<Request> answer_project(std::optional<std::string> error = std::nullopt) {
    auto requests = drain(project_queue.receiver);
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return std::nullopt;
    auto& request = std::get<Request>(requests[0].value);
    project::MetadataResult result = metadata;
    if (error) result = std::unexpected(ContextError::of(*error));
    (void)request.reply.send(std::move(result));
    run();
    return std::move(request);
  }

  // Answers the catalogue request with one wallpaper, or with an error.
  void answer_wallpapers(std::optional<std::string> error = std::nullopt) {
    auto requests = drain(wallpaper_queue.receiver);
    ASSERT_EQ(requests.size(), 1u);
    auto& get = std::get<wallpaper::request::GetWallpapers>(requests[0].value);
    std::expected<wallpaper::Wallpapers, ContextError> answer =
        wallpaper::Wallpapers{{"w1", store::Wallpaper{"w1", "/thumbs/w1.jpg", std::nullopt}}};
    if (error) answer = std::unexpected(ContextError::of(*error));
    (void)get.reply.send(std::move(answer));
    run();
  }
};

TEST_F(Prepare, CreateSelectsTheToolOfTheIntentAndCarriesTheLatestBackgroundOver) {
  struct Row {
    const char* label;
    std::optional<store::NewProjectIntent> intent;
    std::optional<Kind> latest;
    std::vector<std::string> sent;
    std::optional<store::ActiveProjectTool> tool;
  };
  const Kind solid = Kind::Solid{{1, 2, 3}};
  const Kind gradient = Kind::Gradient{{1, 2, 3}, {4, 5, 6}};
  const Kind paper = Kind::Wallpaper{"w9"};
  const std::vector<Row> rows = {
      {"no intent, nothing remembered", std::nullopt, std::nullopt, kPreparation, std::nullopt},
      {"quick recording, solid", store::NewProjectIntent::QuickRecording, solid,
       with_preparation({"select.active_project_tool", "project.timeline.background.main_kind.update"}),
       store::ActiveProjectTool::Record},
      {"structured, media not carried", store::NewProjectIntent::Structured, Kind::Media{"m1"},
       with_preparation({"select.active_project_tool"}), store::ActiveProjectTool::Script},
      {"gradient", std::nullopt, gradient, with_preparation({"project.timeline.background.main_kind.update"}),
       std::nullopt},
      {"wallpaper", std::nullopt, paper, with_preparation({"project.timeline.background.main_kind.update"}),
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    change_store([&](store::Root& root) {
      root.projects.clear();
      root.app.activity.latest_background_kind = row.latest;
    });
    // Already registered: the preparation goes on without sleeping (the clock never moves here).
    register_project();
    auto c = prepare_context();
    log::Capture capture;
    handle(c, make_command(cmd::RequestProjectCreate{"example", row.intent}));
    auto create = answer_project<project::request::Create>();
    ASSERT_TRUE(create);
    EXPECT_EQ(create->template_, std::optional<std::string>("example"));

    auto resolving = drain(media_queue.receiver);
    ASSERT_EQ(resolving.size(), 1u);
    EXPECT_EQ(std::get<media::request::ResolveProjectMedias>(resolving[0].value).project, metadata);
    answer_wallpapers();

    auto sent = drain(commands.receiver);
    EXPECT_EQ(kinds_of(sent), row.sent);
    for (const auto& command : sent) {
      EXPECT_EQ(command.interaction, std::nullopt);
      EXPECT_EQ(command.transaction, std::nullopt);
      const bool scoped = store::command_kind_name(command.kind).starts_with("project.") ||
                          command.kind.get_if<cmd::SelectActiveProjectTool>();
      EXPECT_EQ(command.scope, scoped ? std::optional(Scope(store::ProjectScope{"p"})) : std::nullopt);
    }
    if (row.tool) {
      EXPECT_EQ(sent[0].kind.get_if<cmd::SelectActiveProjectTool>()->tool, *row.tool);
    }
    for (const auto& command : sent) {
      if (const auto* carried = command.kind.get_if<cmd::ProjectTimelineBackgroundMainKindUpdate>()) {
        EXPECT_EQ(carried->main_kind, *row.latest);
      }
      if (const auto* update = command.kind.get_if<cmd::ProjectWallpapersUpdate>()) {
        EXPECT_EQ(update->wallpapers.at("w1").thumbnail_path, std::optional<std::string>("/thumbs/w1.jpg"));
      }
    }
    EXPECT_TRUE(capture.contains(log::Level::Info, "Preparing project: p"));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Project registered by the store"));
    EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
  }
}

TEST_F(Prepare, OpenPassesTheTemplateOnlyWhenItMayCreate) {
  struct Row {
    const char* label;
    std::optional<std::string> template_;
    bool create;
    std::optional<std::optional<std::string>> asked;
  };
  const std::vector<Row> rows = {
      {"no creation: the template is dropped", "example", false, std::nullopt},
      {"creation without a template", std::nullopt, true,
       std::optional<std::optional<std::string>>(std::in_place, std::nullopt)},
      {"creation from a template", "example", true, std::optional<std::optional<std::string>>("example")},
  };
  register_project();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto c = prepare_context();
    handle(c, make_command(cmd::RequestProjectOpen{"/data/Talk.otprojbundle", row.template_, row.create}));
    auto open = answer_project<project::request::Open>();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->path, std::filesystem::path("/data/Talk.otprojbundle"));
    EXPECT_EQ(open->template_, row.asked);
    answer_wallpapers();
    EXPECT_EQ(kinds_of(drain(commands.receiver)), kPreparation);
    drain(media_queue.receiver);
  }
}

TEST_F(Prepare, WaitsForTheRegistrationEvery100msForAtMostThreeSeconds) {
  auto c = prepare_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectOpen{"/data/Talk.otprojbundle", std::nullopt, false}));
  answer_project<project::request::Open>();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Waiting for project to be registered by the store..."));
  async::advance_and_run(io, clock, 250ms);
  EXPECT_TRUE(drain(commands.receiver).empty());
  // Registered between two polls: found at the next one.
  register_project();
  async::advance_and_run(io, clock, 100ms);
  EXPECT_EQ(drain(media_queue.receiver).size(), 1u);
  answer_wallpapers();
  EXPECT_EQ(kinds_of(drain(commands.receiver)), kPreparation);

  // Never registered: the handler gives up after three seconds and nothing follows.
  change_store([](store::Root& root) { root.projects.clear(); });
  handle(c, make_command(cmd::RequestProjectCreate{std::nullopt, std::nullopt}));
  answer_project<project::request::Create>();
  async::advance_and_run(io, clock, 2900ms);
  EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
  async::advance_and_run(io, clock, 200ms);
  EXPECT_TRUE(
      capture.contains(log::Level::Error, "Failed to dispatch command: Unable to wait for condition, timed out"));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(drain(media_queue.receiver).empty());
  EXPECT_TRUE(drain(wallpaper_queue.receiver).empty());
}

TEST_F(Prepare, StopsAtTheFirstFailure) {
  register_project();
  struct Row {
    const char* label;
    std::optional<std::string> project_error;
    bool media_closed;
    std::optional<std::string> wallpaper_error;
    std::vector<std::string> sent;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"the project actor refuses",
       "Failed to open project: not a bundle",
       false,
       std::nullopt,
       {},
       "Failed to open project: not a bundle"},
      {"the media actor is gone",
       std::nullopt,
       true,
       std::nullopt,
       {kPreparation[0], kPreparation[1]},
       "Media actor request queue closed"},
      {"the wallpaper actor fails",
       std::nullopt,
       false,
       "catalogue unreadable",
       {kPreparation[0], kPreparation[1]},
       "catalogue unreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    async::Channel<media::MediaActorRequest> closed_media{1};
    auto c = prepare_context();
    if (row.media_closed) {
      closed_media.receiver.close();
      c.media.requests = RequestSender<media::MediaActorRequest>(media::kActorName, closed_media.sender);
    }
    log::Capture capture;
    handle(c, make_command(cmd::RequestProjectOpen{"/data/Talk.otprojbundle", std::nullopt, false}));
    answer_project<project::request::Open>(row.project_error);
    if (row.wallpaper_error) {
      EXPECT_EQ(drain(media_queue.receiver).size(), 1u);
      answer_wallpapers(row.wallpaper_error);
    }
    EXPECT_EQ(kinds_of(drain(commands.receiver)), row.sent);
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error));
    drain(wallpaper_queue.receiver);
    drain(media_queue.receiver);
  }

  // A reply dropped unanswered.
  auto c = prepare_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectCreate{std::nullopt, std::nullopt}));
  drain(project_queue.receiver);
  run();
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: channel closed"));
}

TEST_F(Prepare, AWallpaperBackgroundHasItsHighResolutionFileResolved) {
  register_project(Kind::Wallpaper{"w1"});
  auto c = prepare_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectOpen{"/data/Talk.otprojbundle", std::nullopt, false}));
  answer_project<project::request::Open>();
  answer_wallpapers();
  EXPECT_EQ(kinds_of(drain(commands.receiver)), kPreparation);
  auto asked = drain(wallpaper_queue.receiver);
  ASSERT_EQ(asked.size(), 1u);
  auto& get = std::get<wallpaper::request::GetHighResPath>(asked[0].value);
  EXPECT_EQ(get.wallpaper_id, "w1");
  (void)get.reply.send(std::optional<std::filesystem::path>("/cache/w1-4k.jpg"));
  run();
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind.get_if<cmd::ProjectWallpaperHighResPathUpdate>()->high_res_path,
            std::optional<std::string>("/cache/w1-4k.jpg"));
  EXPECT_EQ(sent[0].scope, Scope(store::WallpaperScope{"w1", "p"}));
  EXPECT_TRUE(capture.contains(log::Level::Info, "High-res wallpaper path for wallpaper id: w1 is: /cache/w1-4k.jpg"));

  // A project gone before its background is read: no resolution, the permissions still refreshed.
  handle(c, make_command(cmd::RequestProjectOpen{"/data/Talk.otprojbundle", std::nullopt, false}));
  answer_project<project::request::Open>();
  change_store([](store::Root& root) { root.projects.clear(); });
  answer_wallpapers();
  EXPECT_EQ(kinds_of(drain(commands.receiver)), kPreparation);
  EXPECT_TRUE(drain(wallpaper_queue.receiver).empty());
}

TEST_F(Prepare, RenameAndDuplicatePassTheProjectOnAndPrepareTheAnswer) {
  register_project();
  auto c = prepare_context();
  handle(c, make_command(cmd::RequestProjectRename{"/data/Talk.otprojbundle", "p", "Keynote"}));
  auto rename = answer_project<project::request::Rename>();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->params.project_path, std::optional<std::filesystem::path>("/data/Talk.otprojbundle"));
  EXPECT_EQ(rename->params.project_id, std::optional<std::string>("p"));
  EXPECT_EQ(rename->params.new_name, "Keynote");
  answer_wallpapers();
  EXPECT_EQ(kinds_of(drain(commands.receiver)), kPreparation);
  drain(media_queue.receiver);

  // Neither path nor id: still asked, the actor decides.
  handle(c, make_command(cmd::RequestProjectDuplicate{std::nullopt, std::nullopt}));
  auto duplicate = answer_project<project::request::Duplicate>();
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->project_path, std::nullopt);
  EXPECT_EQ(duplicate->project_id, std::nullopt);
  answer_wallpapers();
  EXPECT_EQ(kinds_of(drain(commands.receiver)), kPreparation);
  drain(media_queue.receiver);

  // A refusal ends the handler with the actor's error; nothing is prepared.
  log::Capture capture;
  handle(c, make_command(cmd::RequestProjectRename{std::nullopt, "p", ""}));
  answer_project<project::request::Rename>("Project name cannot be empty");
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Project name cannot be empty"));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(drain(media_queue.receiver).empty());

  // With the project actor gone, the request itself fails, in the words of each request.
  project_queue.receiver.close();
  struct Row {
    store::GenericCommand command;
    std::string error;
  };
  const Row rows[] = {
      {make_command(cmd::RequestProjectDuplicate{std::nullopt, "p"}),
       "Failed to dispatch command: Failed to send request to project actor: channel closed"},
      {make_command(cmd::RequestProjectRename{std::nullopt, "p", "New"}), "Failed to dispatch command: channel closed"},
      {make_command(cmd::RequestProjectClose{}, Scope(store::ProjectScope{"p"})),
       "Failed to close project: Failed to send request to project actor: channel closed"},
  };
  for (const auto& row : rows) {
    capture.clear();
    handle(c, row.command);
    EXPECT_TRUE(capture.contains(log::Level::Error, row.error)) << row.error;
  }
}

TEST_F(Prepare, RecentProjectsRefreshOnlyStartsTheActorsRefresh) {
  auto c = prepare_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestRecentProjectsRefresh{}));
  EXPECT_EQ(recorded->handlers, (std::vector<std::string>{"handle_recent_projects_refresh"}));
  EXPECT_TRUE(drain(project_queue.receiver).empty());
  EXPECT_TRUE(drain(commands.receiver).empty());
  // This fake actor has no loop of its own to run the refresh on; the handler itself succeeded.
  EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
}

}  // namespace
}  // namespace ostrel::app::actors::command
