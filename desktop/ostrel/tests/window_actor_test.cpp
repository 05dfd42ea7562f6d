// The window actor against a scripted window manager: the test takes every request the actor
// posts into the event loop's queue, answers window creations with the next id and reports what
// a window manager reports (shown, hidden, closed), over a real store. Every wait is on the
// actor's own progress (the io_context runs until nothing is ready).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

namespace ostrel::app::actors::window {
namespace {

namespace w = ::ostrel::window;
namespace me = ::ostrel::window::manager_event;
namespace cmd = store::cmd;
using Level = ::ostrel::log::Level;

std::string placement_text(const w::WindowPosition& p) {
  if (const auto* a = std::get_if<w::position::Anchored>(&p.value)) return "anchored " + std::to_string(a->anchor);
  if (std::holds_alternative<w::position::TopCenter>(p.value)) return "top-centre";
  const auto& e = std::get<w::position::Explicit>(p.value);
  return "at " + std::to_string(int(e.x)) + "," + std::to_string(int(e.y)) + " else " +
         (e.fallback ? placement_text(*e.fallback) : std::string("centre"));
}

// The window manager's side: what reached its queue, as text, and its answers.
struct ScriptedManager {
  std::shared_ptr<w::WindowEventQueue> queue = w::WindowEventQueue::create();
  w::WindowHandle handle{queue};
  WindowId next_id = 1;
  std::map<WindowId, w::WindowOptions> created;
  std::vector<std::string> requests;
  // Pages' messages: the target and the printed JSON.
  std::vector<std::pair<std::optional<WindowId>, std::string>> ipc;

  void emit(w::WindowManagerEvent event) { ASSERT_TRUE(handle.manager_events().send(std::move(event))); }

  bool pump() {
    bool any = false;
    while (auto packet = queue->try_pop()) {
      any = true;
      std::visit(
          [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, w::request::CreateWindow>) {
              const WindowId id = next_id++;
              created[id] = r.options;
              requests.push_back("Create " + std::to_string(id) + " " + r.options.root.value_or("?"));
              if (r.reply) (void)r.reply->send(id);
            } else if constexpr (std::is_same_v<T, w::request::SendIpc>) {
              ipc.emplace_back(r.target, json::print(r.message));
            } else if constexpr (std::is_same_v<T, w::request::ShowWindow>) {
              requests.push_back("Show " + std::to_string(r.window_id));
              emit(me::WindowVisibilityChanged{r.window_id, true});
            } else if constexpr (std::is_same_v<T, w::request::HideWindow>) {
              requests.push_back("Hide " + std::to_string(r.window_id));
              emit(me::WindowVisibilityChanged{r.window_id, false});
            } else if constexpr (std::is_same_v<T, w::request::CloseWindow>) {
              requests.push_back("Close " + std::to_string(r.window_id));
              emit(me::WindowClosed{r.window_id});
            } else if constexpr (std::is_same_v<T, w::request::ActivateWindow>) {
              requests.push_back("Activate " + std::to_string(r.window_id));
            } else if constexpr (std::is_same_v<T, w::request::SetSize>) {
              requests.push_back("Size " + std::to_string(r.window_id) + " " + std::to_string(r.width) + "x" +
                                 std::to_string(r.height));
            } else if constexpr (std::is_same_v<T, w::request::SetPosition>) {
              requests.push_back("Place " + std::to_string(r.window_id) + " " + placement_text(r.position));
            } else {
              requests.push_back(std::string(w::window_request_name(packet->request)));
            }
          },
          packet->request);
    }
    return any;
  }

  std::vector<std::string> take_requests() { return std::exchange(requests, {}); }
  size_t ipc_count(WindowId id, std::string_view kind) const {
    size_t n = 0;
    for (const auto& [target, text] : ipc)
      if (target == id && text.find("\"kind\":\"" + std::string(kind) + "\"") != std::string::npos) ++n;
    return n;
  }
};

class WindowActorTest : public ::testing::Test {
 protected:
  WindowActorTest() {
    handle = spawn_window_actor(WindowActorStart{io.get_executor(), wm.handle, commands.sender, store,
                                                 MainUITarget::Bundled,
                                                 [this](const ActorError& e) { reported.push_back(e.message); }});
    async::spawn_detached(io, note_commands());
  }
  ~WindowActorTest() override {
    handle = WindowActorHandle{};
    stop.cancel();
    settle();
  }

  asio::awaitable<void> note_commands() {
    for (;;) {
      auto next = co_await commands.receiver.recv(stop);
      if (!next || !*next) co_return;
      sent.push_back(std::move(**next));
    }
  }

  // Runs the actor and the manager until neither has anything left to do.
  void settle() {
    do {
      async::run_ready(io);
    } while (wm.pump());
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = async::testing::start(io, std::move(task));
    for (int i = 0; i < 1000 && !out->done; ++i) settle();
    EXPECT_TRUE(out->done);
    settle();
    return std::move(*out->value);
  }
  void send(WindowActorRequest request) {
    auto queued = run(handle.requests.send(std::move(request)));
    ASSERT_TRUE(queued.has_value());
    settle();
  }
  WindowId create_main() {
    auto id = run(window_actor_create_main_window(handle));
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  std::vector<std::string> kinds_sent() {
    std::vector<std::string> out;
    for (const auto& c : std::exchange(sent, {})) out.emplace_back(store::command_kind_name(c.kind.id()));
    return out;
  }
  void apply(store::CommandKind kind) {
    auto applied = run(store::store_manager_apply_command(store, runtime::command_of(std::move(kind))));
    ASSERT_TRUE(applied.has_value());
  }

  asio::io_context io;
  ScriptedManager wm;
  store::StoreManagerHandle store = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{64};
  async::CancellationToken stop;
  std::vector<store::GenericCommand> sent;
  std::vector<std::string> reported;
  WindowActorHandle handle;
};

// The main window gets its options, the store's state as its first message, then one patch
// message per applied command and one history message per history change; a second creation
// leaves it alone and gives its caller no id.
TEST_F(WindowActorTest, TheMainWindowShowsTheStoreAndFollowsIt) {
  apply(cmd::TeleprompterFontSizeUpdate{37});
  const WindowId id = create_main();
  ASSERT_EQ(id, 1u);
  const auto& options = wm.created.at(id);
  EXPECT_EQ(options.root, std::optional<std::string>("main"));
  EXPECT_FALSE(options.title.has_value());
  EXPECT_EQ(options.size, std::optional(w::LogicalSize{1200, 800}));
  EXPECT_EQ(options.min_size, std::optional(w::LogicalSize{600, 600}));
  ASSERT_TRUE(std::holds_alternative<w::content::App>(options.content));
  EXPECT_TRUE(std::get<w::content::App>(options.content).folder.string().ends_with("resources/ui"));
  ASSERT_EQ(wm.ipc.size(), 1u);
  EXPECT_EQ(wm.ipc_count(id, "StoreSnapshot"), 1u);
  EXPECT_NE(wm.ipc[0].second.find("\"font_size\":37"), std::string::npos);

  apply(cmd::TeleprompterFontSizeUpdate{41});
  settle();
  EXPECT_EQ(wm.ipc_count(id, "StorePatch"), 1u);
  EXPECT_NE(wm.ipc.back().second.find("41"), std::string::npos);
  store::History history;
  store::store_manager_publish_history(store, "p", history);
  settle();
  EXPECT_EQ(wm.ipc_count(id, "HistoryUpdate"), 1u);

  wm.take_requests();
  auto again = run(window_actor_create_main_window(handle));
  EXPECT_FALSE(again.has_value());
  EXPECT_TRUE(wm.take_requests().empty());
}

// A forwarder that fell behind the store gets one fresh snapshot and goes on; one that missed
// its window's close in a lag of the actor's events ends all the same.
TEST_F(WindowActorTest, AForwarderHealsALagAndEndsWithItsWindowEvenAfterALag) {
  const WindowId id = create_main();
  log::Capture capture;
  store::History history;
  for (size_t i = 0; i < store::kStoreUpdateCapacity + 3; ++i) store::store_manager_publish_history(store, "p", history);
  settle();
  EXPECT_TRUE(capture.contains(Level::Warn, "Window actor lagged store updates: 3, resending snapshot..."));
  EXPECT_EQ(wm.ipc_count(id, "StoreSnapshot"), 2u);
  EXPECT_EQ(wm.ipc_count(id, "HistoryUpdate"), store::kStoreUpdateCapacity);

  // The forwarder busy with a snapshot (the store held by a writer) while the window's close and
  // then more events than the actor's broadcast keeps go by: the close is lost in a lag.
  {
    auto writer = store->store->blocking_write();
    wm.emit(me::StaleSnapshot{id});
    settle();
    wm.emit(me::WindowClosed{id});
    for (int i = 0; i < 40; ++i) wm.emit(me::StaleSnapshot{99});
    settle();
    EXPECT_FALSE(capture.contains(Level::Debug, "Window closed: 1, exiting..."));
  }
  settle();
  EXPECT_TRUE(capture.contains(Level::Debug, "Window closed: 1, exiting..."));
  const size_t before = wm.ipc.size();
  apply(cmd::TeleprompterFontSizeUpdate{50});
  settle();
  EXPECT_EQ(wm.ipc.size(), before);
}

// A stale page gets a snapshot; a stale report of another window, or its close, changes
// nothing for this one.
TEST_F(WindowActorTest, StaleReportsAndClosesReachOnlyTheirWindow) {
  const WindowId id = create_main();
  wm.emit(me::StaleSnapshot{7});
  wm.emit(me::WindowClosed{7});
  settle();
  EXPECT_EQ(wm.ipc_count(id, "StoreSnapshot"), 1u);
  wm.emit(me::StaleSnapshot{id});
  settle();
  EXPECT_EQ(wm.ipc_count(id, "StoreSnapshot"), 2u);
}

// The recorder window through the recording workflow: created hidden while the Record tool is
// active, shown while a recording asks for it (the main window hidden meanwhile), hidden again,
// closed with the tool; reopened where the user last put it for that layout.
TEST_F(WindowActorTest, TheRecorderWindowFollowsTheWorkflow) {
  const WindowId main = create_main();
  wm.take_requests();
  const layout::ControlBar microphone{false, RecorderAccessory::Microphone};
  struct Step {
    const char* label;
    WindowActorRequest request;
    std::vector<std::string> requests;
    std::vector<std::string> commands;
  };
  std::vector<Step> steps;
  steps.push_back({"tool selected", request::SetRecordToolActive{true},
                   {"Create 2 recorder", "Size 2 1000x700", "Place 2 top-centre"},
                   {}});
  steps.push_back({"recording asks", request::OpenRecorder{microphone},
                   {"Size 2 250x82", "Place 2 anchored 1", "Show 2", "Hide 1"},
                   {"windows.recorder_window.update"}});
  steps.push_back({"recording done", request::CloseRecorder{},
                   {"Size 2 250x82", "Place 2 anchored 1", "Hide 2", "Show 1", "Activate 1"},
                   {"windows.recorder_window.update"}});
  steps.push_back({"tool deselected", request::SetRecordToolActive{false}, {"Close 2"},
                   {"windows.recorder_window.update"}});
  for (auto& step : steps) {
    SCOPED_TRACE(step.label);
    send(std::move(step.request));
    EXPECT_EQ(wm.take_requests(), step.requests);
    EXPECT_EQ(kinds_sent(), step.commands);
  }
  EXPECT_FALSE(wm.created.at(2).visible);
  EXPECT_FALSE(wm.created.at(2).maximizable);
  EXPECT_TRUE(wm.created.at(2).always_on_top);
  EXPECT_TRUE(wm.created.at(2).exclude_from_capture);
  EXPECT_EQ(wm.created.at(2).min_size, std::optional(w::LogicalSize{250, 50}));

  // Opened again, moved twice by the user and closed: the next one of the layout opens there.
  send(request::OpenRecorder{microphone});
  EXPECT_EQ(wm.created.at(3).size, std::optional(w::LogicalSize{250, 82}));
  EXPECT_EQ(placement_text(*wm.created.at(3).position), "anchored 1");
  wm.emit(me::WindowMoved{3, 10, 20});
  wm.emit(me::WindowMoved{3, 300, 40});
  send(request::CloseRecorder{});
  wm.emit(me::WindowClosed{3});
  settle();
  send(request::OpenRecorder{microphone});
  EXPECT_EQ(placement_text(*wm.created.at(4).position), "at 300,40 else anchored 1");
  (void)main;
}

TEST(RecorderLayouts, EachLayoutHasItsSizeAndPlacement) {
  struct Row {
    RecorderWindowLayout layout;
    uint8_t kind, variant;
    double width, height;
    std::string placement;
  };
  using layout::ControlBar;
  const Row rows[] = {
      {ControlBar{false, RecorderAccessory::Camera}, 0, 0, 250, 250, "anchored 1"},
      {ControlBar{false, RecorderAccessory::Microphone}, 0, 1, 250, 82, "anchored 1"},
      {ControlBar{false, RecorderAccessory::ControlsOnly}, 0, 2, 250, 48, "anchored 1"},
      {ControlBar{true, RecorderAccessory::Camera}, 1, 0, 250, 350, "anchored 1"},
      {ControlBar{true, RecorderAccessory::Microphone}, 1, 1, 250, 250, "anchored 1"},
      {ControlBar{true, RecorderAccessory::ControlsOnly}, 1, 2, 250, 250, "anchored 1"},
      {layout::Wide{}, 2, 0, 1000, 700, "top-centre"},
      {layout::Tall{}, 3, 0, 600, 800, "top-centre"},
  };
  for (const auto& row : rows) {
    const auto key = recorder_layout_key(row.layout);
    SCOPED_TRACE(std::to_string(row.kind) + "/" + std::to_string(row.variant));
    EXPECT_EQ(key, (RecorderLayoutKey{row.kind, row.variant}));
    const auto geometry = recorder_default_geometry(key);
    EXPECT_EQ(geometry.width, row.width);
    EXPECT_EQ(geometry.height, row.height);
    EXPECT_EQ(placement_text(geometry.placement), row.placement);
  }
  // Sizes for SetSize: cut to whole pixels within 0..2147483647.
  EXPECT_EQ(whole_pixels(82.9), 82);
  EXPECT_EQ(whole_pixels(std::nan("")), 0);
  EXPECT_EQ(whole_pixels(-5), 0);
  EXPECT_EQ(whole_pixels(1e12), 2147483647);
}

// What the window manager reports becomes commands or broadcast events; closing the main
// window's frame asks the application to exit and leaves the window open.
TEST_F(WindowActorTest, ManagerEventsBecomeCommandsAndEvents) {
  const WindowId main = create_main();
  send(request::SetRecordToolActive{true});
  auto teleprompter = run(open_teleprompter_window(handle));
  ASSERT_TRUE(teleprompter.has_value());
  settle();
  wm.take_requests();
  kinds_sent();
  auto events = handle.subscribe();
  struct Row {
    const char* label;
    w::WindowManagerEvent event;
    std::vector<std::string> commands;
    std::vector<std::string> requests;
  };
  std::vector<Row> rows;
  rows.push_back({"close of the main window", me::CloseWindowRequested{main}, {"request.exit"}, {}});
  rows.push_back({"close of the recorder", me::CloseWindowRequested{2}, {"request.recorder.close"}, {}});
  rows.push_back({"close of the teleprompter", me::CloseWindowRequested{*teleprompter},
                  {"windows.teleprompter_window.update"}, {"Close 3"}});
  rows.push_back({"a file", me::OpenFileRequested{"/p/Demo.otprojbundle"}, {"request.project.open"}, {}});
  rows.push_back({"a deep link", me::DeepLinkRequested{"ostrel://x"}, {"request.deep_link.open"}, {}});
  rows.push_back({"a critical error", me::CriticalError{"surface lost"}, {}, {}});
  rows.push_back({"a menu click", me::MenuClicked{"undo"}, {}, {}});
  log::Capture capture;
  for (auto& row : rows) {
    SCOPED_TRACE(row.label);
    wm.emit(std::move(row.event));
    settle();
    EXPECT_EQ(kinds_sent().size(), row.commands.size());
    EXPECT_EQ(wm.take_requests(), row.requests);
  }
  EXPECT_TRUE(capture.contains(Level::Error, "Critical window error: surface lost"));
  // The recorder's close asks to focus the main window afterwards.
  wm.emit(me::CloseWindowRequested{2});
  settle();
  ASSERT_EQ(sent.size(), 1u);
  const auto* close = sent[0].kind.get_if<cmd::RequestRecorderClose>();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->focus_window, std::optional(true));
  EXPECT_FALSE(sent[0].scope.has_value());
  // The menu click and the teleprompter's close reached the subscribers.
  std::vector<WindowActorEvent> seen;
  while (auto e = events.try_recv()) seen.push_back(*e);
  EXPECT_NE(std::find(seen.begin(), seen.end(), WindowActorEvent(event::MenuItemClicked{"undo"})), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), WindowActorEvent(event::WindowClosed{3})), seen.end());
  EXPECT_TRUE(reported.empty());
}

// Page commands carry the sending window's id; with the command queue full they wait (logged
// as busy) and are delivered once there is room.
TEST_F(WindowActorTest, PageCommandsAreStampedAndNeverDropped) {
  async::Channel<store::GenericCommand> tiny(1);
  auto actor = spawn_window_actor(WindowActorStart{io.get_executor(), wm.handle, tiny.sender, store,
                                                   MainUITarget::Bundled, [](const ActorError&) {}});
  ASSERT_TRUE(tiny.sender.try_send(runtime::command_of(cmd::RequestExit{})).has_value());
  log::Capture capture;
  store::GenericCommand page = runtime::command_of(cmd::TeleprompterFontSizeUpdate{12});
  page.source_window = 99;
  ASSERT_TRUE(wm.handle.page_commands().send(w::PageCommand{page, 5}).has_value());
  settle();
  // The line shows the whole command in its one-line form, already stamped with the window.
  EXPECT_EQ(capture.count(Level::Error,
                          "Failed to send command to the main actor, command channel is busy: GenericCommand { kind: "
                          "TeleprompterFontSizeUpdate { font_size: 12.0 }, scope: None, transaction: None, "
                          "interaction: None, source_window: Some(5) }"),
            1u);
  auto first = tiny.receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  settle();
  auto delivered = tiny.receiver.try_recv();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->source_window, std::optional<uint32_t>(5));
  // Without a window id the page's own stays.
  ASSERT_TRUE(wm.handle.page_commands().send(w::PageCommand{page, std::nullopt}).has_value());
  settle();
  auto kept = tiny.receiver.try_recv();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->source_window, std::optional<uint32_t>(99));
  actor.shutdown.request_stop();
  settle();
}

// A page command for a command queue that is closed is logged with the whole command and dropped.
TEST_F(WindowActorTest, PageCommandsForAClosedQueueAreLoggedWithTheCommand) {
  async::Channel<store::GenericCommand> closed(4);
  closed.receiver.close();
  auto actor = spawn_window_actor(WindowActorStart{io.get_executor(), wm.handle, closed.sender, store,
                                                   MainUITarget::Bundled, [](const ActorError&) {}});
  log::Capture capture;
  store::GenericCommand page = runtime::command_of(cmd::RequestTakeDelete{});
  page.scope = store::Scope(store::TakeScope{"p1", "s1", "t1"});
  page.transaction = 7;
  ASSERT_TRUE(wm.handle.page_commands().send(w::PageCommand{page, 2}).has_value());
  settle();
  EXPECT_EQ(capture.count(Level::Error,
                          "Failed to send command to the main actor, command channel is closed: GenericCommand { kind: "
                          "RequestTakeDelete { close_take_preview_dialog: None }, scope: Some(Take(TakeScope { project_id: \"p1\", scene_id: \"s1\", "
                          "take_id: \"t1\" })), transaction: Some(7), interaction: None, source_window: Some(2) }"),
            1u);
  actor.shutdown.request_stop();
  settle();
}

// Two invisibility locks keep the main window hidden until both are given up; it is then shown
// and activated.
TEST_F(WindowActorTest, InvisibilityLocksHideTheMainWindowUntilTheLastGoes) {
  create_main();
  wm.take_requests();
  auto first = run(acquire_main_window_invisibility_lock(handle));
  ASSERT_TRUE(first.has_value());
  auto second = run(acquire_main_window_invisibility_lock(handle));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(wm.take_requests(), (std::vector<std::string>{"Hide 1"}));
  std::optional<MainWindowInvisibilityLock> one(std::move(*first));
  std::optional<MainWindowInvisibilityLock> two(std::move(*second));
  one.reset();
  settle();
  EXPECT_TRUE(wm.take_requests().empty());
  two.reset();
  settle();
  EXPECT_EQ(wm.take_requests(), (std::vector<std::string>{"Show 1", "Activate 1"}));
  ASSERT_TRUE(run(window_actor_focus_main_window(handle)).has_value());
  EXPECT_EQ(wm.take_requests(), (std::vector<std::string>{"Activate 1"}));
}

// The loop ends on a stop request with its line, or when every handle is gone; either way the
// stop is signalled as done.
TEST_F(WindowActorTest, TheLoopEndsOnAStopOrWithItsLastHandle) {
  log::Capture capture;
  auto signal = handle.shutdown;
  signal.request_stop();
  settle();
  EXPECT_TRUE(signal.done.is_cancelled());
  EXPECT_TRUE(capture.contains(Level::Info, "Window actor shutdown requested, exiting actor loop."));

  auto other = spawn_window_actor(io.get_executor(), wm.handle, commands.sender, store, MainUITarget::Bundled);
  auto done = other.shutdown.done;
  other = WindowActorHandle{};
  settle();
  EXPECT_TRUE(done.is_cancelled());
  EXPECT_TRUE(capture.contains(Level::Error, "Window actor channel closed"));
}

// A stop request ends the loop before any request still queued, whether it came before the loop
// looked at its sources or while the loop was creating the main window (held until the manager
// answers): the creation under way is answered, a queued teleprompter goes unanswered and makes
// no window. The rows are repeated, so that a loop that let a draw decide between its sources would
// be caught serving a queued request.
TEST_F(WindowActorTest, AStopLeavesTheQueuedRequestsUnanswered) {
  struct Row {
    const char* label;
    bool while_creating;
  };
  for (const Row row : {Row{"before the loop looks", false}, Row{"while the loop creates a window", true}}) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      log::Capture capture;
      auto actor = spawn_window_actor(io.get_executor(), wm.handle, commands.sender, store, MainUITarget::Bundled);
      auto signal = actor.shutdown;
      settle();
      (void)wm.take_requests();
      async::Oneshot<WindowId> under_way;
      if (row.while_creating) {
        ASSERT_TRUE(actor.requests.try_send(WindowActorRequest{CreateMainWindow{std::move(under_way.sender)}}));
        // The loop takes it and waits for the manager, which answers only when pumped.
        async::run_ready(io);
      }
      async::Oneshot<WindowId> queued;
      ASSERT_TRUE(actor.requests.try_send(WindowActorRequest{request::OpenTeleprompter{std::move(queued.sender)}}));
      signal.request_stop();
      settle();
      EXPECT_TRUE(signal.done.is_cancelled());
      EXPECT_TRUE(capture.contains(Level::Info, "Window actor shutdown requested, exiting actor loop."));
      auto answer = queued.receiver.try_recv();
      EXPECT_FALSE(answer.has_value()) << "a queued request was served after the stop";
      const auto made = wm.take_requests();
      const auto creations = std::count_if(made.begin(), made.end(), [](const std::string& r) {
        return r.starts_with("Create ");
      });
      EXPECT_EQ(creations, row.while_creating ? 1 : 0);
      if (row.while_creating) {
        EXPECT_TRUE(under_way.receiver.try_recv().has_value());
      }
    }
  }
}

TEST(UiLocation, TheTargetsResolveToTheirPlaces) {
  using Exe = std::expected<std::filesystem::path, std::string>;
  struct Row {
    MainUITarget target;
    Exe exe;
    std::string debug;
  };
  const Row rows[] = {
      {MainUITarget::Dev, Exe(std::unexpected(std::string("unused"))), "Ok(Url(\"http://127.0.0.1:34256/\"))"},
      {MainUITarget::Bundled, Exe("/opt/ostrel/ostrel"), "Ok(Path(\"/opt/ostrel/resources/ui\"))"},
      {MainUITarget::Bundled, Exe("/ostrel"), "Ok(Path(\"/resources/ui\"))"},
      {MainUITarget::Bundled, Exe("/"), "Err(\"Failed to get parent directory\")"},
      {MainUITarget::Bundled, Exe(std::unexpected(std::string("no such file"))), "Err(\"no such file\")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ui_location_debug(resolve_ui_location(row.target, row.exe)), row.debug);
  }
  EXPECT_TRUE(ui_target_display(MainUITarget::Bundled).starts_with("Bundled (Ok(Path(\""));
  EXPECT_EQ(ui_target_page_origin(MainUITarget::Dev), "http://127.0.0.1:34256");
  // The development server is chosen by the word "dev" alone.
  EXPECT_EQ(parse_ui_target("dev"), (std::expected<MainUITarget, std::string>(MainUITarget::Dev)));
  for (const char* refused : {"Dev", "development", "", "dev "}) EXPECT_FALSE(parse_ui_target(refused).has_value());
}

}  // namespace
}  // namespace ostrel::app::actors::window
