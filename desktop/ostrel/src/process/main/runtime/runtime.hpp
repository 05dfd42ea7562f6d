#pragma once
// The runtime of the main process. The main thread keeps the event loop; everything
// asynchronous, every actor included, runs on the runtime of the thread "main-runtime":
//   phase 1: framebuffer registry, store view, IPC listener, shared-pool consumer;
//   phase 2: every actor in one fixed order, then the command actor (startup.hpp);
//   phase 3: the requests of the command line (main window, project or deep link, tool);
//   phase 4: the start-up tasks, the wait for the end, the stop of four actors and the release
//            of everything in reverse order (shutdown.hpp).
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/named_lock/named_lock.hpp"
#include "process/main/args.hpp"
#include "process/main/runtime/startup.hpp"
#include "process/main/runtime/startup_tasks.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::runtime {

inline constexpr std::string_view kRuntimeTarget = "ostrel::process::main::runtime";

// The waits of the start-up tasks; tests shorten them or run them on a virtual clock.
struct RuntimeTimings {
  async::Clock clock;
  async::Duration first_take_wait = std::chrono::seconds(3);
  async::Duration settings_delay = std::chrono::seconds(5);
  async::Duration settings_wait = std::chrono::seconds(10);
  async::Duration preload_delay = std::chrono::seconds(5);
  // How long the end of the run waits for the projects with unsaved changes to be saved (the
  // main thread waits 5 s for the whole runtime to end).
  async::Duration shutdown_save_limit = std::chrono::seconds(3);
  // The guess of the transcription languages; the time zone's by default.
  InferLanguages infer;
};

// Observers of the start-up (tests): each step of the actor table as it begins, and each object
// of the runtime's state as it is released.
struct RuntimeHooks {
  std::function<void(int step, std::string_view name)> step_started;
  std::function<void(std::string_view name)> released;
  // The start-up is over and the runtime waits for the end of the run.
  std::function<void()> started;
};

struct RuntimeInputs {
  window::WindowHandle window_manager;
  StoreManagerHandle store_manager;
  window::ResourceManagerHandle resource_manager;
  MainUITarget ui_target = MainUITarget::Bundled;
  CommandSender command_sender;
  CommandReceiver command_receiver;
  async::CancellationToken cancellation_token;
  MainProcessArgs requests;
  // The held single-instance lock: the listener replaces a socket file left by an earlier run
  // only while no other live instance can hold the lock. Without it the start-up fails.
  std::shared_ptr<const named_lock::NamedLockGuard> single_instance;
  // Cancelled when the runtime itself shuts down: ends the listener's accept loop and the
  // background tasks.
  async::CancellationToken runtime_stop;
  // The listener's address; the main endpoint of the execution scope when absent.
  std::optional<ipc::IpcAddressKind> ipc_address;
};

// Phases 1 to 4 (the phases are documented at the top). Success after a normal shutdown, or
// the first error that ended the start-up or the shutdown.
asio::awaitable<std::expected<void, ContextError>> run_main_runtime(RuntimeInputs inputs, ActorStarts starts = {},
                                                                    RuntimeTimings timings = {},
                                                                    RuntimeHooks hooks = {});

// ---- the runtime thread ---------------------------------------------------------------------------

struct MainRuntimeHandle {
  async::CancellationToken cancellation_token;
  CommandSender command_sender;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Starts "main-runtime" and returns once its runtime is up. Errors: the thread's creation, the
// runtime's build, "unable to receive initialization signal".
std::expected<MainRuntimeHandle, ContextError> start_main_runtime(
    window::WindowHandle window_manager, StoreManagerHandle store_manager, window::ResourceManagerHandle resources,
    MainUITarget ui_target, MainProcessArgs requests, std::shared_ptr<const named_lock::NamedLockGuard> single_instance);

// The clock of the shutdown wait (the machine's by default).
struct ShutdownWaitClock {
  std::function<async::TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(async::Duration)> sleep = [](async::Duration d) { std::this_thread::sleep_for(d); };
};

inline constexpr std::chrono::milliseconds kShutdownPoll{100};
inline constexpr std::chrono::milliseconds kShutdownLimit{5000};

// Polls `finished` before each log line and each sleep: "Waiting for runtime to shutdown..." and a
// 100 ms sleep until it holds or 5000 ms have passed. Returns whether it held.
bool wait_for_thread_end(const std::function<bool()>& finished, const ShutdownWaitClock& clock = {});

// Cancels the runtime's token and waits for the thread as above; joins it when it ended, lets it
// run on otherwise. Returns whether it ended.
bool wait_for_runtime_shutdown(MainRuntimeHandle handle, const ShutdownWaitClock& clock = {});

}  // namespace ostrel::app::runtime
