/*
 * Runs the actor that keeps the main, recorder and teleprompter windows. One loop takes requests,
 * window manager events and page commands one at a time and changes the Actor state, which
 * therefore needs no lock. Window work is posted to the window manager, and its events later
 * correct the records. A window created here gets a detached forwarder task that passes store
 * changes to its page until its close is broadcast; the loop and these tasks share the list of
 * open windows. The functions on a handle just queue requests, and spawn_window_actor connects the
 * channels before it starts the loop.
 */
#include "process/main/runtime/actors/window/window_actor.hpp"

#include <asio/this_coro.hpp>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/debug_text.hpp"

namespace ostrel::app::actors::window {

namespace {

namespace w = ::ostrel::window;
namespace me = ::ostrel::window::manager_event;
namespace cmd = ::ostrel::store::cmd;
using Result = std::expected<void, ActorError>;
using Point = std::pair<double, double>;

ActorError failure(std::string message) { return ActorError{std::move(message)}; }

// Stands in as the actor's report function when the start options bring none. The message is the
// one field filled in.
void report_to_crash_service(const ActorError& error) {
  error_reporting::ReportedError reported;
  reported.message = error.message;
  error_reporting::report_error(reported);
}

// ---- the actor's state --------------------------------------------------------------------------

struct WindowRecord {
  WindowId id = 0;
  bool visible = false;
  double x = 0, y = 0, width = 0, height = 0;
};

// The layout is the key under which the window's position and size are remembered, so it has to be
// current before a move or resize event is handled.
struct RecorderRecord : WindowRecord {
  RecorderLayoutKey layout;
};

// Moved into the loop's coroutine, which is its sole owner. Handlers get it by reference and run
// to their end before the next message is taken, so a handler may wait in the middle without
// another one changing these fields.
struct Actor {
  asio::any_io_executor executor;
  w::WindowHandle wm;
  runtime::CommandSender commands;
  runtime::StoreManagerHandle store;
  MainUITarget ui_target = MainUITarget::Bundled;
  async::BroadcastSender<WindowActorEvent> events;
  // Held through a shared pointer because the forwarder tasks read it too and may outlive the
  // loop.
  std::shared_ptr<OpenWindows> open;
  std::function<void(const ActorError&)> report;
  // When empty, ui_location falls back to resolve_ui_location with ui_target.
  std::function<std::expected<UiLocation, std::string>()> resolve_location;

  // Each of these three records is filled once its window has been created and emptied by the
  // WindowClosed event, not by the request to close. Until that event comes the window still
  // counts as existing.
  std::optional<WindowRecord> main;
  std::optional<RecorderRecord> recorder;
  std::optional<WindowRecord> teleprompter;
  // The layout of the latest OpenRecorder. It is not cleared when the recorder closes, so a
  // recorder created later for the record tool alone takes it over.
  std::optional<RecorderLayoutKey> requested_layout;
  // Says that the recorder should be seen, whereas record_tool_active just keeps its window in
  // existence. With the tool active and no request, the window is there but hidden; with neither,
  // it is closed.
  bool recorder_requested = false;
  bool record_tool_active = false;
  // A count and not a flag, because several locks can be held at once: with two held, the first
  // release leaves 1 and the main window stays hidden.
  uint32_t invisibility_locks = 0;
  // Where the user last put the floating windows, for the next ones of the same kind.
  std::optional<Point> teleprompter_position;
  std::optional<Point> teleprompter_size;
  // Keyed by layout, so that a place remembered for one layout is not applied to another. The
  // entries outlive the recorder window.
  std::map<RecorderLayoutKey, Point> recorder_positions;
  std::map<RecorderLayoutKey, Point> recorder_sizes;
};

// Returns without an outcome. Whether the window really moved, hid or closed is learnt from a
// later manager event, so callers must not take the posted change as done.
void post(const Actor& a, w::WindowRequest request) {
  w::window_handle_send(a.wm, w::window_request_packet_new(std::move(request)));
}

// Looks up without inserting, which operator[] would do; an absent key gives nullopt, meaning that
// nothing is remembered for this layout yet.
std::optional<Point> find(const std::map<RecorderLayoutKey, Point>& map, RecorderLayoutKey key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The store learns the id and the visibility alone; position and size stay with the actor.
store::WindowState state_of(const WindowRecord& record) {
  return store::WindowState{int32_t(record.id), record.visible};
}

// Commands of the actor: their kind alone, put on the command queue with a waiting send.
asio::awaitable<Result> send_command(const Actor& a, store::CommandKind kind) {
  store::GenericCommand command = runtime::command_of(std::move(kind));
  // While the command queue is full this wait also holds up the actor's loop, since the handler
  // that called it has not finished.
  auto sent = co_await a.commands.send(std::move(command));
  if (!sent) co_return std::unexpected(failure("command channel closed"));
  co_return Result{};
}

// ---- windows and their forwarders ---------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> send_snapshot(const w::WindowHandle& wm, WindowId id,
                                                                const runtime::StoreManagerHandle& store) {
  // Takes the whole store through a view and sends it to one window's page. The parameters are
  // references, so the call has to be awaited while the caller's objects are alive, as the callers
  // here do.
  store::StoreView view = store::store_view_new(store);
  store::Store snapshot = co_await store::store_view_snapshot(std::move(view));
  w::MainEventPayload payload{w::main_event::StoreSnapshot{std::move(snapshot)}};
  co_return w::window_handle_send_ipc(wm, id, payload);
}

// Hands one window's page every store change, until the window closes or the store's broadcast
// ends.
asio::awaitable<void> window_store_forwarder(w::WindowHandle wm, WindowId id,
                                             async::BroadcastReceiver<store::StoreUpdate> updates,
                                             async::BroadcastReceiver<WindowActorEvent> events,
                                             runtime::StoreManagerHandle store, std::shared_ptr<OpenWindows> open) {
  // The parameters are taken by value because the task is detached and must own what it uses. Both
  // sources are watched together, so that a close is noticed even when the store is quiet.
  for (;;) {
    auto next = co_await async::select_random(updates, events);
    if (next.index() == 0) {
      auto& update = std::get<0>(next);
      if (!update) {
        // The patches that were missed cannot be fetched again, so the page gets a full snapshot
        // in their place and the loop goes on with the updates that follow.
        if (update.error().is_lagged()) {
          ::ostrel::log::warn(kTarget, "Window actor lagged store updates: {}, resending snapshot...", update.error().missed);
          auto sent = co_await send_snapshot(wm, id, store);
          if (!sent) ::ostrel::log::error(kTarget, "Failed to send store snapshot after lag to the main actor: {}", sent.error());
          continue;
        }
        ::ostrel::log::error(kTarget, "Failed to receive store update in window actor: {}", update.error().text());
        co_return;
      }
      // Patches and history changes are the two kinds passed on; an update of another kind is
      // dropped without a word.
      if (auto* patch = update->get_if<store::StoreUpdate::Patch>()) {
        w::MainEventPayload payload{w::main_event::StorePatch{std::move(patch->records)}};
        // A failed send is logged and the task carries on. The end of the task depends on the
        // close event or on a closed channel, not on the page being reachable.
        if (auto sent = w::window_handle_send_ipc(wm, id, payload); !sent) {
          ::ostrel::log::error(kTarget, "Failed to send store patch event to the main actor: {}", sent.error());
        }
      } else if (const auto* history = update->get_if<store::StoreUpdate::History>()) {
        w::MainEventPayload payload{
            w::main_event::HistoryUpdate{history->update.project_id, history->update.undo, history->update.redo}};
        if (auto sent = w::window_handle_send_ipc(wm, id, payload); !sent) {
          ::ostrel::log::error(kTarget, "Failed to send history update event to the main actor: {}", sent.error());
        }
      }
      continue;
    }
    auto& received = std::get<1>(next);
    if (!received) {
      // A close missed in a lag would leave this task forwarding to nobody for the rest of the
      // run: the actor's list of open windows decides.
      if (received.error().is_lagged()) {
        // Still listed as open means that the missed events did not include this window's close,
        // or that it was not yet broadcast. The close handler removes the id before it broadcasts,
        // so one of the two checks catches it.
        if (open->contains(id)) continue;
        ::ostrel::log::debug(kTarget, "Window closed: {}, exiting...", id);
        co_return;
      }
      // Every sender is gone: nobody can report this window's close any more.
      ::ostrel::log::debug(kTarget, "Window actor events closed: {}, exiting...", id);
      co_return;
    }
    // The broadcast reaches every forwarder, so the id must be compared: with windows 3 and 5
    // open, the close of 3 ends the task of 3 and leaves that of 5 running.
    if (const auto* closed = std::get_if<event::WindowClosed>(&*received); closed && closed->window_id == id) {
      ::ostrel::log::debug(kTarget, "Window closed: {}, exiting...", id);
      co_return;
    }
    // The snapshot is sent from this task and not from the actor, so it leaves from the same place
    // as the window's patches, and neither overtakes the other here.
    if (const auto* stale = std::get_if<event::StaleSnapshot>(&*received); stale && stale->window_id == id) {
      ::ostrel::log::warn(kTarget, "Received stale snapshot request for window {}, sending snapshot...", id);
      auto sent = co_await send_snapshot(wm, id, store);
      if (!sent) ::ostrel::log::error(kTarget, "Failed to send store snapshot after lag to the main actor: {}", sent.error());
    }
  }
}

// Creates the window, sends its page the first snapshot and starts its forwarder. The store is
// subscribed to before the snapshot is taken, so that no record published after it is missed.
asio::awaitable<std::expected<WindowId, ActorError>> window_actor_create_window(Actor& a, w::WindowOptions options) {
  async::Oneshot<std::expected<WindowId, w::WindowError>> reply;
  // The manager answers through the oneshot, and the actor's loop waits here until it does. Events
  // that arrive meanwhile stay in their channels.
  post(a, w::request::CreateWindow{std::move(options), std::move(reply.sender)});
  auto answer = co_await reply.receiver.recv();
  // Two failures are told apart: the outer one means that the request was dropped without an
  // answer, the inner one that the manager tried and reported an error.
  if (!answer) co_return std::unexpected(failure("Failed to receive window creation result: channel closed"));
  if (!*answer) co_return std::unexpected(failure("Failed to create window: " + answer->error().message));
  const WindowId id = **answer;
  auto updates = store::store_manager_subscribe(a.store);
  if (auto sent = co_await send_snapshot(a.wm, id, a.store); !sent) {
    co_return std::unexpected(failure("Failed to send store snapshot: " + sent.error()));
  }
  // Listed before the forwarder starts, because a forwarder that lags and does not find its id
  // ends at once.
  a.open->add(id);
  // No close can slip by before this subscription: the actor broadcasts closes from its own loop,
  // and that loop is waiting for this function to return.
  auto events = a.events.subscribe();
  async::spawn_detached(a.executor, window_store_forwarder(a.wm, id, std::move(updates), std::move(events), a.store,
                                                           a.open));
  co_return id;
}

// Resolved anew for each window that is created; nothing is cached. The error is given its context
// here, so callers pass it on unchanged.
asio::awaitable<std::expected<UiLocation, ActorError>> ui_location(const Actor& a) {
  auto location = a.resolve_location ? a.resolve_location() : resolve_ui_location(a.ui_target);
  if (!location) co_return std::unexpected(failure("Failed to resolve UI location: " + location.error()));
  co_return *location;
}

// ---- the main window's visibility and the recorder window -------------------------------------

void sync_main_window_visibility(const Actor& a) {
  if (!a.main) return;
  const bool hide = (a.recorder && a.recorder->visible) || a.invisibility_locks > 0;
  if (hide && a.main->visible) {
    // The record is not changed here; it waits for WindowVisibilityChanged. A second call before
    // that event posts the same request again.
    post(a, w::request::HideWindow{a.main->id});
  } else if (!hide && !a.main->visible) {
    // A window that comes back is also activated, so that it does not merely reappear behind
    // others.
    post(a, w::request::ShowWindow{a.main->id});
    post(a, w::request::ActivateWindow{a.main->id});
  }
}

// Passes what is remembered for this layout; either value may be absent, and recorder_geometry is
// given the gap as nullopt.
RecorderGeometry recorder_geometry_of(const Actor& a, RecorderLayoutKey key) {
  return recorder_geometry(key, find(a.recorder_positions, key), find(a.recorder_sizes, key));
}

// Brings the recorder window in line with the two wishes, recorder_requested and
// record_tool_active. The request handlers set their flag first and then call this, so the rules
// for creating, showing, hiding and closing are in one place.
asio::awaitable<Result> sync_recorder_window(Actor& a) {
  const bool wanted = a.recorder_requested || a.record_tool_active;
  // The order is the last requested layout, then the one the window has, then {2, 0}. The last
  // applies when the record tool becomes active before a recorder was ever opened.
  const RecorderLayoutKey layout = a.requested_layout ? *a.requested_layout
                                   : a.recorder       ? a.recorder->layout
                                                      : RecorderLayoutKey{2, 0};
  if (wanted && !a.recorder) {
    auto location = co_await ui_location(a);
    if (!location) co_return std::unexpected(std::move(location.error()));
    w::WindowOptions options = recorder_window_options(*location, recorder_geometry_of(a, layout));
    auto created = co_await window_actor_create_window(a, std::move(options));
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The record starts as not visible. That is why the code below posts ShowWindow for a new
    // window when the recorder was requested, and posts nothing when it was created for the tool
    // alone.
    RecorderRecord record;
    record.id = *created;
    record.layout = layout;
    a.recorder = record;
  } else if (a.recorder) {
    // Done even when the window is about to close. For a window that stays, the geometry below is
    // then worked out for the new layout.
    a.recorder->layout = layout;
  }
  if (wanted) {
    // From here on the record exists: either it was there before or the branch above has just
    // filled it. Size and position are posted on every call, so a layout change takes effect on an
    // open window as well.
    const auto geometry = recorder_geometry_of(a, a.recorder->layout);
    post(a, w::request::SetSize{whole_pixels(geometry.width), whole_pixels(geometry.height), a.recorder->id});
    post(a, w::request::SetPosition{geometry.placement, a.recorder->id});
    if (a.recorder_requested && !a.recorder->visible) {
      post(a, w::request::ShowWindow{a.recorder->id});
    } else if (!a.recorder_requested && a.recorder->visible) {
      // Reached when the recorder is closed while the record tool is active: requested false, tool
      // true. The window is hidden and can be shown again without being created anew.
      post(a, w::request::HideWindow{a.recorder->id});
    }
  } else if (a.recorder) {
    // Neither wish is left, so the window goes. The record stays until WindowClosed, which also
    // brings the main window back.
    post(a, w::request::CloseWindow{a.recorder->id});
  }
  co_return Result{};
}

// ---- requests -----------------------------------------------------------------------------------

asio::awaitable<Result> handle_request(Actor& a, WindowActorRequest request) {
  if (auto* create = std::get_if<CreateMainWindow>(&request)) {
    if (a.main) {
      ::ostrel::log::debug(kTarget, "Requested to create main window, but it is already created");
      co_return Result{};
    }
    auto location = co_await ui_location(a);
    if (!location) co_return std::unexpected(std::move(location.error()));
    w::WindowOptions options = main_window_options(*location);
    auto created = co_await window_actor_create_window(a, std::move(options));
    if (!created) co_return std::unexpected(std::move(created.error()));
    // Recorded as visible from the start, unlike the recorder, so the next visibility check does
    // not post a needless ShowWindow. It is stored before the reply, so the window is tracked even
    // when the caller no longer listens.
    a.main = WindowRecord{*created, true};
    if (!create->reply.send(*created)) {
      co_return std::unexpected(failure("Failed to send window ID to the main actor: " + std::to_string(*created)));
    }
    co_return Result{};
  }
  if (std::holds_alternative<request::FocusMainWindow>(request)) {
    if (!a.main) {
      ::ostrel::log::warn(kTarget, "Requested to activate main window, but it is not created yet");
    } else {
      post(a, w::request::ActivateWindow{a.main->id});
    }
    co_return Result{};
  }
  if (auto* open = std::get_if<request::OpenRecorder>(&request)) {
    a.recorder_requested = true;
    a.requested_layout = recorder_layout_key(open->layout);
    co_return co_await sync_recorder_window(a);
  }
  if (std::holds_alternative<request::CloseRecorder>(request)) {
    a.recorder_requested = false;
    co_return co_await sync_recorder_window(a);
  }
  if (auto* tool = std::get_if<request::SetRecordToolActive>(&request)) {
    a.record_tool_active = tool->active;
    co_return co_await sync_recorder_window(a);
  }
  if (auto* open = std::get_if<request::OpenTeleprompter>(&request)) {
    // There is at most one teleprompter, so a second request is answered with the id of the one
    // that exists.
    if (a.teleprompter) {
      ::ostrel::log::debug(kTarget, "Requested to create teleprompter window, but it is already created");
      if (!open->reply.send(a.teleprompter->id)) {
        co_return std::unexpected(
            failure("Failed to send window ID to the main actor: " + std::to_string(a.teleprompter->id)));
      }
      co_return Result{};
    }
    std::optional<double> transparency;
    {
      // What read() hands out lives just for this block, so the store is not held during the waits
      // for the location and the new window.
      auto store = co_await a.store->store->read();
      transparency = store->root.settings.teleprompter_transparency;
    }
    auto location = co_await ui_location(a);
    if (!location) co_return std::unexpected(std::move(location.error()));
    // Position and size are those of the last teleprompter, as they are kept when it closes. Both
    // are empty the first time.
    w::WindowOptions options =
        teleprompter_window_options(*location, a.teleprompter_position, a.teleprompter_size, transparency);
    auto created = co_await window_actor_create_window(a, std::move(options));
    if (!created) co_return std::unexpected(std::move(created.error()));
    a.teleprompter = WindowRecord{*created, true};
    if (!open->reply.send(*created)) {
      co_return std::unexpected(failure("Failed to send window ID to the main actor: " + std::to_string(*created)));
    }
    co_return Result{};
  }
  if (std::holds_alternative<request::CloseTeleprompter>(request)) {
    if (!a.teleprompter) {
      ::ostrel::log::warn(kTarget, "Requested to close teleprompter window, but it is not created yet");
    } else {
      // The record is left alone here; the WindowClosed event clears it and tells the store.
      post(a, w::request::CloseWindow{a.teleprompter->id});
    }
    co_return Result{};
  }
  if (auto* set = std::get_if<request::SetTeleprompterTransparency>(&request)) {
    if (!a.teleprompter) {
      ::ostrel::log::warn(kTarget, "Requested to set teleprompter transparency, but it is not created yet");
    } else {
      post(a, w::request::SetTransparency{set->transparency, a.teleprompter->id});
    }
    co_return Result{};
  }
  if (std::holds_alternative<request::Exit>(request)) {
    post(a, w::request::Exit{0});
    co_return Result{};
  }
  if (std::holds_alternative<request::OpenDevtools>(request)) {
    post(a, w::request::OpenDevTools{});
    co_return Result{};
  }
  if (std::holds_alternative<request::ResetGpu>(request)) {
    post(a, w::request::ResetGpu{});
    co_return Result{};
  }
  if (auto* stats = std::get_if<request::SendAudioStatsUpdate>(&request)) {
    // Sent straight to the page of one window and not posted to the manager, so a failure is known
    // at once and can be returned.
    w::MainEventPayload payload{w::main_event::AudioStatsUpdate{std::move(stats->source_id), stats->peak}};
    if (auto sent = w::window_handle_send_ipc(a.wm, stats->window, payload); !sent) {
      co_return std::unexpected(failure("Failed to send audio stats update: " + sent.error()));
    }
    co_return Result{};
  }
  if (auto* menu = std::get_if<request::UpdateAppMenu>(&request)) {
    post(a, w::request::UpdateAppMenu{std::move(menu->items)});
    co_return Result{};
  }
  if (auto* menu = std::get_if<request::ShowContextMenu>(&request)) {
    post(a, w::request::ShowContextMenu{std::move(menu->items), menu->window});
    co_return Result{};
  }
  if (auto* menu = std::get_if<request::ShowMenu>(&request)) {
    post(a, w::request::ShowMenu{menu->window});
    co_return Result{};
  }
  if (auto* hide = std::get_if<request::AcquireInvisibilityLock>(&request)) {
    // Counted before the check, which then sees at least 1 and hides the main window. The reply
    // follows the posting of HideWindow, not the moment at which the window is gone from the
    // screen.
    ++a.invisibility_locks;
    sync_main_window_visibility(a);
    if (!hide->reply.send(std::monostate{})) co_return std::unexpected(failure("Failed to send window ID to the main actor: ()"));
    co_return Result{};
  }
  if (std::holds_alternative<request::ReleaseInvisibilityLock>(request)) {
    // The count is unsigned: going below 0 would give 4294967295 and keep the main window hidden.
    // A release with no lock held is therefore ignored.
    if (a.invisibility_locks > 0) --a.invisibility_locks;
    sync_main_window_visibility(a);
    co_return Result{};
  }
  co_return Result{};
}

// ---- window-manager events ----------------------------------------------------------------------

bool matches(const std::optional<WindowRecord>& record, WindowId id) { return record && record->id == id; }
// A separate overload, since passing the recorder to the other one would first copy it into an
// optional of the base record.
bool matches(const std::optional<RecorderRecord>& record, WindowId id) { return record && record->id == id; }

// An empty state tells the store that there is no recorder window, so the record has to be reset
// before this is called for a close.
asio::awaitable<Result> update_recorder_state(const Actor& a) {
  std::optional<store::WindowState> state;
  if (a.recorder) state = state_of(*a.recorder);
  store::CommandKind kind(cmd::WindowsRecorderWindowUpdate{state});
  co_return co_await send_command(a, std::move(kind));
}

asio::awaitable<Result> update_teleprompter_state(const Actor& a) {
  std::optional<store::WindowState> state;
  if (a.teleprompter) state = state_of(*a.teleprompter);
  store::CommandKind kind(cmd::WindowsTeleprompterWindowUpdate{state});
  co_return co_await send_command(a, std::move(kind));
}

// The text of the channel's error is put right behind the sentence, so the sentence must bring its
// own colon and space.
Result broadcast(const Actor& a, WindowActorEvent event, std::string_view sentence) {
  auto sent = a.events.send(std::move(event));
  if (!sent) return std::unexpected(failure(std::string(sentence) + std::string(sent.error().text())));
  return Result{};
}

// Keeps the records in step with what the manager reports and turns the user's wishes into store
// commands. After a change of a record, the store is told first and the main window's visibility
// is checked next.
asio::awaitable<Result> handle_manager_event(Actor& a, w::WindowManagerEvent event) {
  if (auto* open = std::get_if<me::OpenFileRequested>(&event)) {
    store::CommandKind kind(cmd::RequestProjectOpen{open->path.string(), std::nullopt, false});
    co_return co_await send_command(a, std::move(kind));
  }
  if (auto* link = std::get_if<me::DeepLinkRequested>(&event)) {
    store::CommandKind kind(cmd::RequestDeepLinkOpen{std::move(link->url)});
    co_return co_await send_command(a, std::move(kind));
  }
  if (const auto* close = std::get_if<me::CloseWindowRequested>(&event)) {
    // The main window is not closed here. The close becomes an exit command, so the decision is
    // taken where commands are handled; the recorder's close is passed on in the same way.
    if (matches(a.main, close->window_id)) {
      store::CommandKind kind(cmd::RequestExit{});
      co_return co_await send_command(a, std::move(kind));
    }
    if (matches(a.recorder, close->window_id)) {
      store::CommandKind kind(cmd::RequestRecorderClose{true});
      co_return co_await send_command(a, std::move(kind));
    }
    // Any other window, the teleprompter among them, is closed directly.
    post(a, w::request::CloseWindow{close->window_id});
    co_return Result{};
  }
  if (const auto* critical = std::get_if<me::CriticalError>(&event)) {
    ::ostrel::log::error(kTarget, "Critical window error: {}", critical->error);
    // Reported right here, and success is returned, so the loop does not report the same error a
    // second time.
    error_reporting::ReportedError reported;
    reported.message = critical->error;
    error_reporting::report_error_with_message(reported, "Critical window error");
    co_return Result{};
  }
  if (auto* clicked = std::get_if<me::MenuClicked>(&event)) {
    co_return broadcast(a, event::MenuItemClicked{std::move(clicked->menu_id)},
                        "Failed to send menu item clicked event to the main actor: ");
  }
  if (const auto* moved = std::get_if<me::WindowMoved>(&event)) {
    const WindowId id = moved->window_id;
    const Point position{moved->x, moved->y};
    if (matches(a.main, id)) a.main->x = moved->x, a.main->y = moved->y;
    if (matches(a.recorder, id)) {
      a.recorder->x = moved->x, a.recorder->y = moved->y;
      if (auto sent = co_await update_recorder_state(a); !sent) co_return sent;
    } else if (matches(a.teleprompter, id)) {
      a.teleprompter->x = moved->x, a.teleprompter->y = moved->y;
      if (auto sent = co_await update_teleprompter_state(a); !sent) co_return sent;
    }
    sync_main_window_visibility(a);
    // Remembered under the layout the recorder has now. Example: a move to (40, 60) with layout
    // {2, 0} is stored under {2, 0} and used the next time that layout is placed.
    if (matches(a.recorder, id)) a.recorder_positions[a.recorder->layout] = position;
    else if (matches(a.teleprompter, id)) a.teleprompter_position = position;
    co_return Result{};
  }
  if (const auto* resized = std::get_if<me::WindowResized>(&event)) {
    const WindowId id = resized->window_id;
    const Point size{resized->width, resized->height};
    if (matches(a.main, id)) a.main->width = resized->width, a.main->height = resized->height;
    if (matches(a.recorder, id)) {
      a.recorder->width = resized->width, a.recorder->height = resized->height;
      if (auto sent = co_await update_recorder_state(a); !sent) co_return sent;
    } else if (matches(a.teleprompter, id)) {
      a.teleprompter->width = resized->width, a.teleprompter->height = resized->height;
      if (auto sent = co_await update_teleprompter_state(a); !sent) co_return sent;
    }
    sync_main_window_visibility(a);
    if (matches(a.recorder, id)) a.recorder_sizes[a.recorder->layout] = size;
    else if (matches(a.teleprompter, id)) a.teleprompter_size = size;
    co_return Result{};
  }
  // The one place where a record's visibility changes after creation. Showing the recorder runs in
  // a circle: ShowWindow is posted, this event marks the recorder visible, the check below posts
  // HideWindow for the main window, and a second event marks that one hidden.
  if (const auto* visibility = std::get_if<me::WindowVisibilityChanged>(&event)) {
    const WindowId id = visibility->window_id;
    if (matches(a.main, id)) a.main->visible = visibility->visible;
    if (matches(a.recorder, id)) {
      a.recorder->visible = visibility->visible;
      if (auto sent = co_await update_recorder_state(a); !sent) co_return sent;
    } else if (matches(a.teleprompter, id)) {
      a.teleprompter->visible = visibility->visible;
      if (auto sent = co_await update_teleprompter_state(a); !sent) co_return sent;
    }
    sync_main_window_visibility(a);
    co_return Result{};
  }
  if (const auto* closed = std::get_if<me::WindowClosed>(&event)) {
    const WindowId id = closed->window_id;
    // Cleared before the visibility check, which then leaves a closed main window alone. In the
    // same way, a cleared recorder no longer counts as a reason to hide the main window.
    if (matches(a.main, id)) a.main.reset();
    if (matches(a.recorder, id)) {
      a.recorder.reset();
      if (auto sent = co_await update_recorder_state(a); !sent) co_return sent;
    } else if (matches(a.teleprompter, id)) {
      a.teleprompter.reset();
      if (auto sent = co_await update_teleprompter_state(a); !sent) co_return sent;
    }
    // Must come before the broadcast: a forwarder that lags looks at this list, and would go on
    // for a closed window if it still found the id there.
    a.open->remove(id);
    sync_main_window_visibility(a);
    co_return broadcast(a, event::WindowClosed{id}, "Failed to send window closed event to the main actor: ");
  }
  if (const auto* stale = std::get_if<me::StaleSnapshot>(&event)) {
    co_return broadcast(a, event::StaleSnapshot{stale->window_id},
                        "Failed to send stale snapshot event to the window actor: ");
  }
  co_return Result{};
}

// ---- page commands ------------------------------------------------------------------------------

asio::awaitable<Result> forward_page_command(const Actor& a, w::PageCommand page) {
  store::GenericCommand command = std::move(page.command);
  // A page that is known by its window marks the command as its own; without a window id the
  // command keeps the source it came with.
  if (page.window_id) command.source_window = *page.window_id;
  // Tried without waiting first, so that a full queue shows up in the log. The failed attempt
  // hands the command back inside its error, which makes the second, waiting send possible.
  auto tried = a.commands.try_send(std::move(command));
  if (tried) co_return Result{};
  std::string text;
  // The text is made now because the command is moved out of the error below.
  store::append_debug_text(text, tried.error().value);
  if (tried.error().is_full()) {
    ::ostrel::log::error(kTarget, "Failed to send command to the main actor, command channel is busy: {}", text);
    store::GenericCommand waiting = std::move(tried.error().value);
    auto sent = co_await a.commands.send(std::move(waiting));
    if (!sent) co_return std::unexpected(failure("command channel closed"));
    co_return Result{};
  }
  ::ostrel::log::error(kTarget, "Failed to send command to the main actor, command channel is closed: {}", text);
  co_return std::unexpected(failure("command channel closed"));
}

// ---- the loop -----------------------------------------------------------------------------------

void failed(const Actor& a, std::string_view sentence, const ActorError& error) {
  ::ostrel::log::error(kTarget, "{}{}", sentence, error.message);
  if (a.report) a.report(error);
}

asio::awaitable<void> window_actor_loop(Actor a, async::Receiver<WindowActorRequest> requests,
                                        async::BroadcastReceiver<w::WindowManagerEvent> manager_events,
                                        async::BroadcastReceiver<w::PageCommand> page_commands,
                                        async::CancellationToken shutdown_request,
                                        async::CancellationToken shutdown_done) {
  // A failed handler is reported and the loop goes on. Of the channels, a lag skips to the next
  // message, while a closed one ends the loop, since nothing more can come from it.
  for (;;) {
    auto next = co_await async::select_random(requests, manager_events, page_commands, shutdown_request);
    // A shutdown request ends the loop whichever source the draw looked at first: what is still
    // queued is let go unhandled (a request's caller hears that it went unanswered), the same
    // whether the request came while the loop waited or while it handled something.
    if (shutdown_request.is_cancelled()) {
      ::ostrel::log::info(kTarget, "Window actor shutdown requested, exiting actor loop.");
      break;
    }
    if (next.index() == 0) {
      // The request is moved into the handler. When the handler returns without answering, the
      // reply sender is destroyed with it and the waiting caller gets an error, not an endless
      // wait.
      auto& request = std::get<0>(next);
      if (!request) {
        ::ostrel::log::error(kTarget, "Window actor channel closed");
        break;
      }
      if (auto handled = co_await handle_request(a, std::move(*request)); !handled) {
        failed(a, "Failed to handle window actor request: ", handled.error());
      }
    } else if (next.index() == 1) {
      auto& event = std::get<1>(next);
      if (!event) {
        if (event.error().is_lagged()) {
          ::ostrel::log::warn(kTarget, "Window manager event channel lagged");
          continue;
        }
        ::ostrel::log::error(kTarget, "Window manager event channel closed");
        break;
      }
      if (auto handled = co_await handle_manager_event(a, std::move(*event)); !handled) {
        failed(a, "Failed to handle window manager event: ", handled.error());
      }
    } else if (next.index() == 2) {
      auto& page = std::get<2>(next);
      if (!page) {
        if (page.error().is_lagged()) {
          ::ostrel::log::warn(kTarget, "IPC event channel lagged");
          continue;
        }
        ::ostrel::log::error(kTarget, "IPC event channel closed");
        break;
      }
      if (auto forwarded = co_await forward_page_command(a, std::move(*page)); !forwarded) {
        failed(a, "Failed to handle IPC event: ", forwarded.error());
      }
    }
  }
  // Reached from each break, also when a channel closed without a shutdown request, so whoever
  // waits for the end of the loop is released in those cases too.
  shutdown_done.cancel();
}

// Success means that the request is in the queue, not that it was carried out. Errors from
// handling it go to the actor's report and do not come back to the caller.
asio::awaitable<Result> queue(const WindowActorHandle& handle, WindowActorRequest request) {
  co_return co_await handle.requests.send(std::move(request));
}

// Takes the handle by value: it runs detached, after the lock that started it has been destroyed.
asio::awaitable<void> release_invisibility(WindowActorHandle window) {
  WindowActorRequest release{request::ReleaseInvisibilityLock{}};
  auto sent = co_await window.requests.send(std::move(release));
  if (!sent) ::ostrel::log::error(kTarget, "Failed to release main window invisibility lock: {}", sent.error().message);
}

}  // namespace

// ---- the list of open windows -------------------------------------------------------------------

void OpenWindows::add(WindowId id) {
  // The loop adds and removes while forwarders ask, possibly from other threads, hence the mutex
  // in all three methods. Removing an id that is not listed does nothing, so closes of windows not
  // created here are harmless.
  std::lock_guard lock(mutex_);
  ids_.insert(id);
}
void OpenWindows::remove(WindowId id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}
bool OpenWindows::contains(WindowId id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

// ---- the handle ---------------------------------------------------------------------------------

async::BroadcastReceiver<WindowActorEvent> WindowActorHandle::subscribe() const {
  // A handle without an actor still gives a receiver. Its sender is destroyed on return, so no
  // event can ever arrive on it.
  if (events) return events->subscribe();
  async::Broadcast<WindowActorEvent> none(1);
  return std::move(none.receiver);
}

// Returns once the window exists and its first snapshot has been sent. The handle is a reference
// and an asio awaitable starts when it is awaited, so the handle must stay alive until then.
asio::awaitable<std::expected<WindowId, ActorError>> window_actor_create_main_window(const WindowActorHandle& handle) {
  async::Oneshot<WindowId> reply;
  WindowActorRequest request{CreateMainWindow{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto id = co_await reply.receiver.recv();
  if (!id) co_return std::unexpected(ActorError{"Window actor released the request without answering"});
  co_return *id;
}

asio::awaitable<std::expected<WindowId, ActorError>> open_teleprompter_window(const WindowActorHandle& handle) {
  async::Oneshot<WindowId> reply;
  WindowActorRequest request{request::OpenTeleprompter{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto id = co_await reply.receiver.recv();
  // Also the result when the actor failed to create the window: the cause goes to the log and the
  // report, and the caller sees just that no answer came.
  if (!id) co_return std::unexpected(ActorError{"Window actor released the request without answering"});
  co_return *id;
}

asio::awaitable<std::expected<void, ActorError>> window_actor_focus_main_window(const WindowActorHandle& handle) {
  WindowActorRequest request{request::FocusMainWindow{}};
  co_return co_await queue(handle, std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> send_audio_stats_update(const WindowActorHandle& handle,
                                                                        WindowId window, std::string source_id,
                                                                        float peak) {
  WindowActorRequest request{request::SendAudioStatsUpdate{window, peak, std::move(source_id)}};
  co_return co_await queue(handle, std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> update_app_menu(const WindowActorHandle& handle,
                                                                std::vector<w::WindowMenuItem> items) {
  WindowActorRequest request{request::UpdateAppMenu{std::move(items)}};
  co_return co_await queue(handle, std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> show_context_menu(const WindowActorHandle& handle, WindowId window,
                                                                  std::vector<w::WindowMenuItem> items) {
  WindowActorRequest request{request::ShowContextMenu{window, std::move(items)}};
  co_return co_await queue(handle, std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> show_menu(const WindowActorHandle& handle, WindowId window) {
  WindowActorRequest request{request::ShowMenu{window}};
  co_return co_await queue(handle, std::move(request));
}

MainWindowInvisibilityLock::~MainWindowInvisibilityLock() {
  // An empty window_ means that there is nothing to give back. Otherwise the release has to go
  // through a detached task, as a destructor cannot wait for room in the queue; the main window
  // therefore returns somewhat later.
  if (!window_) return;
  async::spawn_detached(executor_, release_invisibility(std::move(*window_)));
}

asio::awaitable<std::expected<MainWindowInvisibilityLock, ActorError>> acquire_main_window_invisibility_lock(
    const WindowActorHandle& handle) {
  async::Oneshot<std::monostate> reply;
  WindowActorRequest request{request::AcquireInvisibilityLock{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto held = co_await reply.receiver.recv();
  if (!held) co_return std::unexpected(ActorError{"Window actor released the request without answering"});
  // The caller's own executor is kept for the release at destruction, so it must still be running
  // when the lock goes away.
  const auto executor = co_await asio::this_coro::executor;
  co_return MainWindowInvisibilityLock(handle, executor);
}

// ---- the start ----------------------------------------------------------------------------------

WindowActorHandle spawn_window_actor(WindowActorStart start) {
  // Bounded, so a sender waits when the actor falls behind.
  auto channel = async::Channel<WindowActorRequest>(kRequestCapacity);
  async::Broadcast<WindowActorEvent> events(kEventCapacity);
  {
    // The receiver made with the channel is not kept: subscribers get their own.
    auto dropped = std::move(events.receiver);
  }
  if (start.ui_target == MainUITarget::Dev) {
    ::ostrel::log::warn(kTarget,
              "The pages are loaded from the development server at {}: any program listening there on this machine "
              "controls the application",
              ui_location_debug(resolve_ui_location(MainUITarget::Dev)));
  }
  WindowActorHandle handle;
  // Both senders feed the same queue, so requests sent through either are taken by the same loop.
  handle.requests = RequestSender<WindowActorRequest>(kActorName, channel.sender);
  handle.shared = RequestSender<WindowActorRequest>(kActorName, channel.sender);
  handle.events = events.sender;
  handle.shutdown = ShutdownSignal{};
  // Subscribed before the loop starts, so events from this moment on wait in the receivers. It
  // also has to stand above the Actor below, into which the window manager handle is moved.
  auto manager_events = start.window_manager.manager_events().subscribe();
  auto page_commands = start.window_manager.page_commands().subscribe();
  // The executor is copied and not moved, because the spawn below uses it again.
  Actor actor{start.executor,
              std::move(start.window_manager),
              std::move(start.command_sender),
              std::move(start.store_manager),
              start.ui_target,
              events.sender,
              std::make_shared<OpenWindows>(),
              start.report ? std::move(start.report) : std::function<void(const ActorError&)>(report_to_crash_service),
              std::move(start.resolve_location)};
  // The loop gets the same two tokens that the handle carries: a cancelled request token asks it
  // to stop, and the done token tells that it has.
  async::spawn_detached(start.executor,
                        window_actor_loop(std::move(actor), std::move(channel.receiver), std::move(manager_events),
                                          std::move(page_commands), handle.shutdown.request, handle.shutdown.done));
  return handle;
}

WindowActorHandle spawn_window_actor(asio::any_io_executor executor, w::WindowHandle window_manager,
                                     runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager,
                                     MainUITarget ui_target) {
  // The two empty functions select the defaults: errors go to the crash service and the page
  // location comes from resolve_ui_location.
  return spawn_window_actor(WindowActorStart{std::move(executor), std::move(window_manager), std::move(command_sender),
                                             std::move(store_manager), ui_target, {}, {}});
}

}  // namespace ostrel::app::actors::window
