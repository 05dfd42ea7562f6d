#pragma once
// The main role: the single-instance lock of the execution scope, then either the hand-over of a
// second instance's request to the running one, or the application itself (analytics, store
// manager, file and protocol registration, window manager, runtime thread, event loop, bounded
// shutdown).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/ipc/address.hpp"
#include "ostrel/ipc/error.hpp"
#include "process/main/args.hpp"

namespace ostrel::app {

inline constexpr std::string_view kMainTarget = "ostrel::process::main";

struct MainRoleOutcome {
  int status = 0;
  // The runtime thread had not ended when the role gave up waiting for it: the process must end
  // without running the destructors of static objects that the thread may still use.
  bool runtime_still_running = false;
  // What must stay alive until the process ends (then the single-instance lock).
  std::shared_ptr<const void> held_until_exit;
};

MainRoleOutcome run_main_process(const MainProcessArgs& args);

// ---- secondary instance ---------------------------------------------------------------------------

struct SecondaryOptions {
  // The longest wait for the queued messages to be written before the client is released.
  std::chrono::milliseconds flush_limit{3000};
};

// Hands the project path and the deep link to the running instance over its main socket.
// Returns the exit status: 0 after the hand-over or when there was nothing to hand over, 3 when
// the running instance could not be reached.
int run_secondary_instance(const MainProcessArgs& args, const SecondaryOptions& options = {});

}  // namespace ostrel::app
