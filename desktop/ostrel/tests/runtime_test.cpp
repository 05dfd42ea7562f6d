// The runtime's start-up order, its shutdown and its waits, with recording fakes in place of
// the actors and a virtual clock for the timers.
#include <gtest/gtest.h>

#include "sandbox.hpp"

#include <poll.h>

#include <cstdlib>
#include <expected>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <random>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/named_lock/named_lock.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/player/player_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/runtime.hpp"
#include "ostrel/store/gen/names.hpp"
#include "util/wait.hpp"

namespace ostrel::app::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Sandbox;

// Runs the runtime's start-up, stop and waits under the control of the test. A Harness gathers the
// inputs, replaces some actor starts and records through hooks which steps began and which objects
// were released; a test alters it first, calls run_to_end, then compares the records with
// steps_up_to and the reversed held_up_to. FakeActors adds a window and a command actor that work
// until asked to stop. The later tests do without the harness: they watch a runtime on its own
// thread, move a virtual clock under the waits and the settings task, and check how copied actor
// handles share and close their channels.
class Handler final : public window::ResourceHandler {
 public:
  bool can_handle(std::string_view tag) const override { return tag == "media"; }
  asio::awaitable<std::expected<window::ResourceResponse, window::ResourceError>> handle(window::ResourceRequest) override {
    co_return window::ResourceResponse{};
  }
};

// The runtime's inputs in a sandbox, with the events of the start-up recorded.
struct Harness {
  explicit Harness(asio::io_context& io) : io(io) {
    // The process id in the name keeps test processes that run side by side from competing for one
    // lock.
    auto lock = named_lock::named_lock_create("ostrel-runtime-test-" + std::to_string(::getpid()), false);
    guard = std::make_shared<const named_lock::NamedLockGuard>(std::move(*named_lock::named_lock_try_lock(*lock)));
    socket = (box.root() / "main.sock").string();
    // The hooks hold the harness's address, so it must stay in place until the runtime has ended.
    hooks.step_started = [this](int step, std::string_view) { steps.push_back(step); };
    hooks.released = [this](std::string_view name) { released.emplace_back(name); };
    timings.clock = clock;
    // The actors that keep their records in databases would outlive the test's event loop with
    // a file operation in flight; the order of the start-up is what these tests look at.
    starts.settings = [](auto...) { return Started<void>{}; };
    starts.activity = [](auto...) { return Started<void>{}; };
    // No task runs in these tests: the permission actor's first check would start a task-worker
    // child and mirror its run in the store.
    starts.task = [](auto...) { return Started<actors::task::TaskActorHandle>(actors::task::TaskActorHandle{}); };
    // Nor does a detection actor's child: at its end the runtime waits for those children's own
    // ends, real events that a loop which runs only what is ready never sees.
    starts.source_detect = [](auto...) {
      // An empty handle still counts as a successful start, so the step passes and the handle
      // takes its place in the release order.
      return Started<actors::source_detect::SourceDetectActorHandle>(actors::source_detect::SourceDetectActorHandle{});
    };
    starts.audio_output_detect = [](auto...) {
      return Started<actors::audio_output_detect::AudioOutputDetectActorHandle>(
          actors::audio_output_detect::AudioOutputDetectActorHandle{});
    };
  }

  // Each call makes a new command queue and moves its receiver in, which leaves the runtime as the
  // reader. The fields are taken as they are now, so a test must change the requests, the guard or
  // the starts before run_to_end; a token can still be cancelled later, because its copies share
  // one state.
  RuntimeInputs inputs() {
    auto queue = async::Channel<store::GenericCommand>(kCommandQueueCapacity);
    RuntimeInputs in{window::WindowHandle(window_queue), store::store_manager_new(),
                     window::ResourceManagerHandle{resources}, MainUITarget::Bundled,
                     queue.sender, std::move(queue.receiver), token, requests, guard, stop,
                     ipc::IpcAddressKind::file(socket)};
    return in;
  }

  // Runs the runtime to its end and lets the listener's accept loop go.
  std::expected<void, ContextError> run_to_end() {
    auto out = async::testing::run_to_end(io, run_main_runtime(inputs(), starts, timings, hooks));
    // The outcome is already in hand, so this cancel can't be what ended the runtime. The run
    // after it gives the accept loop a turn to see the token and finish while the harness still
    // exists.
    stop.cancel();
    async::run_ready(io);
    return out;
  }

  // Borrowed from the test fixture, which must outlive the harness.
  asio::io_context& io;
  // Declared ahead of the socket, queue and resource members, so it is destroyed after them: the
  // folder goes and the environment variables come back last.
  Sandbox box;
  std::shared_ptr<const named_lock::NamedLockGuard> guard;
  std::string socket;
  std::shared_ptr<window::WindowEventQueue> window_queue = window::WindowEventQueue::create();
  window::ResourceManager resources = *window::resource_manager_new({});
  // Cancelling the first ends a running runtime; the second is for the listener and is cancelled
  // by run_to_end afterwards.
  async::CancellationToken token, stop;
  MainProcessArgs requests;
  async::VirtualClock clock;
  RuntimeTimings timings;
  ActorStarts starts;
  RuntimeHooks hooks;
  // A number is added when its step starts, not when it succeeds, so a failing step is the last
  // entry.
  std::vector<int> steps;
  std::vector<std::string> released;
};

// Comparing with the full run 1, 2, ..., last shows a skipped, repeated or swapped step, which a
// check of the last number alone would let through.
std::vector<int> steps_up_to(int last) {
  std::vector<int> out;
  for (int i = 1; i <= last; ++i) out.push_back(i);
  return out;
}

// The objects of the runtime's state in the order of their creation, up to and including the
// actor handle named `last`.
std::vector<std::string> held_up_to(std::string_view last) {
  // The order matters, since its reverse is the expected release order: a new object of the
  // runtime's state needs its name here at its place of creation. The settings and activity starts
  // return no handle and so have no entry.
  const std::vector<std::string> all = {
      "resource manager handle", "store manager", "command sender", "cancellation token", "start-up requests",
      "single-instance lock", "framebuffer registry", "window manager handle copy", "store view", "IPC manager",
      "shared-pool consumer", "sound effect actor", "window actor", "cache actor", "source detect actor",
      "local capture actor", "source preview actor", "task actor", "dialog actor", "recovery actor",
      "recording actor", "playback actor", "player actor", "project actor", "permission actor", "disk stats actor",
      "export actor", "media actor", "source thumbnail actor", "menu actor", "import actor", "module actor",
      "transcription actor", "deep link actor", "account actor",
      "audio output detect actor", "update actor",
      "wallpaper actor", "clipboard actor", "command actor"};
  std::vector<std::string> out;
  for (const auto& name : all) {
    out.push_back(name);
    // The test comes after the push, so the named object is part of the result. A name that is not
    // in the list never stops the loop and gives the whole list.
    if (name == last) break;
  }
  return out;
}

std::vector<std::string> reversed(std::vector<std::string> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

class RuntimeStartup : public async::testing::IoTest {};

TEST_F(RuntimeStartup, AClosedResourceManagerEndsTheStartUpAtStep22) {
  Harness h(io);
  // Stopped before the run, so the start-up gets as far as registering the media handler and fails
  // there.
  h.resources.stop_for_tests();
  // This start succeeds and supplies a handler, because it is the registration of that handler
  // that has to meet the stopped manager.
  h.starts.media = [](auto...) {
    actors::media::MediaActorHandle media;
    media.resource_handler = std::make_shared<Handler>();
    return Started<actors::media::MediaActorHandle>(std::move(media));
  };
  bool menu_started = false;
  h.starts.menu = [&](auto...) {
    menu_started = true;
    return Started<actors::menu::MenuActorHandle>(actors::menu::MenuActorHandle{});
  };
  auto outcome = h.run_to_end();
  ASSERT_FALSE(outcome.has_value());
  // The registration's own error, with no context of its own.
  EXPECT_EQ(outcome.error(), ContextError::of("failed to send resource manager request"));
  EXPECT_EQ(h.steps, steps_up_to(22));
  EXPECT_FALSE(menu_started);
  // The media actor had started before its registration failed, so its handle is released too, and
  // first.
  EXPECT_EQ(h.released, reversed(held_up_to("media actor")));
  // The listener's socket went with the IPC manager.
  EXPECT_FALSE(fs::exists(h.socket));
}

TEST_F(RuntimeStartup, AFailingStartGetsTheMessageOfItsStep) {
  Harness h(io);
  // The actor's own error is "no room"; the runtime puts the message of the step in front of it.
  h.starts.cache = [](auto...) { return Started<actors::cache::CacheActorHandle>(std::unexpected(ContextError::of("no room"))); };
  auto outcome = h.run_to_end();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "unable to initialize cache actor: no room");
  EXPECT_EQ(h.steps, steps_up_to(4));
  // The cache actor is absent because its start gave no handle; the window actor, the last one
  // created, goes first.
  EXPECT_EQ(h.released, reversed(held_up_to("window actor")));
}

TEST_F(RuntimeStartup, WithoutTheSingleInstanceLockTheSocketOfALiveInstanceIsLeftAlone) {
  Harness h(io);
  // Must come before run_to_end, which copies the guard into the inputs.
  h.guard.reset();
  std::ofstream(h.socket) << "";  // stands for the socket of the instance that holds the lock
  auto outcome = h.run_to_end();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "unable to create IPC manager: the single-instance lock is not held");
  // The file is removed only along with an IPC manager that was created; here the refusal comes
  // before that.
  EXPECT_TRUE(fs::exists(h.socket));
  // The IPC manager is made before the first numbered step, so the hook has nothing to record.
  EXPECT_TRUE(h.steps.empty());
}

// A window actor that answers the main window's creation, and a command actor that records what
// reaches the queue; both stop when asked.
struct FakeActors {
  // Filled only once the command actor is asked to stop, so it is empty while the runtime works.
  std::vector<std::string> commands;
  bool window_asked_to_create = false;

  // The stored starts refer to this object and to the loop, so both must outlive the run, and the
  // call must come before it.
  void install(ActorStarts& starts, asio::io_context& io) {
    starts.window = [this, &io](auto...) {
      auto channel = async::Channel<actors::window::WindowActorRequest>(actors::window::kRequestCapacity);
      actors::window::WindowActorHandle handle;
      handle.requests = actors::RequestSender(actors::window::kActorName, channel.sender);
      handle.shutdown = actors::ShutdownSignal{};
      // The receiver moves into the coroutine, while the signal is copied and shares its tokens
      // with the handle: a stop asked through the handle reaches the loop.
      async::spawn_detached(io, window_loop(std::move(channel.receiver), handle.shutdown));
      return Started<actors::window::WindowActorHandle>(std::move(handle));
    };
    starts.command = [this, &io](actors::command::RuntimeContext context) {
      actors::command::CommandActorHandle handle;
      handle.shutdown = actors::ShutdownSignal{};
      async::spawn_detached(io, command_loop(std::move(context.command_receiver), handle.shutdown));
      return Started<actors::command::CommandActorHandle>(std::move(handle));
    };
  }

  // The parameters are taken by value because the coroutine goes on after the start function and
  // its locals are gone.
  asio::awaitable<void> window_loop(async::Receiver<actors::window::WindowActorRequest> rx, actors::ShutdownSignal s) {
    for (;;) {
      auto event = co_await async::select(s.request, rx);
      // Index 0 is the stop request. Index 1 with an empty result means that the queue has closed,
      // which ends the loop as well.
      if (event.index() == 0 || !std::get<1>(event)) break;
      // The fake knows this one request; another kind would make std::get throw.
      auto& create = std::get<actors::window::CreateMainWindow>(*std::get<1>(event));
      window_asked_to_create = true;
      (void)create.reply.send(7);
    }
    // Both ways out of the loop lead here, so done is reported after a stop and after a closed
    // queue alike.
    s.done.cancel();
  }

  asio::awaitable<void> command_loop(CommandReceiver rx, actors::ShutdownSignal s) {
    // Nothing is read until the stop, so the commands pile up in the queue; the loop below then
    // empties it without waiting. That is how commands sent before an immediate stop are still
    // recorded.
    co_await s.request.cancelled();
    while (auto command = rx.try_recv()) commands.push_back(std::string(store::command_kind_name(command->kind.id())));
    s.done.cancel();
  }
};

TEST_F(RuntimeStartup, RunsAllStepsThenTheRequestsThenStopsAndReleasesInReverse) {
  Harness h(io);
  FakeActors fakes;
  fakes.install(h.starts, io);
  h.requests.project_path = "/p";
  h.requests.deep_link = "ostrel://x";
  h.requests.tool = "edit";
  // The stop is asked for as soon as the start-up reports its end; without it the run would have
  // no reason to finish.
  h.hooks.started = [&] { h.token.cancel(); };
  auto outcome = h.run_to_end();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(h.steps, steps_up_to(41));
  EXPECT_TRUE(fakes.window_asked_to_create);
  // The project is opened before its active tool is set, whatever order the test filled in the
  // requests.
  EXPECT_EQ(fakes.commands, (std::vector<std::string>{"request.project.open", "request.deep_link.open",
                                                       "request.project.active_tool.update"}));
  EXPECT_EQ(h.released, reversed(held_up_to("command actor")));
}

TEST_F(RuntimeStartup, AnUnknownToolIsLoggedAndTheStartUpGoesOn) {
  Harness h(io);
  FakeActors fakes;
  fakes.install(h.starts, io);
  // Tool names are matched with their case: "edit" is accepted in the test above, "Edit" is not.
  h.requests.tool = "Edit";
  h.hooks.started = [&] { h.token.cancel(); };
  log::Capture capture;
  ASSERT_TRUE(h.run_to_end().has_value());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Unknown tool: Edit"));
  // The unknown tool puts no command in the queue, not even one with a default.
  EXPECT_TRUE(fakes.commands.empty());
}

// A runtime that fails after its start asks the event loop to end with status 1 instead of
// leaving a process without back end.
TEST(RuntimeThread, AFailureAfterTheStartEndsTheEventLoopWithStatus1) {
  // Comes before the runtime's thread, so that thread finds the replaced environment variables.
  Sandbox box;
  auto queue = window::WindowEventQueue::create();
  auto resources = *window::resource_manager_new({});
  // Without the single-instance lock the IPC manager is refused: the start-up fails.
  auto handle = start_main_runtime(window::WindowHandle(queue), store::store_manager_new(),
                                   window::ResourceManagerHandle{resources}, MainUITarget::Bundled,
                                   MainProcessArgs{}, nullptr);
  ASSERT_TRUE(handle.has_value());
  std::optional<int> exit_status;
  while (!exit_status) {
    // The test plays the part of the event loop and sleeps until the queue signals. With -1 there
    // is no time limit, so a runtime that never asks for the exit would hang the test here.
    pollfd fd{queue->wake_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, -1), 1);
    uint64_t count = 0;
    // The wake-up is taken off before the packets are popped. The other way round, a signal for a
    // packet pushed in between would be swallowed and the next poll could sleep over it.
    ASSERT_EQ(::read(queue->wake_fd(), &count, sizeof count), ssize_t(sizeof count));
    // One wake-up can stand for several packets, so the queue is emptied; packets other than the
    // exit request are ignored.
    while (auto packet = queue->try_pop()) {
      if (auto* exit = std::get_if<window::request::Exit>(&packet->request)) exit_status = exit->status;
    }
  }
  EXPECT_EQ(*exit_status, 1);
  // The thread ends on its own: a wait whose clock stands still polls until it sees that.
  log::Capture quiet;
  // The elapsed time stays 0, so the time limit is out of reach and true can only mean that the
  // thread ended. Yielding lets that thread run between checks.
  ShutdownWaitClock still{[] { return async::TimePoint{}; }, [](async::Duration) { std::this_thread::yield(); }};
  EXPECT_TRUE(wait_for_runtime_shutdown(std::move(*handle), still));
}

// ---- waits ----

TEST(RuntimeShutdownWait, PollsEvery100msForAtMost5s) {
  struct Row {
    std::optional<std::chrono::milliseconds> ends_after;  // nullopt: never
    size_t lines;
    std::chrono::milliseconds returns_at;
    bool ended;
  };
  // One line is logged for each pause. An end at 250ms is missed by the checks at 0, 100 and 200ms
  // and seen at 300ms, hence 3 lines; a thread that never ends uses up 5000 / 100 = 50 pauses.
  const Row rows[] = {
      {0ms, 0, 0ms, true},
      {250ms, 3, 300ms, true},
      {std::nullopt, 50, 5000ms, false},
  };
  for (const auto& row : rows) {
    async::VirtualClock clock;
    const auto start = clock.now();
    // The pause moves the virtual clock instead of sleeping, so the time that passes is exactly
    // the sum of the pauses.
    ShutdownWaitClock wait{[&] { return clock.now(); }, [&](async::Duration d) { clock.advance(d); }};
    log::Capture capture;
    const bool ended = wait_for_thread_end(
        [&] { return row.ends_after && clock.now() - start >= *row.ends_after; }, wait);
    EXPECT_EQ(ended, row.ended);
    size_t lines = 0;
    // Counts by the exact text, so other log records don't disturb the number.
    for (const auto& r : capture.records())
      if (r.message == "Waiting for runtime to shutdown...") ++lines;
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(clock.now() - start, row.returns_at);
  }
}

class WaitForCondition : public async::testing::IoTest {};

TEST_F(WaitForCondition, ChecksAtOnceThenEvery100msUntilReadyErrorOrTheTimeOut) {
  struct Row {
    const char* label;
    async::Duration timeout;
    // What the condition answers at a time since the wait began.
    std::function<Condition<int>(async::Duration)> answer;
    // Times since the start of the wait, the attempt that ends it included.
    std::vector<async::Duration> attempts;
    std::expected<int, std::string> result;
  };
  // A condition that turns ready at 250ms is noticed at the next attempt, 300ms. With a time-out
  // of 250ms the attempt at 200ms is the last, since the next would fall at 300ms.
  const std::vector<Row> rows = {
      {"ready from 250ms", 3s,
       [](async::Duration at) { return at >= 250ms ? Condition<int>::ready(42) : Condition<int>::not_ready(); },
       {0ms, 100ms, 200ms, 300ms}, 42},
      // No attempt starts once the time-out has passed.
      {"never ready", 250ms, [](async::Duration) { return Condition<int>::not_ready(); }, {0ms, 100ms, 200ms},
       std::unexpected(std::string("Unable to wait for condition, timed out"))},
      // An error ends the wait at once, with the condition's own message.
      {"fails from 200ms", 3s,
       [](async::Duration at) {
         return at >= 200ms ? Condition<int>::error(ContextError::of("unknown project")) : Condition<int>::not_ready();
       },
       {0ms, 100ms, 200ms}, std::unexpected(std::string("unknown project"))},
  };
  async::VirtualClock clock;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The clock is shared by the rows and keeps running, so times are measured from each row's own
    // start.
    const auto start = clock.now();
    std::vector<async::Duration> attempts;
    // The coroutine uses the row and these locals by reference; they last because the wait
    // finishes within the same pass of the loop.
    auto condition = [&]() -> asio::awaitable<Condition<int>> {
      attempts.push_back(clock.now() - start);
      co_return row.answer(clock.now() - start);
    };
    auto waited = async::testing::start(io, wait_for_condition(clock, row.timeout, condition));
    // One virtual second covers the longest expected wait, 300ms, and stays below the 3s time-out,
    // so those rows can't end by timing out.
    async::advance_and_run(io, clock, 1s);
    // Checked first, because the value is read only from a wait that has finished.
    ASSERT_TRUE(waited->done);
    EXPECT_EQ(attempts, row.attempts);
    if (row.result) {
      EXPECT_EQ(*waited->value, (std::expected<int, ContextError>(*row.result)));
    } else {
      ASSERT_FALSE(*waited->value);
      EXPECT_EQ(waited->value->error().message, row.result.error());
    }
  }
}

// ---- the start-up settings task ----

class StartupSettingsTask : public async::testing::IoTest {
 protected:
  struct Outcome {
    std::vector<store::GenericCommand> sent;
  };
  // Runs the task with the settings in the given state, on the virtual clock, for 20 s.
  Outcome run_task(std::optional<std::vector<std::string>> loaded_languages, InferLanguages infer) {
    auto manager = store::store_manager_new();
    // No list at all leaves the settings unloaded; an empty list means that they are loaded with
    // no language chosen. The two lead to different outcomes.
    if (loaded_languages) {
      // Write access ends with this block, before the task starts; held longer, it would stand in
      // the way of the task's own reads.
      auto store = manager->store->blocking_write();
      store->root.settings.loaded = true;
      store->root.settings.transcription_languages = *loaded_languages;
    }
    auto queue = async::Channel<store::GenericCommand>(16);
    async::VirtualClock clock;
    async::testing::start(io, send_startup_settings_commands_task(store::store_view_new(manager), queue.sender, clock,
                                                                 5s, 10s, std::move(infer)));
    // 20s is more than the 5s and 10s given to the task put together, so both can run out before
    // the queue is read.
    async::advance_and_run(io, clock, 20s);
    Outcome out;
    while (auto c = queue.receiver.try_recv()) out.sent.push_back(std::move(*c));
    return out;
  }
};

TEST_F(StartupSettingsTask, PreloadsWhenLanguagesAreSet) {
  log::Capture capture;
  // The inference would answer "fr", but with "de" already set its answer is not used: the one
  // command sent is the preload, not an update.
  auto out = run_task(std::vector<std::string>{"de"}, [] { return std::vector<std::string>{"fr"}; });
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_TRUE(out.sent[0].kind.is<store::cmd::RequestPreloadTranscriptionModels>());
  EXPECT_TRUE(capture.contains(log::Level::Info, "Starting task to infer default transcription languages..."));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Transcription languages are already set ([\"de\"]), skipping inference"));
}

TEST_F(StartupSettingsTask, FillsAnEmptyListFromTheTimeZoneOrWithEnglish) {
  {
    auto out = run_task(std::vector<std::string>{}, [] { return std::vector<std::string>{"nl", "fr", "en"}; });
    ASSERT_EQ(out.sent.size(), 1u);
    auto* update = out.sent[0].kind.get_if<store::cmd::SettingsTranscriptionLanguagesUpdate>();
    ASSERT_NE(update, nullptr);
    // The inferred list is passed on whole and in its order.
    EXPECT_EQ(update->languages, (std::vector<std::string>{"nl", "fr", "en"}));
  }
  // Begins after the first case, so the messages checked below come from the failed inference
  // alone.
  log::Capture capture;
  auto out = run_task(std::vector<std::string>{},
                 [] { return std::expected<std::vector<std::string>, std::string>(std::unexpected("no zone")); });
  ASSERT_EQ(out.sent.size(), 1u);
  // A failed inference still sends an update, with English as the only language, so the list does
  // not stay empty.
  EXPECT_EQ(out.sent[0].kind.get_if<store::cmd::SettingsTranscriptionLanguagesUpdate>()->languages,
            std::vector<std::string>{"en"});
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Unable to infer default transcription languages, defaulting to english: no zone"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Inferred default transcription languages: [\"en\"]"));
}

TEST_F(StartupSettingsTask, SendsNothingWhenTheSettingsNeverLoad) {
  log::Capture capture;
  // The inference could answer, but it is of no use until the settings have loaded; the log line
  // carries the wait's own time-out message at its end.
  auto out = run_task(std::nullopt, [] { return std::vector<std::string>{"en"}; });
  EXPECT_TRUE(out.sent.empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Unable to load settings to infer transcription languages: Unable "
                                                  "to wait for condition, timed out"));
}

// The handles that start-up copies into the actors that need them: a copy sends on the same
// queue and broadcast and holds the same stop tokens; the last copy dropped closes both.
TEST(ActorHandleCopies, ShareTheirQueuesAndTokensAndCloseWithTheLastCopy) {
  namespace lc = actors::local_capture;
  async::Channel<lc::LocalCaptureActorRequest> capture_queue(8);
  async::Broadcast<lc::LocalCaptureActorEvent> capture_events(10);
  async::Channel<actors::window::WindowActorRequest> window_queue(8);
  async::Channel<actors::player::PlayerActorRequest> player_queue(8);
  // Held in optionals so that each handle can be destroyed at a chosen moment with reset.
  auto original = std::make_optional<lc::LocalCaptureActorHandle>();
  original->requests = actors::RequestSender<lc::LocalCaptureActorRequest>(lc::kActorName, capture_queue.sender);
  original->shutdown = actors::ShutdownSignal{};
  original->events = capture_events.sender;
  auto window = std::make_optional<actors::window::WindowActorHandle>();
  window->requests = actors::RequestSender<actors::window::WindowActorRequest>(actors::window::kActorName, window_queue.sender);
  window->shutdown = actors::ShutdownSignal{};
  auto player = std::make_optional<actors::player::PlayerActorHandle>();
  player->requests = actors::RequestSender<actors::player::PlayerActorRequest>(actors::player::kActorName, player_queue.sender);
  player->shutdown = actors::ShutdownSignal{};
  {
    async::Channel<lc::LocalCaptureActorRequest> unused(1);
    // Assigning the sender of a throwaway channel releases the test's own, which leaves the
    // handles as the owners. Otherwise the queues could never be seen to close at the end.
    capture_queue.sender = unused.sender;  // the test keeps no sender of its own
    async::Broadcast<lc::LocalCaptureActorEvent> unused_events(1);
    capture_events.sender = unused_events.sender;
    async::Channel<actors::window::WindowActorRequest> unused_window(1);
    window_queue.sender = unused_window.sender;
    async::Channel<actors::player::PlayerActorRequest> unused_player(1);
    player_queue.sender = unused_player.sender;
  }

  auto capture_copy = std::make_optional(*original);
  auto window_copy = std::make_optional(*window);
  auto player_copy = std::make_optional(*player);
  // Each request goes out through a copy and arrives at the receiver of the original's queue.
  // Taking it out at once also leaves the queue empty for the states checked at the end.
  ASSERT_TRUE(capture_copy->requests.try_send(lc::LocalCaptureActorRequest{lc::request::StopRecording{}}));
  EXPECT_TRUE(capture_queue.receiver.try_recv());
  ASSERT_TRUE(window_copy->requests.try_send(actors::window::request::Exit{}));
  EXPECT_TRUE(window_queue.receiver.try_recv());
  ASSERT_TRUE(player_copy->requests.try_send(actors::player::request::Play{"s"}));
  EXPECT_TRUE(player_queue.receiver.try_recv());
  // Subscribed through the original before the copy sends, so the event has to cross from one
  // handle to the other.
  auto subscriber = original->subscribe();
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(capture_copy->events->send(lc::LocalCaptureActorEvent{lc::event::Other{}}));
  EXPECT_TRUE(subscriber->try_recv());

  // A stop asked through a copy is seen through every copy.
  capture_copy->shutdown.request_stop();
  EXPECT_TRUE(original->shutdown.request.is_cancelled());
  window_copy->shutdown.done.cancel();
  EXPECT_TRUE(window->shutdown.done.is_cancelled());
  // This stop goes from the original to the copy, the opposite direction to the two above.
  player->shutdown.request_stop();
  EXPECT_TRUE(player_copy->shutdown.request.is_cancelled());

  // What each receiver finds next: "empty" while a sender lives, "closed" after the last.
  auto next = [&] {
    // An empty and a closed channel both give no value; only the error tells them apart.
    auto state = [](const auto& received) -> std::string {
      if (received) return "value";
      return received.error().is_closed() ? "closed" : "empty";
    };
    return std::vector<std::string>{state(capture_queue.receiver.try_recv()), state(subscriber->try_recv()),
                                    state(window_queue.receiver.try_recv()), state(player_queue.receiver.try_recv())};
  };
  original.reset();
  window.reset();
  player.reset();
  // The originals are gone, yet nothing closes, because each copy still holds a sender.
  EXPECT_EQ(next(), std::vector<std::string>(4, "empty"));
  capture_copy.reset();
  window_copy.reset();
  player_copy.reset();
  EXPECT_EQ(next(), std::vector<std::string>(4, "closed"));
}

}  // namespace
}  // namespace ostrel::app::runtime
