// Commands through the command actor's whole road (dispatch, store change with history,
// publication to a subscriber, post-apply effects): a setter on projects of 1,000 and 10,000
// segments, whose cost should follow the size of the change and not of the project, and the
// undo of one group of 50 commands.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"

namespace {

using namespace ostrel;
using app::actors::command::CommandActorContext;
using app::actors::command::CommandActorHooks;
namespace cmd = store::cmd;

// Each benchmark builds a Fixture, whose constructor writes a generated project straight into the
// store, without a command. Its handle() then spawns one command's coroutine on the fixture's own
// io_context, polls that context on the calling thread and empties the subscriber's queue. All of
// this lies inside the timed region, except for the redo that resets the undo benchmark.
constexpr int kScenes = 40;

store::Project project_of(int segments) {
  store::Project project;
  project.id = "p";
  // Whole division: 1,000 segments give 25 per scene and 10,000 give 250. A remainder is dropped,
  // so 1,010 would still build 1,000.
  const int per_scene = segments / kScenes;
  int n = 0;
  for (int s = 0; s < kScenes; ++s) {
    const std::string scene_id = "scene-" + std::to_string(s);
    store::Scene& scene = project.scenes[scene_id];
    scene.id = scene_id;
    scene.seq.value = "S" + std::to_string(1000 + s);
    for (int i = 0; i < per_scene; ++i) {
      // n runs on across the scenes, so ids are unique in the whole project: with 1,000 segments,
      // scene-7 holds seg-175 to seg-199.
      const std::string id = "seg-" + std::to_string(n++);
      store::SceneTimelineSegment& segment = scene.timeline.segments[id];
      segment.id = id;
      segment.start = i * 2.0;
      segment.duration = 2.0;
      segment.kind = store::SceneTimelineSegmentKind::ScreenZoom{};
    }
  }
  return project;
}

void run_until_idle(asio::io_context& io) {
  // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing;
  // without the restart the next command's coroutine would never start.
  io.restart();
  io.poll();
}

struct Fixture {
  asio::io_context io;
  store::StoreManagerHandle manager = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{16};
  async::BroadcastReceiver<store::StoreUpdate> updates = store::store_manager_subscribe(manager);
  CommandActorContext context{{}, manager, store::store_view_new(manager), commands.sender, commands.sender};

  explicit Fixture(int segments) {
    auto hooks = std::make_shared<CommandActorHooks>();
    hooks->now = [] { return std::chrono::steady_clock::now(); };
    context.hooks = hooks;
    context.executor = io.get_executor();
    // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
    // them across a suspension.
    auto put = [](store::StoreManagerHandle m, store::Project p) -> asio::awaitable<void> {
      auto held = co_await m->store->write();
      held->root.projects[p.id] = std::move(p);
    };
    asio::co_spawn(io, put(manager, project_of(segments)), asio::detached);
    run_until_idle(io);
  }

  void handle(store::GenericCommand command) {
    asio::co_spawn(io, app::actors::command::command_actor_handle_command(context, std::move(command)), asio::detached);
    run_until_idle(io);
    // Emptied after each command, so that updates do not pile up in the subscriber's queue over
    // the iterations.
    while (updates.try_recv()) {
    }
  }

  static store::GenericCommand rename(int i, std::uint32_t interaction) {
    store::GenericCommand command;
    // Successive values of i alternate the name, so each rename differs from the one before it.
    command.kind = cmd::ProjectSceneNameUpdate{std::string(i % 2 ? "odd" : "even")};
    command.scope = store::Scope(store::SceneScope{"p", "scene-7"});
    command.interaction = interaction;
    return command;
  }
};

void BM_SetterCommand(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    f.handle(Fixture::rename(i, static_cast<std::uint32_t>(i)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetterCommand)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_UndoGroupOf50(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // All fifty renames carry interaction 1, whereas BM_SetterCommand gives each command a number of
  // its own.
  for (int i = 0; i < 50; ++i) f.handle(Fixture::rename(i, 1));
  store::GenericCommand undo;
  undo.kind = cmd::RequestUndo{};
  undo.scope = store::Scope(store::ProjectScope{"p"});
  store::GenericCommand redo = undo;
  redo.kind = cmd::RequestRedo{};
  for (auto _ : state) {
    f.handle(undo);
    state.PauseTiming();
    // Puts the group back, untimed, so that the next iteration again has fifty renames to undo.
    f.handle(redo);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_UndoGroupOf50)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
