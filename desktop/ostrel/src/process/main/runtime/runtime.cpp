/*
 * Starts the back end on a thread of its own, runs it until its cancellation token is cancelled
 * and takes it down in order. start_main_runtime makes the command queue and the token, then waits
 * until runtime_thread_main has an async runtime. That thread blocks on run_main_runtime, which
 * starts the actors one by one, sends the command line's requests as commands and waits for the
 * token. Handles live in Slots, so a failed step and a normal end both release them newest first.
 * The returned handle goes to wait_for_runtime_shutdown, which cancels the token and polls the
 * shared finished flag.
 */
#include "process/main/runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>

#include <asio/this_coro.hpp>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/heuristics/infer_languages.hpp"
#include "process/main/runtime/shutdown.hpp"
#include "process/main/runtime/startup_tasks.hpp"
#include "service/handle/process.hpp"

namespace ostrel::app::runtime {

namespace {

// Everything the runtime holds, released in the reverse order of its creation.
class Slots {
 public:
  // The callback may be empty; otherwise it gets the name of each item just after that item was
  // destroyed, which makes the release order observable.
  explicit Slots(std::function<void(std::string_view)> released) : released_(std::move(released)) {}
  // Covers the early returns of the start-up: whatever was held so far is released newest first,
  // as at a normal end. After an explicit release_all the list is empty and this does nothing.
  ~Slots() { release_all(); }
  // Deleting the copy operations also leaves the class without implicit moves, so references given
  // out by hold stay tied to this one object.
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes ownership of a value and returns a reference that stays valid until the value is
  // released. Each value sits in its own heap block, so growth of items_ moves only the pointer to
  // it and leaves earlier references intact. The parameter is taken by value: an lvalue argument
  // is copied, and the caller's object stays as it was.
  template <class T>
  T& hold(std::string name, T value) {
    auto holder = std::make_unique<Holder<T>>(std::move(value));
    // Taken before the holder is moved into the list: afterwards the local pointer is null and the
    // list knows the value only as a Base.
    T& ref = holder->value;
    items_.push_back(Item{std::move(name), std::move(holder)});
    return ref;
  }

  void release_all() {
    while (!items_.empty()) {
      // The item leaves the list before its value is destroyed, so the list holds only live values
      // while a destructor runs.
      Item item = std::move(items_.back());
      items_.pop_back();
      // Destroyed here and not at the end of the loop body, so that the value is already gone when
      // the callback hears its name.
      item.holder.reset();
      if (released_) released_(item.name);
    }
  }

 private:
  // Erases the type of a held value: the virtual destructor lets one list destroy values of
  // different types through the same pointer type.
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };
  struct Item {
    std::string name;
    std::unique_ptr<Base> holder;
  };
  std::function<void(std::string_view)> released_;
  // Oldest first, so the back is the next to go. A value may rely on those held before it, since
  // they outlive it, but not on later ones.
  std::vector<Item> items_;
};

// The listener's socket file is removed when the runtime lets the IPC manager go: this instance
// made it while it held the single-instance lock.
struct Listener {
  IpcManager manager;
  // Empty means that there is no file to remove: the address gave no socket name, or the listener
  // was moved from.
  std::string socket_path;
  Listener(IpcManager m, std::string path) : manager(std::move(m)), socket_path(std::move(path)) {}
  // Emptying the other path hands over the duty to remove the file. Slots::hold moves the listener
  // more than once on its way into the list, and without the exchange a moved-from listener could
  // remove the socket file of the live manager. A plain string move would not do, since it leaves
  // the source with unspecified content.
  Listener(Listener&& other) noexcept
      : manager(std::move(other.manager)), socket_path(std::exchange(other.socket_path, {})) {}
  ~Listener() {
    // The file goes before the manager, because members are destroyed after the destructor's body.
    // The result is not looked at: a file that is already gone needs nothing more.
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
  }
};

// The cause stays an entry of its own in causes and is not merged into the message.
ContextError from_ipc(const ipc::IpcError& e) {
  ContextError out = ContextError::of(e.message);
  if (e.cause) out.causes.push_back(*e.cause);
  return out;
}

// Registration of one resource handler; skipped while its actor is not built.
asio::awaitable<std::expected<void, ContextError>> register_handler(const window::ResourceManagerHandle& resources,
                                                                    const window::SharedResourceHandler& shared,
                                                                    std::string_view actor) {
  // A copy of the shared handler, so that registration can take it by move while the actor's
  // handle keeps its own. An empty handler counts as success and the start-up goes on.
  window::SharedResourceHandler handler = shared;
  if (!handler) {
    log::info(kRuntimeTarget, "{} actor is not built yet: registration of its resource handler skipped", actor);
    co_return std::expected<void, ContextError>{};
  }
  auto registered = co_await window::resource_manager_register_handler(resources, std::move(handler));
  if (!registered) co_return std::unexpected(ContextError::of(registered.error().message));
  co_return std::expected<void, ContextError>{};
}

// An exact, case-sensitive match: "edit" gives Edit, while "Edit" or an empty text gives nothing,
// which the caller logs as an unknown tool.
std::optional<store::ActiveProjectTool> tool_of(std::string_view text) {
  if (text == "script") return store::ActiveProjectTool::Script;
  if (text == "record") return store::ActiveProjectTool::Record;
  if (text == "edit") return store::ActiveProjectTool::Edit;
  return std::nullopt;
}

// Wraps the kind in a full command and sends it to the command queue. An error means only that the
// command could not be sent; what becomes of the command itself is not awaited here.
asio::awaitable<std::expected<void, ContextError>> send_startup_command(const CommandSender& sender,
                                                                        store::CommandKind kind,
                                                                        std::string_view message) {
  store::GenericCommand command = command_of(std::move(kind));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(ContextError::of(std::string(sent.error().text())).context(std::string(message)));
  co_return std::expected<void, ContextError>{};
}

// Until the window actor decides what closing a window means, closing the main window ends the
// application.
asio::awaitable<void> end_on_main_window_close(
    window::WindowHandle handle, async::BroadcastReceiver<window::WindowManagerEvent> events,
    async::OneshotReceiver<std::expected<window::WindowId, window::WindowError>> created,
    async::CancellationToken stop) {
  // The reply has two layers: it may never be sent, or it may carry a window error. In both cases
  // there is no window to watch and the task ends.
  auto id = co_await created.recv();
  if (!id || !*id) co_return;
  for (;;) {
    // The result's index follows the order of the arguments: 0 is the stop token, 1 an event or
    // the receiver's error.
    auto next = co_await async::select(stop, events);
    if (next.index() == 0) co_return;
    auto& event = std::get<1>(next);
    if (!event) {
      // A lagged receiver can still read later events, so the loop goes on; on another error the
      // task ends.
      if (event.error().is_lagged()) continue;
      co_return;
    }
    const auto* close = std::get_if<window::manager_event::CloseWindowRequested>(&*event);
    // Close requests of other windows are passed over; only the id received at creation counts.
    // The exit value is 0 here, against 1 when the runtime has failed.
    if (close && close->window_id == **id) {
      log::info(kRuntimeTarget, "The main window was closed");
      window::window_handle_send(handle, window::window_request_packet_new(window::request::Exit{0}));
      co_return;
    }
  }
}

}  // namespace

// Runs the whole life of the back end in four phases and returns only after an error or after the
// shutdown. An error leaves through co_return, and the destructor of Slots then releases what was
// already started. Since starts, timings and hooks are parameters, the same order can be run with
// other actors and another clock.
asio::awaitable<std::expected<void, ContextError>> run_main_runtime(RuntimeInputs inputs, ActorStarts starts,
                                                                    RuntimeTimings timings, RuntimeHooks hooks) {
  using R = std::expected<void, ContextError>;
  const auto executor = co_await asio::this_coro::executor;
  Slots slots(hooks.released);
  auto step = [&](int n, std::string_view name) {
    log::debug(kRuntimeTarget, "Start-up step {}: {}", n, name);
    if (hooks.step_started) hooks.step_started(n, name);
  };
  auto failed = [](const ContextError& e, std::string_view message) {
    return std::unexpected(e.context(std::string(message)));
  };

  // The inputs the runtime keeps to the end; the window manager handle and the command receiver
  // are moved on during the start-up.
  const bool single_instance = inputs.single_instance != nullptr;
  // These go in first and so are released last: the store, the command sender and the token
  // outlive the actors' handles. The single-instance lock also outlasts the IPC listener, whose
  // socket file is therefore removed while the lock is still held.
  auto& resources = slots.hold("resource manager handle", std::move(inputs.resource_manager));
  auto& store_manager = slots.hold("store manager", std::move(inputs.store_manager));
  auto& command_sender = slots.hold("command sender", std::move(inputs.command_sender));
  auto& cancellation = slots.hold("cancellation token", std::move(inputs.cancellation_token));
  auto& requests = slots.hold("start-up requests", std::move(inputs.requests));
  // The move empties the input's pointer, which is why single_instance was worked out before.
  slots.hold("single-instance lock", std::move(inputs.single_instance));
  // Optionals, because each of the two is moved on once and then emptied: the window manager
  // handle in step 3, the command receiver in step 41.
  std::optional<window::WindowHandle> window_manager(std::move(inputs.window_manager));
  std::optional<CommandReceiver> command_receiver(std::move(inputs.command_receiver));

  // ---- phase 1: shared objects and the IPC listener ----
  auto& framebuffers = slots.hold("framebuffer registry",
                                  framebuffers_new(store::store_view_new(store_manager), *window_manager, command_sender));
  // Step 3 moves the handle itself into the window actor. This copy serves the later users, such
  // as the dialog and clipboard actors and the opening of the main window without a window actor.
  auto& window_copy = slots.hold("window manager handle copy", *window_manager);
  auto& store_view = slots.hold("store view", store::store_view_new(store_manager));
  // Ends the start-up before a listener is made when the folder cannot be had; the path itself is
  // not used here.
  if (auto dir = folders::ipc_dir(); !dir) co_return std::unexpected(ContextError::of(dir.error().text()));
  // A socket file of an earlier run is replaced only while this process holds the lock, that is
  // while no other live instance can be listening on it.
  if (!single_instance) {
    co_return failed(ContextError::of("the single-instance lock is not held"), "unable to create IPC manager");
  }
  const ipc::IpcAddressKind address = inputs.ipc_address ? *inputs.ipc_address : ipc::main_ipc_address();
  // Arguments of a coroutine call are moved in from named copies: g++ 12 destroys the temporary
  // copies made inside a co_await expression twice.
  auto listener_executor = executor;
  auto listener_stop = inputs.runtime_stop;
  std::optional<ipc::IpcAddressKind> listener_address = address;
  auto manager = co_await ipc::ipc_manager_new(std::move(listener_executor), std::move(listener_stop),
                                               std::move(listener_address));
  if (!manager) co_return failed(from_ipc(manager.error()), "unable to create IPC manager");
  // Derived from the same address the listener was given. Without a name the held path is empty
  // and Listener removes nothing.
  auto socket_path = ipc::ipc_address_to_socket_name(address);
  // The reference goes to the manager inside the held Listener: actors get the manager alone,
  // while the slot keeps the socket path beside it.
  auto& ipc = slots.hold("IPC manager", Listener(std::move(*manager), socket_path ? *socket_path : std::string()))
                  .manager;
  auto& shared_pool = slots.hold("shared-pool consumer", SharedPoolConsumerRef(shared_pool::shared_pool_consumer_new()));

  // ---- phase 2: the actors, in their fixed order ----
  step(1, "sound effect actor");
  // The pattern of the steps is to start, leave on an error, and hold the handle so that later
  // steps can borrow it. Their order follows from the borrowing: the recording actor in step 11,
  // for example, takes this handle.
  auto sound_effect = starts.sound_effect(executor);
  if (!sound_effect) co_return failed(sound_effect.error(), "unable to initialize sound effect actor");
  auto& sound_effect_h = slots.hold("sound effect actor", std::move(*sound_effect));

  step(2, "shared pool actor");
  // Gives back only success or an error, so nothing joins the slots; the actor gets the runtime's
  // stop token instead.
  if (auto started = starts.shared_pool(executor, inputs.runtime_stop, shared_pool); !started)
    co_return failed(started.error(), "unable to initialize shared pool actor");

  step(3, "window actor");
  // The local name window does not get in the way of window:: further down, because a name before
  // :: is looked up only among namespaces and types.
  auto window = starts.window(executor, std::move(*window_manager), command_sender, store_manager, inputs.ui_target);
  // Until this the optional still holds the moved-from handle; from here on window_copy is the one
  // to use.
  window_manager.reset();
  if (!window) co_return failed(window.error(), "unable to initialize window actor");
  auto& window_h = slots.hold("window actor", std::move(*window));
  if (!window_h.available()) {
    // Without the window actor the pages' commands join the command queue straight away.
    auto page_commands = window_copy.page_commands().subscribe();
    auto forward_to = command_sender;
    auto forward_stop = inputs.runtime_stop;
    // The subscription is made before the task is spawned, so that page commands arriving before
    // its first run are not missed.
    spawn_until_stopped(executor, inputs.runtime_stop,
                        window::forward_page_commands(std::move(page_commands), std::move(forward_to),
                                                      std::move(forward_stop)));
  }

  step(4, "cache actor");
  auto cache = starts.cache(executor, store_view);
  if (!cache) co_return failed(cache.error(), "unable to initialize cache actor");
  auto& cache_h = slots.hold("cache actor", std::move(*cache));

  step(5, "source detect actor");
  auto source_detect = starts.source_detect(executor, cancellation, ipc, command_sender, store_manager);
  if (!source_detect) co_return failed(source_detect.error(), "unable to initialize source detect actor");
  auto& source_detect_h = slots.hold("source detect actor", std::move(*source_detect));

  step(6, "local capture actor");
  auto local_capture = starts.local_capture(executor, ipc, shared_pool, command_sender, store_manager);
  if (!local_capture) co_return failed(local_capture.error(), "unable to initialize local capture actor");
  auto& local_capture_h = slots.hold("local capture actor", std::move(*local_capture));

  step(7, "source preview actor");
  // Borrows the local capture and window handles. As the later slot, the preview is released
  // before both of them.
  auto source_preview = starts.source_preview(executor, local_capture_h, window_h, framebuffers);
  if (!source_preview) co_return failed(source_preview.error(), "unable to initialize source preview actor");
  auto& source_preview_h = slots.hold("source preview actor", std::move(*source_preview));

  step(8, "task actor");
  auto task = starts.task(executor, ipc, cache_h, command_sender);
  if (!task) co_return failed(task.error(), "unable to initialize task actor");
  auto& task_h = slots.hold("task actor", std::move(*task));

  step(9, "dialog actor");
  auto dialog = starts.dialog(store_view, window_copy);
  if (!dialog) co_return failed(dialog.error(), "unable to initialize dialog actor");
  auto& dialog_h = slots.hold("dialog actor", std::move(*dialog));

  step(10, "recovery actor");
  // Has to precede the recording and media actors, which both take its handle.
  auto recovery = starts.recovery(executor, store_manager, task_h, command_sender);
  if (!recovery) co_return failed(recovery.error(), "unable to initialize recovery actor");
  auto& recovery_h = slots.hold("recovery actor", std::move(*recovery));

  step(11, "recording actor");
  auto recording = starts.recording(executor, command_sender, local_capture_h, dialog_h, store_manager, recovery_h, sound_effect_h);
  if (!recording) co_return failed(recording.error(), "unable to initialize recording actor");
  auto& recording_h = slots.hold("recording actor", std::move(*recording));

  step(12, "settings actor");
  if (auto started = starts.settings(executor, store_manager, command_sender, task_h); !started)
    co_return failed(started.error(), "unable to initialize settings actor");

  step(13, "playback actor");
  auto playback = starts.playback(executor, framebuffers, ipc, shared_pool, store_manager, command_sender, task_h);
  if (!playback) co_return failed(playback.error(), "unable to initialize playback actor");
  auto& playback_h = slots.hold("playback actor", std::move(*playback));

  step(14, "player actor");
  auto player = starts.player(executor, framebuffers, ipc, shared_pool, command_sender, store_manager);
  if (!player) co_return failed(player.error(), "unable to initialize player actor");
  auto& player_h = slots.hold("player actor", std::move(*player));

  step(15, "project actor");
  // Comes after the player and playback actors, whose handles it takes. Its own handle is needed
  // again at the very end, to save unsaved projects.
  auto project = starts.project(executor, inputs.runtime_stop, command_sender, store_manager, store_view, task_h,
                                player_h, playback_h);
  if (!project) co_return failed(project.error(), "unable to initialize project actor");
  auto& project_h = slots.hold("project actor", std::move(*project));

  step(16, "permission actor");
  auto permission = starts.permission(executor, cancellation, task_h, command_sender, source_detect_h, store_manager);
  if (!permission) co_return failed(permission.error(), "unable to initialize permission actor");
  auto& permission_h = slots.hold("permission actor", std::move(*permission));

  step(17, "disk stats actor");
  auto disk_stats = starts.disk_stats(executor, cancellation, task_h, store_view, command_sender);
  if (!disk_stats) co_return failed(disk_stats.error(), "unable to initialize disk stats actor");
  // The returned reference is dropped, as no later step uses this handle; the slot alone keeps it
  // alive until the release.
  slots.hold("disk stats actor", std::move(*disk_stats));

  step(18, "activity actor");
  if (auto started = starts.activity(executor, store_manager, command_sender); !started)
    co_return failed(started.error(), "unable to initialize activity actor");

  step(19, "wizard actor");
  if (auto started = starts.wizard(executor, cancellation, store_manager, command_sender); !started)
    co_return failed(started.error(), "unable to initialize wizard actor");

  step(20, "export actor");
  // The trailing underscore is needed because export is a reserved word of C++.
  auto export_ = starts.export_(store_manager, task_h, command_sender);
  if (!export_) co_return failed(export_.error(), "unable to initialize export actor");
  auto& export_h = slots.hold("export actor", std::move(*export_));

  step(21, "media actor");
  auto media = starts.media(executor, store_manager, task_h, recovery_h, command_sender);
  if (!media) co_return failed(media.error(), "unable to initialize media actor");
  auto& media_h = slots.hold("media actor", std::move(*media));

  step(22, "media resource handler");
  // An actor without a handler is passed over, while a refused registration ends the whole
  // start-up. The error goes back without a further message here.
  if (auto r = co_await register_handler(resources, media_h.resource_handler, a::media::kActorName); !r)
    co_return std::unexpected(r.error());

  step(23, "asset resource handler");
  // This handle stays a plain local, like those of the fonts and log actors, so hooks.released
  // does not hear of it.
  auto asset = starts.asset();
  if (!asset) co_return std::unexpected(asset.error());
  if (auto r = co_await register_handler(resources, asset->resource_handler, a::asset::kActorName); !r)
    co_return std::unexpected(r.error());

  step(24, "source thumbnail actor");
  auto source_thumbnail = starts.source_thumbnail(task_h);
  if (!source_thumbnail) co_return failed(source_thumbnail.error(), "unable to initialize source thumbnail actor");
  auto& source_thumbnail_h = slots.hold("source thumbnail actor", std::move(*source_thumbnail));

  step(25, "source thumbnail resource handler");
  if (auto r = co_await register_handler(resources, source_thumbnail_h.resource_handler,
                                         a::source_thumbnail::kActorName);
      !r)
    co_return std::unexpected(r.error());

  step(26, "fonts actor");
  auto fonts = starts.fonts(task_h);
  if (!fonts) co_return failed(fonts.error(), "unable to initialize fonts actor");

  step(27, "fonts resource handler");
  if (auto r = co_await register_handler(resources, fonts->resource_handler, a::fonts::kActorName); !r)
    co_return std::unexpected(r.error());

  step(28, "log resource handler");
  auto log_actor = starts.log();
  if (!log_actor) co_return std::unexpected(log_actor.error());
  if (auto r = co_await register_handler(resources, log_actor->resource_handler, a::log::kActorName); !r)
    co_return std::unexpected(r.error());

  step(29, "menu actor");
  auto menu = starts.menu(executor, store_manager, window_h, command_sender);
  if (!menu) co_return failed(menu.error(), "unable to initialize menu actor");
  auto& menu_h = slots.hold("menu actor", std::move(*menu));

  step(30, "import actor");
  auto import_ = starts.import_(task_h, project_h, command_sender);
  if (!import_) co_return failed(import_.error(), "unable to initialize import actor");
  auto& import_h = slots.hold("import actor", std::move(*import_));

  step(31, "tour actor");
  if (auto started = starts.tour(executor, inputs.runtime_stop, store_manager, command_sender); !started)
    co_return failed(started.error(), "unable to initialize tour actor");

  step(32, "module actor");
  // Precedes the transcription and wallpaper actors, which take its handle, as does the preload
  // task at the end of the start-up.
  auto module = starts.module(executor);
  if (!module) co_return failed(module.error(), "unable to initialize module actor");
  auto& module_h = slots.hold("module actor", std::move(*module));

  step(33, "transcription actor");
  auto transcription = starts.transcription(executor, store_manager, module_h, task_h, command_sender);
  if (!transcription) co_return failed(transcription.error(), "unable to initialize transcription actor");
  auto& transcription_h = slots.hold("transcription actor", std::move(*transcription));

  step(34, "deep link actor");
  auto deep_link = starts.deep_link(executor, command_sender);
  if (!deep_link) co_return failed(deep_link.error(), "unable to initialize deep link actor");
  auto& deep_link_h = slots.hold("deep link actor", std::move(*deep_link));

  step(35, "external command actor");
  if (auto started = starts.external_command(executor, ipc, command_sender, window_h); !started)
    co_return failed(started.error(), "unable to initialize external command actor");

  step(36, "account actor");
  auto account = starts.account(executor, command_sender);
  if (!account) co_return failed(account.error(), "unable to initialize account actor");
  auto& account_h = slots.hold("account actor", std::move(*account));

  step(37, "audio output detect actor");
  auto audio_output = starts.audio_output_detect(executor, cancellation, ipc, command_sender);
  if (!audio_output) co_return failed(audio_output.error(), "unable to initialize audio output detect actor");
  auto& audio_output_h = slots.hold("audio output detect actor", std::move(*audio_output));

  step(38, "update actor");
  auto update = starts.update(executor, command_sender);
  if (!update) co_return failed(update.error(), "unable to initialize update actor");
  auto& update_h = slots.hold("update actor", std::move(*update));

  step(39, "wallpaper actor");
  auto wallpaper = starts.wallpaper(executor, module_h);
  if (!wallpaper) co_return failed(wallpaper.error(), "unable to initialize wallpaper actor");
  auto& wallpaper_h = slots.hold("wallpaper actor", std::move(*wallpaper));

  step(40, "clipboard actor");
  auto clipboard = starts.clipboard(window_copy, store_manager, command_sender);
  if (!clipboard) co_return failed(clipboard.error(), "unable to initialize clipboard actor");
  auto& clipboard_h = slots.hold("clipboard actor", std::move(*clipboard));

  step(41, "command actor");
  // Comes last because it collects the handles of the earlier steps together with the queue's
  // receiver. Commands sent before this point can only wait in the queue, since nothing reads it
  // until the receiver is handed over. The values are given by position, so a new one must be put
  // at the place where the context expects it.
  a::command::RuntimeContext context{store_manager,   store_view,     command_sender,   command_sender,
                                     std::move(*command_receiver),    sound_effect_h,   window_h,
                                     local_capture_h, source_preview_h, dialog_h,       recording_h,
                                     playback_h,      player_h,       project_h,        permission_h,
                                     export_h,        media_h,        menu_h,           import_h,
                                     module_h,        transcription_h, deep_link_h,     account_h,
                                     audio_output_h,  update_h,       wallpaper_h,      clipboard_h};
  context.executor = executor;
  command_receiver.reset();
  auto command = starts.command(std::move(context));
  if (!command) co_return failed(command.error(), "unable to initialize command actor");
  auto& command_h = slots.hold("command actor", std::move(*command));
  log::debug(kRuntimeTarget, "Every actor is started");

  // ---- phase 3: the requests of the command line ----
  if (window_h.available()) {
    // A window that cannot be created ends the start-up here. In the other branch the creation is
    // only requested, and a failure merely ends the watching task.
    auto created = co_await a::window::window_actor_create_main_window(window_h);
    if (!created) co_return failed(ContextError::of(created.error().message), "unable to create main window");
  } else {
    // Until the window actor exists the main window is opened straight away, without the state
    // it would give it.
    log::info(kRuntimeTarget, "The main window is opened without its state: {}",
              a::not_available(a::window::kActorName).message);
    async::Oneshot<std::expected<window::WindowId, window::WindowError>> created;
    // Subscribed before the window is requested, so that a close request cannot slip by between
    // the creation and the first run of the watching task.
    auto events = window_copy.manager_events().subscribe();
    window::window_handle_send(window_copy, window::window_request_packet_new(window::request::CreateWindow{
                                                window::main_window_options(inputs.ui_target), std::move(created.sender)}));
    auto handle = window_copy;
    auto stop = inputs.runtime_stop;
    spawn_until_stopped(executor, inputs.runtime_stop,
                        end_on_main_window_close(std::move(handle), std::move(events), std::move(created.receiver),
                                                 std::move(stop)));
  }
  if (requests.project_path) {
    store::CommandKind open(
        store::cmd::RequestProjectOpen{*requests.project_path, requests.template_, requests.create_if_not_exist});
    // Each send is awaited before the next, so the commands enter the queue in the order project,
    // deep link, tool. With a project path and the tool "edit", the project open request is thus
    // queued ahead of the tool selection.
    auto sent = co_await send_startup_command(command_sender, std::move(open),
                                              "unable to open project with specified path and template");
    if (!sent) co_return sent;
  }
  if (requests.deep_link) {
    store::CommandKind open(store::cmd::RequestDeepLinkOpen{*requests.deep_link});
    auto sent = co_await send_startup_command(command_sender, std::move(open), "unable to open deep link");
    if (!sent) co_return sent;
  }
  if (requests.tool) {
    log::debug(kRuntimeTarget, "Selecting active tool: {}", *requests.tool);
    if (auto tool = tool_of(*requests.tool)) {
      store::CommandKind select(store::cmd::RequestProjectActiveToolUpdate{*tool});
      auto sent = co_await send_startup_command(command_sender, std::move(select),
                                                "unable to select active tool with specified tool");
      if (!sent) co_return sent;
    } else {
      // A wrong tool name is only logged and the start-up goes on, whereas a command that cannot
      // be sent ends it.
      log::error(kRuntimeTarget, "Unknown tool: {}", *requests.tool);
    }
  }
  // The recorder flag asks for nothing yet: opening the recorder at start-up belongs here once it
  // exists.
  if (requests.preview_first_take) {
    // Spawned and not awaited, so the start-up goes on beside it.
    spawn_until_stopped(executor, inputs.runtime_stop,
                        open_first_take_preview_task(store::store_view_new(store_manager), command_sender,
                                                     timings.clock, timings.first_take_wait));
  }

  // ---- phase 4: start-up tasks, the wait for the end, the shutdown ----
  InferLanguages infer = timings.infer ? timings.infer : InferLanguages([] { return heuristics::infer_languages(); });
  spawn_until_stopped(executor, inputs.runtime_stop,
                      send_startup_settings_commands_task(store::store_view_new(store_manager), command_sender,
                                                          timings.clock, timings.settings_delay, timings.settings_wait,
                                                          std::move(infer)));
  spawn_until_stopped(executor, inputs.runtime_stop,
                      preload_whisper_tiny_task(module_h, timings.clock, timings.preload_delay));
  // Tells that the actors are started and the command line's requests are queued; the tasks
  // spawned above may still be running.
  if (hooks.started) hooks.started();

  // The coroutine rests here for the normal life of the application. It does not look at the token
  // itself before this, so a cancellation during the start-up is acted on here only once the
  // start-up is through.
  co_await cancellation.cancelled();
  // wait_for_runtime_shutdown sets this mark before it cancels. The token has other holders too,
  // so a cancellation from one of them must set it as well.
  service::mark_process_shutdown_begun();
  log::info(kRuntimeTarget, "Runtime termination requested, stopping the actors...");
  // Saving comes before stop_actors, while the window, command, local capture and player actors
  // have not yet been stopped by it.
  co_await save_unsaved_projects(executor, project_h, timings.clock, timings.shutdown_save_limit);
  // The detection actors were stopped by the termination request too, and end their children
  // in order (Exit, then the child's own end). Their ends come before the IPC manager goes with
  // the slots, since it closes the children's connections; and before the command actor stops,
  // so that the time in which the other actors find its queue closed stays as short as it was.
  co_await source_detect_h.shutdown.wait_stopped();
  co_await audio_output_h.shutdown.wait_stopped();
  // The four handles are moved out of their slots. The slots keep the moved-from values, so
  // release_all still destroys those and reports their names in the usual order.
  auto stopped = co_await stop_actors(executor, std::move(window_h), std::move(command_h), std::move(local_capture_h),
                                      std::move(player_h));
  // On this path the destructor of Slots does the releasing.
  if (!stopped) co_return stopped;
  // Released by hand while the other locals of the coroutine, such as the asset and fonts handles,
  // still exist.
  slots.release_all();
  co_return R{};
}

// ---- the runtime thread ---------------------------------------------------------------------------

namespace {

using InitSignal = async::OneshotSender<std::expected<void, ContextError>>;

// hardware_concurrency may return 0 when the number is not known, which counts as 2 here. The
// result is kept within 2 to 4: 1 core gives 2 workers, 3 give 3 and 16 give 4.
size_t worker_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hardware == 0 ? 2 : hardware, 2, 4);
}

// Owns the async runtime from its creation to its end. On each path init is sent once, because
// start_main_runtime blocks until it hears from it, and finished is set as the last act, because
// wait_for_runtime_shutdown polls it.
void runtime_thread_main(InitSignal init, RuntimeInputs inputs, std::shared_ptr<std::atomic<bool>> finished) {
  log::set_thread_name("main-runtime");
  // Its shutdown stops the tasks still running: actor loops that keep a sender of their own
  // queue, and handler tasks, end with the runtime instead of being left suspended.
  auto runtime = async::Runtime::create({.worker_threads = worker_count(),
                                         .max_blocking_threads = 512,
                                         .thread_name = "main-rt",
                                         .stop_tasks_on_shutdown = true});
  if (!runtime) {
    // start_main_runtime joins this thread after reading the error, so the thread has to return
    // soon after sending it.
    if (!init.send(std::unexpected(ContextError::of(runtime.error().message)))) {
      log::error(kRuntimeTarget, "unable to send error");
    }
    finished->store(true);
    return;
  }
  // Tells that the async runtime exists, not that the actors are started. Later failures can no
  // longer reach start_main_runtime and go to the event loop as an exit request. A failed send
  // means that nobody waits for the runtime, so it is not used.
  if (!init.send(std::expected<void, ContextError>{})) {
    log::error(kRuntimeTarget, "unable to send initialization signal");
    finished->store(true);
    return;
  }
  // The token belongs to the runtime made just above, which is why start_main_runtime had to leave
  // this field empty.
  inputs.runtime_stop = (*runtime)->shutdown_token();
  // Copied before inputs is moved into the coroutine; the failure path below still needs a handle
  // to reach the event loop.
  auto exit_on_failure = inputs.window_manager;
  std::expected<void, ContextError> outcome;
  try {
    // Blocks this thread until the coroutine has ended, either by a failure or by a complete
    // shutdown.
    outcome = (*runtime)->block_on(run_main_runtime(std::move(inputs)));
  } catch (const std::exception& e) {
    // Turned into an ordinary outcome, so that the exit request and the orderly end of the runtime
    // below still take place.
    outcome = std::unexpected(ContextError::of(e.what()));
  }
  if (!outcome) {
    // The back end is gone: the event loop is asked to end instead of leaving windows without it.
    log::error(kRuntimeTarget, "unable to initialize runtime: {}", outcome.error().text());
    window::window_handle_send(exit_on_failure, window::window_request_packet_new(window::request::Exit{1}));
  }
  (*runtime)->shutdown(std::chrono::milliseconds(2000));
  // The runtime is destroyed before the flag is set, so a waiter that sees finished and then joins
  // has only the thread's last steps to wait for.
  runtime->reset();
  finished->store(true);
}

}  // namespace

// Blocks the caller until the new thread has an async runtime or has failed to get one. The actors
// start after that, so a returned handle does not mean that they are running.
std::expected<MainRuntimeHandle, ContextError> start_main_runtime(
    window::WindowHandle window_manager, StoreManagerHandle store_manager, window::ResourceManagerHandle resources,
    MainUITarget ui_target, MainProcessArgs requests, std::shared_ptr<const named_lock::NamedLockGuard> single_instance) {
  async::Oneshot<std::expected<void, ContextError>> init;
  async::CancellationToken token;
  // The sender is copied into the inputs and later moved into the handle, so both feed the same
  // queue. The single receiver goes to the runtime.
  auto queue = async::Channel<store::GenericCommand>(kCommandQueueCapacity);
  // The pages' commands join the command queue without waiting; a full queue refuses them.
  RuntimeInputs inputs{std::move(window_manager),
                       std::move(store_manager),
                       std::move(resources),
                       ui_target,
                       queue.sender,
                       std::move(queue.receiver),
                       token,
                       std::move(requests),
                       std::move(single_instance),
                       {},
                       std::nullopt};
  // Shared ownership, because the thread may outlive the handle: after a detach it still writes to
  // this flag.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread(runtime_thread_main, std::move(init.sender), std::move(inputs), finished);
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start a thread; there is then nothing to join.
    return std::unexpected(ContextError::of(e.what()));
  }
  auto signal = init.receiver.blocking_recv();
  // The outer layer is empty when the sender was dropped without a word, the inner one carries the
  // thread's own error.
  if (!signal || !*signal) {
    // Needed before either return: destroying a std::thread that is still joinable calls
    // std::terminate.
    thread.join();
    if (!signal) return std::unexpected(ContextError::of("unable to receive initialization signal"));
    return std::unexpected(signal->error());
  }
  return MainRuntimeHandle{std::move(token), std::move(queue.sender), std::move(thread), std::move(finished)};
}

// Polls until finished says yes or the limit has passed, and returns whether the end was seen.
// Time and sleeping come from the clock passed in, so the loop never touches the real clock
// itself.
bool wait_for_thread_end(const std::function<bool()>& finished, const ShutdownWaitClock& clock) {
  const auto start = clock.now();
  for (;;) {
    // Measured before finished is asked, so an end that coincides with the limit still counts as
    // an end. With a limit of 1000 ms and a poll of 300 ms, for instance, the checks would fall at
    // about 0, 300, 600, 900 and 1200 ms, and only the last could return false.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    if (finished()) return true;
    if (elapsed >= kShutdownLimit) return false;
    log::info(kRuntimeTarget, "Waiting for runtime to shutdown...");
    clock.sleep(kShutdownPoll);
  }
}

// Uses the handle up: on return its thread is either joined or detached. False means that the
// limit passed and the thread may still be running.
bool wait_for_runtime_shutdown(MainRuntimeHandle handle, const ShutdownWaitClock& clock) {
  // From here on the service children's ends are the end's own: neither errors nor restarted.
  service::mark_process_shutdown_begun();
  // Wakes run_main_runtime from its wait, and with that the saving and the stopping of the actors
  // begin.
  handle.cancellation_token.cancel();
  // The flag is polled because a join has no time limit and could hold the caller for as long as
  // the thread hangs.
  const bool ended = wait_for_thread_end([&] { return handle.finished->load(); }, clock);
  if (ended) {
    // The flag is set at the very end of the thread's function, so this join is short.
    handle.thread.join();
  } else {
    // The thread must be let go before the handle is destroyed, or std::terminate would end the
    // process. It runs on by itself and keeps its own share of the flag.
    handle.thread.detach();
  }
  return ended;
}

}  // namespace ostrel::app::runtime
