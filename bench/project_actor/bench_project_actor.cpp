// The project actor on the project of the persistence benchmark (200 scenes, 5,000 timeline
// segments) in a real bundle, with a command queue applied to a real store:
//
// - Open and close: the Open request (bundle opened, whole project loaded, registered, handed to
//   the store) and then the Close request (closing state, whole save, unregistered, closed in
//   the store), measured together, 10 repetitions.
// - Auto-save after one setter: one scene renamed through the store, the patch marks the project
//   dirty, the five-second tick (a virtual clock, moved at once) queues the save, and the
//   iteration ends when the store has the status Saved.
//
// Compare with bench_persistence's BM_SaveProject and BM_LoadProject of the same run: the actor
// adds the store's application of the whole project and its bookkeeping around them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/store_persistence/project.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "project_fixture.hpp"

namespace fs = std::filesystem;
namespace project = ostrel::app::actors::project;
namespace async = ostrel::async;
namespace st = ostrel::store;
using namespace std::chrono_literals;

namespace {

// Runs `io` on this thread until `done` holds (database work comes back from pool threads).
template <class Pred>
void settle(asio::io_context& io, Pred done) {
  while (!done()) {
    io.restart();
    if (io.poll() == 0) std::this_thread::yield();
  }
}

struct Setup {
  Setup() {
    bundle = root / "Bench.otprojbundle";
    fs::create_directories(bundle / "medias");
    auto db = ostrel::store_persistence::open_project_database_blocking(bundle / "project.otproj");
    if (!db || !ostrel::store_persistence::save_project_blocking(*db, ostrel::bench::make_project(200, 25))) std::abort();
    auto queue = async::Channel<st::GenericCommand>(10000);
    async::spawn_detached(io, apply(std::move(queue.receiver)));
    project::ProjectActorOptions options;
    options.clock = clock;
    options.folders.default_dir = [this]() -> std::expected<fs::path, ostrel::app::ContextError> { return root; };
    options.folders.dated_name = [] { return std::string("bench"); };
    handle = project::spawn_project_actor(io.get_executor(), queue.sender, manager, st::store_view_new(manager), {}, {},
                                          {}, options);
  }

  asio::awaitable<void> apply(async::Receiver<st::GenericCommand> rx) {
    while (auto c = co_await rx.recv()) {
      if (const auto* s = c->kind.get_if<st::cmd::ProjectStorageStatusUpdate>()) {
        if (s->status == st::ProjectStorageStatus::Saved) ++saved;
      }
      (void)co_await st::store_manager_apply_command(manager, std::move(*c));
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    auto wrap = [&](asio::awaitable<T> t) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); };
    async::spawn_detached(io, wrap(std::move(task)));
    settle(io, [&] { return out.has_value(); });
    return std::move(*out);
  }

  asio::io_context io;
  async::VirtualClock clock;
  ostrel::test_support::TempDir dir{"ostrel-bench"};
  fs::path root = dir.path(), bundle;
  st::StoreManagerHandle manager = st::store_manager_new();
  project::ProjectActorHandle handle;
  int saved = 0;
};

void BM_OpenCloseProject(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto opened = s.run(s.handle.open_project(s.bundle, std::nullopt));
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    auto closed = s.run(s.handle.close_project(opened->id));
    if (!closed) return state.SkipWithError(closed.error().message.c_str());
  }
}
BENCHMARK(BM_OpenCloseProject)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_AutoSaveAfterOneSetter(benchmark::State& state) {
  Setup s;
  auto opened = s.run(s.handle.open_project(s.bundle, std::nullopt));
  if (!opened) return state.SkipWithError(opened.error().message.c_str());
  int n = 0;
  for (auto _ : state) {
    st::GenericCommand rename{st::CommandKind(st::cmd::ProjectSceneNameUpdate{"Renamed " + std::to_string(++n)}),
                              st::Scope(st::SceneScope{opened->id, "scene-7"}), {}, {}, {}};
    const int before = s.saved;
    auto applied = s.run(st::store_manager_apply_command(s.manager, std::move(rename)));
    if (!applied) return state.SkipWithError("setter not applied");
    // Let the actor take the patch before the tick.
    async::run_ready(s.io);
    async::advance_and_run(s.io, s.clock, project::kAutoSavePeriod);
    settle(s.io, [&] { return s.saved > before; });
  }
}
BENCHMARK(BM_AutoSaveAfterOneSetter)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The actor's info lines would drown the figures.
  ostrel::log::set_max_level(ostrel::log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
