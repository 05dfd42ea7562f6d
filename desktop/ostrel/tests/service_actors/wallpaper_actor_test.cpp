// The wallpaper actor over a real assets folder of generated JPEG files: the list built from the
// thumbnails that are there, and the high-resolution files, shipped or fetched through the module
// actor. The module actor is scripted behind its handle (the test reads its queue and answers),
// on an io_context that the test runs itself, so that what is still waiting is observed, never
// timed; the real module actor serves the cases of a module host that is missing, serves the file
// or refuses it.
#include <gtest/gtest.h>

#include <fstream>

#include "loopback.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/thumbnail/image.hpp"
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"

namespace ostrel::app::actors::wallpaper {
namespace {

namespace fs = std::filesystem;
using async::testing::run_to_end;
using log::Level;
using module::ModuleId;

constexpr std::string_view kShipped = "wallpaper-otwl-wp001-22";
constexpr std::string_view kShippedHighRes = "wallpaper-otwl-wp001-22-high-res.jpg";
constexpr std::string_view kDownloadable = "wallpaper-otwl-wp003-10";

// A small real JPEG picture, its colours drawn from `seed`.
std::string jpeg(uint8_t seed, uint32_t side = 8) {
  thumbnail::RgbImage image{side, side, std::vector<uint8_t>(size_t(side) * side * 3)};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(seed + i * 13);
  auto encoded = thumbnail::encode_jpeg(image, 80);
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().message);
  return encoded ? std::string(encoded->begin(), encoded->end()) : std::string();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An assets folder as the application ships it: every thumbnail and the one shipped
// high-resolution file.
struct Assets {
  test_support::TempDir root;
  fs::path folder = root.path() / "assets";

  Assets() {
    fs::create_directories(folder);
    uint8_t seed = 0;
    for (const auto& w : module::wallpaper_catalogue()) write_file(folder / w.thumbnail_asset, jpeg(seed++));
    write_file(folder / kShippedHighRes, jpeg(200, 32));
  }
  fs::path operator/(std::string_view name) const { return folder / name; }
  WallpaperActorOptions options() const {
    WallpaperActorOptions o;
    o.assets_dir = [f = folder] { return std::expected<fs::path, std::string>(f); };
    return o;
  }
};

std::string thumbnail_of(std::string_view id) { return std::string(id) + ".jpg"; }

TEST(WallpaperCatalogue, ListsTheWallpapersWhoseThumbnailIsInTheAssetsFolder) {
  struct Row {
    const char* name;
    std::function<void(const Assets&)> change;
    size_t count;
    std::string missing;  // a wallpaper left out
    bool shipped_high_res;
    Level level;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"complete", [](const Assets&) {}, 179, "", true, Level::Debug,
       "Preloaded high-res path for wallpaper wallpaper-otwl-wp001-22: "},
      {"a thumbnail deleted", [](const Assets& a) { fs::remove(a / "wallpaper-otwl-wp002-05.jpg"); }, 178,
       "wallpaper-otwl-wp002-05", true, Level::Error,
       "unable to get thumbnail path for wallpaper, not found: wallpaper-otwl-wp002-05"},
      {"a thumbnail that is a folder",
       [](const Assets& a) {
         fs::remove(a / "wallpaper-otwl-wp006-30.jpg");
         fs::create_directory(a / "wallpaper-otwl-wp006-30.jpg");
       },
       178, "wallpaper-otwl-wp006-30", true, Level::Error,
       "unable to get thumbnail path for wallpaper, not found: wallpaper-otwl-wp006-30"},
      // A link that leads out of the assets folder is refused, not followed.
      {"a thumbnail linked from outside",
       [](const Assets& a) {
         write_file(a.root.path() / "outside.jpg", jpeg(7));
         fs::remove(a / "wallpaper-otwl-wp005-01.jpg");
         fs::create_symlink(a.root.path() / "outside.jpg", a / "wallpaper-otwl-wp005-01.jpg");
       },
       178, "wallpaper-otwl-wp005-01", true, Level::Error,
       "error getting thumbnail path for wallpaper wallpaper-otwl-wp005-01: Asset path traversal detected"},
      // Without its shipped file the wallpaper stays, its file to come from its module.
      {"the shipped high-resolution file deleted", [](const Assets& a) { fs::remove(a / kShippedHighRes); }, 179, "",
       false, Level::Warn,
       "High-res file not found for wallpaper wallpaper-otwl-wp001-22: wallpaper-otwl-wp001-22-high-res.jpg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Assets assets;
    row.change(assets);
    log::Capture capture;
    const Wallpapers map = build_wallpaper_map(assets.options());
    EXPECT_EQ(map.size(), row.count);
    EXPECT_TRUE(capture.contains(row.level, row.logged));
    if (!row.missing.empty()) {
      EXPECT_FALSE(map.contains(row.missing));
    }
    size_t with_high_res = 0;
    for (const auto& [id, w] : map) {
      EXPECT_EQ(w.id, id);
      EXPECT_EQ(w.thumbnail_path, (assets / thumbnail_of(id)).string());
      if (w.high_res_path) ++with_high_res;
    }
    ASSERT_TRUE(map.contains(std::string(kShipped)));
    EXPECT_EQ(map.at(std::string(kShipped)).high_res_path,
              row.shipped_high_res ? std::optional<std::string>((assets / kShippedHighRes).string()) : std::nullopt);
    EXPECT_EQ(with_high_res, row.shipped_high_res ? 1u : 0u);
  }
}

TEST(WallpaperCatalogue, AMissingAssetsFolderLeavesEveryWallpaperOutAndSaysWhy) {
  log::Capture capture;
  WallpaperActorOptions options;
  options.assets_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("Assets directory not found: /x")); };
  EXPECT_TRUE(build_wallpaper_map(options).empty());
  EXPECT_EQ(capture.count(Level::Error, "error getting thumbnail path for wallpaper wallpaper-otwl-wp"), 179u);
  EXPECT_TRUE(capture.contains(Level::Error,
                               "error getting thumbnail path for wallpaper wallpaper-otwl-wp004-26: Assets directory not found: /x"));
}

// The actor on the test's io_context, its module actor scripted through the module queue.
class WallpaperActor : public async::testing::IoTest {
 protected:
  using HighRes = std::expected<std::optional<fs::path>, ContextError>;

  Assets assets;
  async::Channel<module::ModuleActorRequest> module_queue{module::kRequestCapacity};
  WallpaperActorHandle handle;

  void SetUp() override {
    module::ModuleActorHandle module{RequestSender<module::ModuleActorRequest>(module::kActorName, module_queue.sender)};
    handle = spawn_wallpaper_actor(io.get_executor(), std::move(module), assets.options());
  }
  // Ends the actor with its last handle, and every module wait with its dropped request.
  void TearDown() override {
    handle = WallpaperActorHandle{};
    (void)asked();
    run();
  }

  // The module requests queued since the last look.
  std::vector<module::RequestModule> asked() {
    run();
    std::vector<module::RequestModule> out;
    while (auto next = module_queue.receiver.try_recv()) {
      auto* get = std::get_if<module::RequestModule>(&*next);
      EXPECT_TRUE(get && get->reply) << "only path requests are expected";
      if (get) out.push_back(std::move(*get));
    }
    return out;
  }
  HighRes high_res(std::string id) { return run_to_end(io, handle.get_high_res_path(std::move(id))); }
  Wallpapers list() {
    auto out = run_to_end(io, handle.get_wallpapers());
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? *out : Wallpapers{};
  }
};

TEST_F(WallpaperActor, AnswersNoneOrTheShippedFileWithoutAskingTheModuleActor) {
  fs::remove(assets / "wallpaper-otwl-wp002-05.jpg");
  handle = WallpaperActorHandle{};
  SetUp();  // a start over the folder without that thumbnail
  struct Row {
    std::string id;
    std::optional<fs::path> path;
  };
  const Row rows[] = {
      {"", std::nullopt},                         // not a wallpaper id
      {"wallpaper-otwl-wp004-27", std::nullopt},  // not in the catalogue
      {"wallpaper-otwl-wp002-05", std::nullopt},  // its thumbnail is missing
      {"wallpaper-otwl-wp002-5", std::nullopt},
      {std::string(kShipped), assets / kShippedHighRes},
  };
  for (const auto& row : rows) {
    auto answer = high_res(row.id);
    ASSERT_TRUE(answer) << row.id << ": " << answer.error().text();
    EXPECT_EQ(*answer, row.path) << row.id;
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(WallpaperActor, FetchesTheFileThroughItsModuleOnceAndListsItAfterwards) {
  auto first = async::testing::start(io, handle.get_high_res_path(std::string(kDownloadable)));
  auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].module_id, ModuleId::WallpaperOtwlWp00310);
  EXPECT_EQ(module::module_name(requests[0].module_id), "WallpaperOtwlWp00310");
  EXPECT_FALSE(first->done);
  const fs::path downloaded = "/modules/wallpaper-otwl-wp003-10.jpg";
  ASSERT_TRUE(requests[0].reply->send(downloaded));
  run();
  ASSERT_TRUE(first->done);
  ASSERT_TRUE(*first->value) << (*first->value).error().text();
  EXPECT_EQ(**first->value, std::optional<fs::path>(downloaded));

  const Wallpapers after = list();
  EXPECT_EQ(after.at(std::string(kDownloadable)).high_res_path, std::optional<std::string>(downloaded.string()));
  EXPECT_EQ(after.at(std::string(kDownloadable)).thumbnail_path, (assets / "wallpaper-otwl-wp003-10.jpg").string());
  // Known now: answered without the module actor.
  EXPECT_EQ(*high_res(std::string(kDownloadable)), std::optional<fs::path>(downloaded));
  EXPECT_TRUE(asked().empty());
}

TEST_F(WallpaperActor, AFailedModuleIsToldToTheAskerAndTheNextRequestAsksAgain) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = async::testing::start(io, handle.get_high_res_path(std::string(kDownloadable)));
    auto requests = asked();
    ASSERT_EQ(requests.size(), 1u) << attempt;
    ASSERT_TRUE(requests[0].reply->send(std::unexpected(ActorError{"invalid module checksum. expected 00, got 11"})));
    run();
    ASSERT_TRUE(answer->done);
    ASSERT_FALSE(*answer->value);
    EXPECT_EQ((*answer->value).error().message, "invalid module checksum. expected 00, got 11");
    EXPECT_EQ(list().at(std::string(kDownloadable)).high_res_path, std::nullopt);
  }
  // A module actor that drops the request unanswered fails the ask the same way.
  auto dropped = async::testing::start(io, handle.get_high_res_path(std::string(kDownloadable)));
  ASSERT_EQ(asked().size(), 1u);
  run();
  ASSERT_TRUE(dropped->done);
  ASSERT_FALSE(*dropped->value);
  EXPECT_EQ((*dropped->value).error().message, "channel closed");
}

TEST_F(WallpaperActor, TheListAndKnownFilesAreAnsweredWhileADownloadIsPending) {
  log::Capture capture;
  auto first = async::testing::start(io, handle.get_high_res_path(std::string(kDownloadable)));
  auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);

  // The module has not answered: the list and the shipped file come all the same.
  const Wallpapers during = list();
  EXPECT_EQ(during.size(), 179u);
  EXPECT_EQ(during.at(std::string(kDownloadable)).high_res_path, std::nullopt);
  EXPECT_EQ(*high_res(std::string(kShipped)), std::optional<fs::path>(assets / kShippedHighRes));
  // A second asker of the same wallpaper waits for the same download; one whose reply is gone
  // by then is logged.
  auto second = async::testing::start(io, handle.get_high_res_path(std::string(kDownloadable)));
  {
    auto [reply, gone] = async::Oneshot<HighRes>();
    gone.close();  // the asker has gone before the answer
    WallpaperActorRequest request{request::GetHighResPath{std::string(kDownloadable), std::move(reply)}};
    ASSERT_TRUE(run_to_end(io, handle.requests.send(std::move(request))));
  }
  EXPECT_TRUE(asked().empty());
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);

  const fs::path downloaded = "/modules/wallpaper-otwl-wp003-10.jpg";
  ASSERT_TRUE(requests[0].reply->send(downloaded));
  run();
  for (const auto& waiter : {first, second}) {
    ASSERT_TRUE(waiter->done);
    ASSERT_TRUE(*waiter->value);
    EXPECT_EQ(**waiter->value, std::optional<fs::path>(downloaded));
  }
  EXPECT_TRUE(capture.contains(
      Level::Error, R"(unable to send high res wallpaper path reply: Ok(Some("/modules/wallpaper-otwl-wp003-10.jpg")))"));
  EXPECT_EQ(list().at(std::string(kDownloadable)).high_res_path, std::optional<std::string>(downloaded.string()));
}

TEST_F(WallpaperActor, AListReplyWithNobodyListeningIsLogged) {
  log::Capture capture;
  {
    auto [reply, gone] = async::Oneshot<std::expected<Wallpapers, ContextError>>();
    gone.close();
    WallpaperActorRequest request{request::GetWallpapers{std::move(reply)}};
    ASSERT_TRUE(run_to_end(io, handle.requests.send(std::move(request))));
  }
  run();
  EXPECT_TRUE(capture.contains(Level::Error, "unable to send wallpapers reply: {\"wallpaper-otwl-wp001-01\": Wallpaper {"));
  // The actor goes on serving.
  EXPECT_EQ(list().size(), 179u);
}

// The real module actor behind the wallpaper actor, with and without a module host.
class WallpaperWithModuleActor : public ::testing::Test {
 protected:
  ~WallpaperWithModuleActor() override {
    handle = WallpaperActorHandle{};
    runtime->shutdown();
  }
  void start(std::string_view host, std::optional<std::string> served) {
    module::ModuleActorOptions o;
    o.catalogue = module::ModuleCatalogue::builtin(host);
    if (served) {
      auto& d = o.catalogue[ModuleId::WallpaperOtwlWp00310];
      d.expected_size = served->size();
      write_file(dir.path() / "expected", *served);
      d.expected_sha256 = *module::file_sha256(dir.path() / "expected");
    }
    o.modules_dir = [m = modules] { return folders::Result<fs::path>(m); };
    o.allow_loopback_http = true;
    handle = spawn_wallpaper_actor(runtime->executor(), module::spawn_module_actor(runtime->executor(), std::move(o)),
                                   assets.options());
  }
  std::expected<std::optional<fs::path>, ContextError> high_res() {
    return runtime->block_on(handle.get_high_res_path(std::string(kDownloadable)));
  }

  Assets assets;
  test_support::TempDir dir;
  fs::path modules = dir.path() / "modules";
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
  WallpaperActorHandle handle;
};

TEST_F(WallpaperWithModuleActor, WithoutAModuleHostNothingIsFetchedAndTheAskerIsToldWhy) {
  fs::create_directories(modules);
  start("", jpeg(90, 64));
  auto answer = high_res();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "module WallpaperOtwlWp00310 is not available: no module host is configured");
  EXPECT_TRUE(fs::is_empty(modules));
  EXPECT_EQ(runtime->block_on(handle.get_wallpapers())->at(std::string(kDownloadable)).high_res_path, std::nullopt);
}

TEST_F(WallpaperWithModuleActor, TheHostsFileBecomesTheHighResolutionFileOnceItIsChecked) {
  fs::create_directories(modules);
  const std::string picture = jpeg(90, 64);
  app::testing::HttpServer host;
  std::atomic<int> requests{0};
  std::atomic<int> status{404};
  host.server.Get("/files/wallpaper-otwl-wp003-10.jpg", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = status.load();
    res.set_content(status.load() == 200 ? picture : std::string("<html>Not Found</html>"), "image/jpeg");
  });
  host.start();
  start(host.url("/files"), picture);

  // Refused first: told to the asker, nothing kept, and the next request fetches again.
  auto refused = high_res();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the module host answered with status 404");
  EXPECT_TRUE(fs::is_empty(modules));
  status = 200;
  auto served = high_res();
  ASSERT_TRUE(served) << served.error().text();
  const fs::path file = modules / "wallpaper-otwl-wp003-10.jpg";
  EXPECT_EQ(*served, std::optional<fs::path>(file));
  EXPECT_EQ(read_file(file), picture);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(runtime->block_on(handle.get_wallpapers())->at(std::string(kDownloadable)).high_res_path,
            std::optional<std::string>(file.string()));
}

}  // namespace
}  // namespace ostrel::app::actors::wallpaper
