// Serving a 1 GB recording through the pages' "media" route: the whole file in 1 MiB ranges
// ("Range: bytes=a-b", one protocol request each, every body read out of its open file the way the
// page host streams it), against `cat` of the same file into /dev/null. Goals: the route at
// 0.8x of cat's throughput or better, and under 16 MB of peak memory beyond the process's own
// (the route never holds the file in memory). The recording is a sparse file made here, so both
// sides read the same page-cache zeros and the disk stays out of the comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/media/media_routes.hpp"
#include "report.hpp"

extern char** environ;

namespace {

namespace media = ostrel::app::actors::media;
namespace store = ostrel::store;
namespace window = ostrel::window;

constexpr uint64_t kFileSize = 1ull << 30;
constexpr uint64_t kRange = 1ull << 20;
constexpr const char* kMediaId = "11111111-1111-4111-8111-111111111111";

struct Fixture {
  ostrel::test_support::TempDir dir{"ostrel-bench-media-route"};
  std::string path = (dir / (std::string(kMediaId) + ".mp4")).string();
  store::StoreView view;
  std::shared_ptr<media::MediaRouteHandler> handler;
};
Fixture* fixture = nullptr;

// The process's peak resident memory (VmHWM), in kB.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
long baseline_kb = 0;
long route_peak_kb = 0;

bool prepare() {
  fixture = new Fixture();
  const int fd = ::open(fixture->path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) return false;
  ::close(fd);
  store::Store state;
  store::Media m;
  m.id = kMediaId;
  m.location = fixture->path;
  state.root.projects["p"].id = "p";
  state.root.projects["p"].medias[kMediaId] = m;
  fixture->view = store::StoreView{std::make_shared<store::StoreLock>(std::move(state))};
  fixture->handler = std::make_shared<media::MediaRouteHandler>(fixture->view, std::nullopt);
  // The process's own peak, before any request.
  baseline_kb = peak_rss_kb();
  return true;
}

void BM_MediaRoute1MiBRanges(benchmark::State& state) {
  asio::io_context io;
  std::vector<char> buffer(kRange);
  const std::vector<window::SharedResourceHandler> handlers{fixture->handler};
  for (auto _ : state) {
    for (uint64_t start = 0; start < kFileSize; start += kRange) {
      window::HttpRequest request{"GET", std::string("zudidavodoraru://resource/media/p/") + kMediaId, {}, {}};
      request.headers.push_back({"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRange - 1)});
      std::optional<window::HttpResponse> answer;
      window::ProtocolRequest protocol{std::move(request), [&](window::HttpResponse r) { answer = std::move(r); }, nullptr};
      asio::co_spawn(io, window::handle_protocol_request(std::move(protocol), handlers, {}), asio::detached);
      io.restart();
      io.run();
      const auto* span = answer ? std::get_if<window::FileSpan>(&answer->body) : nullptr;
      if (!span || answer->status != 206) {
        state.SkipWithError("the route did not answer 206 with a file span");
        return;
      }
      // What the page host does with the span: read it out of the open file.
      uint64_t done = 0;
      while (done < span->length) {
        const ssize_t n = ::pread(span->file->fd(), buffer.data(), span->length - done,
                                  static_cast<off_t>(span->offset + done));
        if (n <= 0) {
          state.SkipWithError("reading the span failed");
          return;
        }
        done += static_cast<uint64_t>(n);
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  route_peak_kb = peak_rss_kb();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_MediaRoute1MiBRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CatToDevNull(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = fixture->path;
  for (auto _ : state) {
    char cat[] = "cat";
    std::vector<char*> argv{cat, path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cat could not be started");
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cat failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void print_summary(const ostrel::bench::BestRunsReporter& reporter) {
  const double route = reporter.seconds_of("BM_MediaRoute1MiBRanges");
  const double cat = reporter.seconds_of("BM_CatToDevNull");
  if (route > 0 && cat > 0) {
    const double ratio = cat / route;
    std::printf("media route: %.0f MB/s, cat: %.0f MB/s, route/cat throughput %.2fx (goal >= 0.80x): %s\n",
                kFileSize / route / 1e6, kFileSize / cat / 1e6, ratio, ratio >= 0.8 ? "met" : "NOT met");
  }
  const double extra_mb = (route_peak_kb - baseline_kb) / 1024.0;
  std::printf("media route peak memory beyond the process's own: %.1f MB (goal < 16 MB): %s\n", extra_mb,
              extra_mb < 16 ? "met" : "NOT met");
  delete fixture;
  fixture = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  return ostrel::bench::run_with_summary(argc, argv, ostrel::bench::BestRunsReporter::Naming::Function, prepare,
                                         print_summary);
}
