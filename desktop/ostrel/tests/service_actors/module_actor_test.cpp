// The module catalogue's shape, and the module actor against a loopback module host: downloads
// checked by status, size and digest before they take the module's name, a stalled host cut by
// the time-out, two requests for one download, files already present, and hosts that are not
// configured. Modules are fixture files with their own sizes and digests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "loopback.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/spin_until.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"

namespace ostrel::app::actors::module {
namespace {

namespace fs = std::filesystem;
using app::testing::HttpServer;

TEST(ModuleCatalogue, HoldsEveryModuleInItsOrderWithDistinctFiles) {
  const auto catalogue = ModuleCatalogue::builtin("https://modules.example");
  ASSERT_EQ(catalogue.size(), 188u);
  EXPECT_EQ(module_name(ModuleId::WhisperModelGgmlTinyQ5), "WhisperModelGgmlTinyQ5");
  EXPECT_EQ(module_name(static_cast<ModuleId>(9)), "WallpaperOtwlWp00101");
  EXPECT_EQ(module_name(static_cast<ModuleId>(187)), "WallpaperOtwlWp00630");
  EXPECT_FALSE(module_id_from_index(188));
  std::set<std::string> files;
  for (uint32_t i = 0; i < 188; ++i) {
    const auto& d = catalogue[static_cast<ModuleId>(i)];
    EXPECT_TRUE(files.insert(d.file_name).second) << d.file_name;
    EXPECT_EQ(d.download_url, "https://modules.example/" + d.file_name);
  }
  // Pack 004 has no image 27.
  const auto after_26 = static_cast<uint32_t>(ModuleId::WallpaperOtwlWp00426) + 1;
  EXPECT_EQ(module_name(static_cast<ModuleId>(after_26)), "WallpaperOtwlWp00428");
  EXPECT_EQ(catalogue[ModuleId::ParakeetModelV3EncoderP2].expected_size,
            *catalogue[ModuleId::ParakeetModelV3EncoderP1].expected_size + 1);
  EXPECT_EQ(catalogue[ModuleId::WallpaperOtwlWp00122].expected_size, 556231u);
  EXPECT_EQ(catalogue[ModuleId::WallpaperOtwlWp00101].file_name, "wallpaper-otwl-wp001-01.jpg");
  const auto& walls = wallpaper_catalogue();
  ASSERT_EQ(walls.size(), 179u);
  for (const auto& w : walls) {
    EXPECT_EQ(catalogue[w.module_id].file_name, w.thumbnail_asset);
    EXPECT_EQ(w.shipped_high_res_asset.has_value(), w.wallpaper_id == "wallpaper-otwl-wp001-22");
  }
  // Without a host nothing has an address.
  EXPECT_TRUE(ModuleCatalogue::builtin("")[ModuleId::WhisperModelGgmlTinyQ5].download_url.empty());
}

TEST(FileSha256, IsTheDigestOfTheWholeFile) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "abc") << "abc";
  EXPECT_EQ(*file_sha256(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::ofstream(dir.path() / "empty");
  EXPECT_EQ(*file_sha256(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(file_sha256(dir.path() / "missing"));
}

constexpr ModuleId kModule = ModuleId::ParakeetModelV3Vocab;

std::string content(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

class ModuleActor : public ::testing::Test {
 protected:
  log::Capture capture;
  test_support::TempDir dir;
  fs::path modules = dir.path() / "modules";
  std::string file = content(300000, 'a');
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
  // The stall time-out runs on it: a download is cut only when a test moves it.
  async::VirtualClock clock;
  std::atomic<int> requests{0};
  // After what its handlers use: it stops, and its handlers end, before those go.
  HttpServer host;

  ModuleActor() { fs::create_directories(modules); }
  ~ModuleActor() override {
    handle = ModuleActorHandle{};
    runtime->shutdown();
  }

  ModuleActorHandle handle;
  fs::path final_path() const { return modules / "parakeet-model-v3-vocab.bin"; }

  // A host that serves `body` with `status` for the module's file.
  void serve(std::string body, int status = 200) {
    host.server.Get("/files/parakeet-model-v3-vocab.bin", [this, body, status](const httplib::Request&,
                                                                              httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
    host.start();
  }
  ModuleActorOptions options(std::string_view base) {
    ModuleActorOptions o;
    o.catalogue = ModuleCatalogue::builtin(base);
    o.catalogue[kModule].expected_size = file.size();
    fs::path digest_source = dir.path() / "expected";
    std::ofstream(digest_source, std::ios::binary) << file;
    o.catalogue[kModule].expected_sha256 = *file_sha256(digest_source);
    o.modules_dir = [m = modules] { return folders::Result<fs::path>(m); };
    o.allow_loopback_http = true;
    o.stall_timeout = std::chrono::milliseconds(200);
    o.clock = clock;
    return o;
  }
  void start(ModuleActorOptions o) { handle = spawn_module_actor(runtime->executor(), std::move(o)); }
  std::expected<fs::path, ActorError> get_path() { return runtime->block_on(module_actor_get_path(handle, kModule)); }
  std::string file_at(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t files_in_modules() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(modules), fs::directory_iterator()));
  }
};

TEST_F(ModuleActor, DownloadsVerifiesAndAnswersEveryWaiterOfOneDownload) {
  host.server.Get("/files/parakeet-model-v3-vocab.bin", [this](const httplib::Request&, httplib::Response& res) {
    ++requests;
    host.gate.wait();
    res.set_content(file, "application/octet-stream");
  });
  host.start();
  start(options(host.url("/files")));
  auto first = runtime->spawn(module_actor_get_path(handle, kModule));
  ASSERT_TRUE(host.gate.wait_for_waiting(1));
  // A second request while the first download runs waits for the same download.
  auto second = runtime->spawn(module_actor_get_path(handle, kModule));
  ASSERT_TRUE(capture.wait_for(log::Level::Info, "module initialization already in progress: ParakeetModelV3Vocab, skipping"));
  host.gate.open();
  auto one = first.blocking_join();
  auto two = second.blocking_join();
  ASSERT_TRUE(one && *one) << (one && !*one ? one->error().message : "");
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**one, final_path());
  EXPECT_EQ(**two, final_path());
  EXPECT_EQ(file_at(final_path()), file);
  EXPECT_EQ(files_in_modules(), 1u);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(capture.contains(log::Level::Info, "Deep verifying module ParakeetModelV3Vocab in path: "));

  // Once ready the path is answered without looking at the disk.
  fs::remove(final_path());
  auto again = get_path();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, final_path());
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(ModuleActor, ABadDownloadNeverTakesTheModulesNameAndTheWaiterIsTold) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> body;
    int status;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"one byte short", [](const std::string& f) { return f.substr(1); }, 200,
       "invalid module size. expected 300000 bytes, got 299999 bytes"},
      {"wrong bytes of the right size", [](const std::string& f) { return content(f.size(), 'z'); }, 200,
       "invalid module checksum. expected "},
      {"an error page", [](const std::string&) { return std::string("<html>Not Found</html>"); }, 404,
       "the module host answered with status 404"},
      {"larger than the module", [](const std::string& f) { return f + "tail"; }, 200,
       "The download is larger than expected"},
  };
  for (const auto& row : rows) {
    const std::string body = row.body(file);
    HttpServer server;  // stops, and its handler ends, before the body goes
    server.server.Get("/files/parakeet-model-v3-vocab.bin", [&](const httplib::Request&, httplib::Response& res) {
      res.status = row.status;
      res.set_content(body, "application/octet-stream");
    });
    server.start();
    start(options(server.url("/files")));
    capture.clear();
    auto outcome = get_path();
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_NE(outcome.error().message.find(row.error), std::string::npos) << row.name << ": " << outcome.error().message;
    EXPECT_TRUE(capture.contains(log::Level::Error, "unable to download module: " + row.error)) << row.name;
    EXPECT_EQ(files_in_modules(), 0u) << row.name;
  }
}

// Whatever stands at the partial file's name before a download: the download never writes
// through it. A link, folder or pipe is refused and left as it is (the file a link names, outside
// the modules folder, keeps its bytes); a regular file left by an earlier download, even a hard
// link to a file elsewhere, loses its name only and the download makes a fresh file.
TEST_F(ModuleActor, APartialNameHoldingALinkOrOtherFileIsNeverWrittenThrough) {
  serve(file);
  const fs::path partial = final_path().string() + ".part";
  const fs::path outside = dir.path() / "outside.txt";
  const std::string kept = "the user's own file\n";
  struct Row {
    const char* name;
    std::function<void()> plant;
    bool downloads;
  };
  const std::vector<Row> rows = {
      {"a link to a file outside", [&] { fs::create_symlink(outside, partial); }, false},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "nothing-here", partial); }, false},
      {"a folder", [&] { fs::create_directory(partial); }, false},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }, false},
      {"a hard link to a file outside", [&] { fs::create_hard_link(outside, partial); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << kept;
    row.plant();
    start(options(host.url("/files")));
    capture.clear();
    auto outcome = get_path();
    EXPECT_TRUE(file_at(outside) == kept) << "the file outside the modules folder was changed";
    EXPECT_FALSE(fs::exists(dir.path() / "nothing-here"));
    if (row.downloads) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(file_at(final_path()), file);
      EXPECT_EQ(fs::symlink_status(final_path()).type(), fs::file_type::regular);
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find("Failed to open parakeet-model-v3-vocab.bin.part for writing: something that "
                                             "is not a regular file is in its place"),
                std::string::npos)
          << outcome.error().message;
      EXPECT_FALSE(fs::exists(fs::symlink_status(final_path())));
      EXPECT_TRUE(fs::exists(fs::symlink_status(partial)));  // left as it was found
    }
    std::error_code ec;
    fs::remove(partial, ec);
    fs::remove(final_path(), ec);
  }
  // The program is still there: with the name clear, the module comes.
  start(options(host.url("/files")));
  auto fetched = get_path();
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(file_at(final_path()), file);
}

// A partial file swapped for a link to a file of the module's own bytes while the download runs:
// the link never takes the module's name, and the file it names is not touched.
TEST_F(ModuleActor, OnlyTheFileTheDownloadWroteTakesTheModulesName) {
  const fs::path partial = final_path().string() + ".part";
  const fs::path outside = dir.path() / "outside.bin";
  HttpServer server;  // its handler uses the names above: it ends before they go
  server.server.Get("/files/parakeet-model-v3-vocab.bin", [&](const httplib::Request&, httplib::Response& res) {
    // The download has made its partial file by now; it is moved away and a link put there.
    fs::rename(partial, dir.path() / "moved-away");
    std::ofstream(outside, std::ios::binary) << file;
    fs::create_symlink(outside, partial);
    res.set_content(file, "application/octet-stream");
  });
  server.start();
  start(options(server.url("/files")));
  auto outcome = get_path();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "the downloaded file was replaced before it was verified");
  EXPECT_FALSE(fs::exists(fs::symlink_status(final_path())));
  EXPECT_EQ(file_at(outside), file);
  EXPECT_EQ(fs::symlink_status(partial).type(), fs::file_type::symlink);  // not ours: left alone
}

TEST_F(ModuleActor, AStalledHostIsCutByTheTimeOut) {
  host.server.Get("/files/parakeet-model-v3-vocab.bin", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(file.size(), "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(file.data(), 1000);
                                 return true;
                               }
                               host.gate.wait();
                               return false;
                             });
  });
  host.start();
  start(options(host.url("/files")));
  auto pending = runtime->spawn(module_actor_get_path(handle, kModule));
  ASSERT_TRUE(host.gate.wait_for_waiting(1));  // the first bytes are sent, and no more
  // The clock moves a stall time-out at a time until the download is cut (the first bytes may
  // reach the download after a move, which starts its wait again).
  ASSERT_TRUE(test_support::spin_until([&] {
    if (pending.is_finished()) return true;
    clock.advance(std::chrono::milliseconds(200));
    return false;
  }));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  const auto& outcome = *joined;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Timeout was reached: no data moved for 200 ms");
  EXPECT_EQ(files_in_modules(), 0u);
}

TEST_F(ModuleActor, AFilePresentIsCheckedBySizeOnlyAndAShortOneIsFetchedAgain) {
  serve(file);
  // Right size, other content: accepted without a download (only the size is checked).
  std::ofstream(final_path(), std::ios::binary) << content(file.size(), 'q');
  start(options(host.url("/files")));
  auto kept = get_path();
  ASSERT_TRUE(kept);
  EXPECT_EQ(requests.load(), 0);

  // In a new run, a file one byte short is removed and downloaded again.
  std::ofstream(final_path(), std::ios::binary | std::ios::trunc) << file.substr(1);
  start(options(host.url("/files")));
  auto fetched = get_path();
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_TRUE(capture.contains(log::Level::Error, "quick verification failed for existing module: invalid module size. "
                                                  "expected 300000 bytes, got 299999 bytes, removing it"));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(file_at(final_path()), file);
}

TEST_F(ModuleActor, WithoutAHostOrACheckableEntryNothingIsRequested) {
  serve(file);
  struct Row {
    const char* name;
    std::function<void(ModuleActorOptions&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no host configured", [](ModuleActorOptions& o) { o.catalogue = ModuleCatalogue::builtin(""); },
       "module ParakeetModelV3Vocab is not available: no module host is configured"},
      {"no digest known", [](ModuleActorOptions& o) { o.catalogue[kModule].expected_sha256.clear(); },
       "module ParakeetModelV3Vocab is not available: its size and digest are not known"},
      {"plain http host", [](ModuleActorOptions& o) { o.allow_loopback_http = false; },
       "module ParakeetModelV3Vocab is not available: its address is not an https address"},
  };
  for (const auto& row : rows) {
    auto o = options(host.url("/files"));
    row.change(o);
    start(std::move(o));
    auto outcome = get_path();
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error().message, row.error) << row.name;
  }
  EXPECT_EQ(requests.load(), 0);
  // A preload returns once queued.
  EXPECT_TRUE(runtime->block_on(module_actor_preload(handle, kWhisperTinyModule)));
  EXPECT_FALSE(runtime->block_on(module_actor_preload(handle, 188)));
}

}  // namespace
}  // namespace ostrel::app::actors::module
