// The fonts and source thumbnail actors' routes through the resource protocol, over a task
// manager whose executor runs scripted "list_fonts" and "source_thumbnail" kinds: the answers and
// their content types, the parameter check, failing tasks, and the routes of an actor built while
// no task actor runs, or from a running task actor's handle.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <functional>

#include "ostrel/async/channel.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/test_support/direct_executor.hpp"
#include "process/main/runtime/actors/fonts/fonts_actor.hpp"
#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_actor.hpp"

namespace ostrel::app::actors {
namespace {

using namespace ::ostrel::task;
using namespace ::ostrel::tasks;
using ::ostrel::test_support::DirectExecutor;
using ::ostrel::window::HttpResponse;

class PageTaskRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kinds = std::make_shared<TaskKindRegistry>();
    kinds->add<ListFontsTask>([this](const ListFontsTaskArgs&, std::shared_ptr<TaskUpdateSink>)
                                  -> asio::awaitable<std::expected<ListFontsTaskResult, TaskError>> {
      ++font_lists;
      if (fonts_probe) fonts_probe();
      if (fonts_error) co_return std::unexpected(*fonts_error);
      co_return ListFontsTaskResult{fonts};
    });
    kinds->add<SourceThumbnailTask>([this](const SourceThumbnailTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                        -> asio::awaitable<std::expected<SourceThumbnailTaskResult, TaskError>> {
      source_ids.push_back(a.source_id);
      if (a.source_id == "gone") co_return std::unexpected(TaskError::other("Source not found"));
      if (a.source_id == "crash") co_return std::unexpected(TaskError::crashed());
      co_return SourceThumbnailTaskResult{png};
    });
    executor = std::make_shared<DirectExecutor>(kinds);
  }

  // The two actors as the runtime builds them, with the scripted manager or (without) with the
  // handle of a task actor that does not run.
  std::vector<::ostrel::window::SharedResourceHandler> handlers(bool with_tasks) {
    std::optional<TaskManager> manager;
    if (with_tasks) manager = task_manager_new(nullptr, {executor});
    auto fonts = fonts::build_fonts_actor(task::TaskActorHandle{}, fonts::FontsActorOptions{manager});
    auto thumbnails = source_thumbnail::build_source_thumbnail_actor(
        task::TaskActorHandle{}, source_thumbnail::SourceThumbnailActorOptions{manager});
    EXPECT_TRUE(fonts.available());
    EXPECT_TRUE(thumbnails.available());
    return {fonts.resource_handler, thumbnails.resource_handler};
  }

  // One request through the protocol, with both actors' handlers registered.
  HttpResponse get(std::string path, bool with_tasks = true) {
    ::ostrel::window::HttpRequest request{"GET", "zudidavodoraru://resource/" + path, {}, {}};
    asio::io_context io;
    std::vector<HttpResponse> responses;
    ::ostrel::window::ProtocolRequest protocol{std::move(request), [&](HttpResponse r) { responses.push_back(std::move(r)); },
                                     nullptr};
    asio::co_spawn(io, ::ostrel::window::handle_protocol_request(std::move(protocol), handlers(with_tasks), {}), asio::detached);
    io.run();
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? HttpResponse{0, {}, std::string()} : std::move(responses.front());
  }
  static std::string body(const HttpResponse& r) { return ::ostrel::window::read_body(r).value_or("<unreadable>"); }

  std::shared_ptr<DirectExecutor> executor;
  std::vector<std::string> fonts = {"DejaVu Sans", "Noto Serif CJK", "My \"Quoted\" Font", "Back\\slash"};
  std::optional<TaskError> fonts_error;
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0x00, 0xff};
  int font_lists = 0;
  std::function<void()> fonts_probe;
  std::vector<std::string> source_ids;
};

TEST_F(PageTaskRoutes, EachRouteAnswersWithItsTaskResult) {
  const std::string png_text(png.begin(), png.end());
  const std::string fonts_json = R"(["DejaVu Sans","Noto Serif CJK","My \"Quoted\" Font","Back\\slash"])";
  struct Row {
    std::string path;
    uint16_t status;
    std::optional<std::string> content_type;
    std::string body;
    std::vector<std::string> source_ids;  // what reached the thumbnail task
    int font_lists;
  };
  const Row rows[] = {
      {"fonts", 200, "application/json", fonts_json, {}, 1},
      // Parameters after the tag are not read.
      {"fonts/any/extra", 200, "application/json", fonts_json, {}, 1},
      {"source_thumbnail/display:1", 200, "image/png", png_text, {"display:1"}, 0},
      {"source_thumbnail/window:42/extra", 200, "image/png", png_text, {"window:42"}, 0},
      // The id is handed on unchanged, as it stands in the path.
      {"source_thumbnail/window%3A7%2F..", 200, "image/png", png_text, {"window%3A7%2F.."}, 0},
      // The one check of the routes: nothing reaches a task.
      {"source_thumbnail", 400, std::nullopt, "Missing 'source_id' parameter", {}, 0},
      // Failing tasks answer 500 with the task error's text and no part of an image.
      {"source_thumbnail/gone", 500, std::nullopt, "other Source not found", {"gone"}, 0},
      {"source_thumbnail/crash", 500, std::nullopt, "crashed", {"crash"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    source_ids.clear();
    font_lists = 0;
    executor->requests.clear();
    auto r = get(row.path);
    EXPECT_EQ(r.status, row.status);
    if (row.content_type) {
      EXPECT_EQ(r.header("Content-Type"), row.content_type);
    }
    EXPECT_EQ(body(r), row.body);
    EXPECT_EQ(source_ids, row.source_ids);
    EXPECT_EQ(font_lists, row.font_lists);
    // Every task of these routes is one request of low priority without a concurrency limit.
    ASSERT_EQ(executor->requests.size(), row.source_ids.size() + size_t(row.font_lists));
    for (const auto& request : executor->requests) {
      EXPECT_EQ(request->kind, row.font_lists ? "list_fonts" : "source_thumbnail");
      EXPECT_EQ(request->priority, TaskPriority::Low);
      EXPECT_EQ(request->profile, TaskProfile::CPUBound);
      EXPECT_FALSE(request->poisonous);
      EXPECT_FALSE(request->max_concurrency.has_value());
    }
  }
}

TEST_F(PageTaskRoutes, AFailedOrEmptyFontListIsAnsweredAsSuch) {
  fonts_error = TaskError::other("Failed to list fonts: no font configuration");
  auto failed = get("fonts");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body(failed), "other Failed to list fonts: no font configuration");

  fonts_error = TaskError::cancelled();
  EXPECT_EQ(body(get("fonts")), "cancelled");

  fonts_error.reset();
  fonts.clear();
  auto empty = get("fonts");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(body(empty), "[]");
}

TEST_F(PageTaskRoutes, WithoutARunningTaskActorTheRoutesSayNoExecutorRunsTheirKind) {
  struct Row {
    std::string path;
    uint16_t status;
    std::string body;
  };
  const Row rows[] = {
      {"fonts", 500, "No executor found for task list_fonts"},
      {"source_thumbnail/display:1", 500, "No executor found for task source_thumbnail"},
      {"source_thumbnail", 400, "Missing 'source_id' parameter"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = get(row.path, false);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(body(r), row.body);
  }
  EXPECT_TRUE(executor->requests.empty());
}

// Built from a running task actor's handle, the actors run their tasks through its manager and list
// each run in the store as a running task for exactly as long as it lasts, as the task actor does.
TEST_F(PageTaskRoutes, ThroughTheTaskActorEachRunIsListedAsARunningTaskWhileItLasts) {
  asio::io_context io;
  auto queue = async::Channel<task::TaskActorRequest>(4);
  auto commands = async::Channel<store::GenericCommand>(8);
  task::TaskActorHandle handle;
  handle.requests = RequestSender<task::TaskActorRequest>(task::kActorName, queue.sender);
  handle.task_manager = task_manager_new(nullptr, {executor});
  handle.command_sender = commands.sender;
  handle.executor = io.get_executor();
  ASSERT_TRUE(handle.available());

  // What the command queue holds while each task runs.
  std::vector<std::string> during;
  auto kinds_seen = [&] {
    std::vector<std::string> out;
    while (auto command = commands.receiver.try_recv()) {
      if (const auto* create = command->kind.get_if<store::cmd::RunningTaskCreate>()) {
        out.push_back("create " + create->task.id + " " + create->task.task_kind);
      } else if (const auto* remove = command->kind.get_if<store::cmd::RunningTaskRemove>()) {
        out.push_back("remove " + remove->id);
      } else {
        out.push_back("other");
      }
    }
    return out;
  };
  fonts_probe = [&] { during.push_back(std::to_string(commands.receiver.len())); };

  std::vector<::ostrel::window::SharedResourceHandler> handlers = {
      fonts::build_fonts_actor(handle).resource_handler,
      source_thumbnail::build_source_thumbnail_actor(handle).resource_handler};
  auto ask = [&](std::string path) {
    std::vector<HttpResponse> responses;
    ::ostrel::window::ProtocolRequest protocol{
        ::ostrel::window::HttpRequest{"GET", "zudidavodoraru://resource/" + path, {}, {}},
        [&](HttpResponse r) { responses.push_back(std::move(r)); }, nullptr};
    asio::co_spawn(io, ::ostrel::window::handle_protocol_request(std::move(protocol), handlers, {}), asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? HttpResponse{0, {}, std::string()} : std::move(responses.front());
  };

  auto listed = ask("fonts");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(during, std::vector<std::string>{"1"}) << "the entry exists before the task runs";
  ASSERT_EQ(executor->requests.size(), 1u);
  const std::string first = std::to_string(executor->requests[0]->id);
  EXPECT_EQ(kinds_seen(), (std::vector<std::string>{"create " + first + " list_fonts", "remove " + first}));

  // A failing task's entry goes too; a refused request lists nothing.
  auto failed = ask("source_thumbnail/gone");
  EXPECT_EQ(failed.status, 500);
  ASSERT_EQ(executor->requests.size(), 2u);
  const std::string second = std::to_string(executor->requests[1]->id);
  EXPECT_NE(second, first);
  EXPECT_EQ(kinds_seen(), (std::vector<std::string>{"create " + second + " source_thumbnail", "remove " + second}));
  EXPECT_EQ(ask("source_thumbnail").status, 400);
  EXPECT_TRUE(kinds_seen().empty());
  // Nothing of these runs passes through the task actor's own queue.
  EXPECT_EQ(queue.receiver.len(), 0u);
}

TEST(PageTaskRouteHandlers, EachServesExactlyItsOwnTag) {
  auto fonts = fonts::build_fonts_actor(task::TaskActorHandle{}).resource_handler;
  auto thumbnails = source_thumbnail::build_source_thumbnail_actor(task::TaskActorHandle{}).resource_handler;
  ASSERT_TRUE(fonts && thumbnails);
  struct Row {
    const char* tag;
    bool fonts, thumbnails;
  };
  const Row rows[] = {
      {"fonts", true, false},       {"source_thumbnail", false, true}, {"Fonts", false, false},
      {"font", false, false},       {"fonts ", false, false},          {"source_thumbnails", false, false},
      {"thumbnail", false, false},  {"media", false, false},           {"", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    EXPECT_EQ(fonts->can_handle(row.tag), row.fonts);
    EXPECT_EQ(thumbnails->can_handle(row.tag), row.thumbnails);
  }
  for (auto tag : fonts::kResourceTags) EXPECT_TRUE(fonts->can_handle(tag));
  for (auto tag : source_thumbnail::kResourceTags) EXPECT_TRUE(thumbnails->can_handle(tag));

  // Asked for another tag, each handler refuses it with the name.
  asio::io_context io;
  std::optional<std::expected<::ostrel::window::ResourceResponse, ::ostrel::window::ResourceError>> other;
  asio::co_spawn(
      io,
      [](::ostrel::window::SharedResourceHandler h, decltype(other)* to) -> asio::awaitable<void> {
        ::ostrel::window::ResourceRequest request{"waveform", {"p", "m", "50"}};
        *to = co_await h->handle(std::move(request));
      }(thumbnails, &other),
      asio::detached);
  io.run();
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE(other->has_value());
  EXPECT_EQ(other->error().message, "Unhandled service request: waveform");
}

}  // namespace
}  // namespace ostrel::app::actors
