#pragma once
// The wizard actor: decides once, at start-up, whether the first-run wizard must be shown. It
// waits (at most 5 s) until the store holds the loaded permission statuses and activity record,
// and opens the wizard ("app.wizard_dialog.open") when get started was never clicked or a
// permission is denied without its skip. Then it ends; nobody addresses it. When the stop (the
// runtime's termination request) has come first, a wait that times out or a command queue found
// closed is part of the main process's end: a debug line, not an error.

#include <asio/any_io_executor.hpp>

#include <chrono>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::wizard {

inline constexpr std::string_view kActorName = "Wizard";
inline constexpr std::string_view kWizardTarget = "ostrel::process::main::runtime::actors::wizard";
inline constexpr std::chrono::seconds kStoreWait{5};

// Whether a wizard step is missing for these permissions and this activity record.
bool wizard_needed(const store::Permissions& permissions, const store::Activity& activity);

struct WizardActorOptions {
  async::Clock clock;
  async::CancellationToken stop;
};

void spawn_wizard_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                        runtime::CommandSender command_sender, WizardActorOptions options = {});

}  // namespace ostrel::app::actors::wizard
