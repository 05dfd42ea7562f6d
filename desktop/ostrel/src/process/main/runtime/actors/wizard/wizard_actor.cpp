/*
 * Runs a one-shot start-up task that decides from the store's permissions and activity record
 * whether to open the wizard dialog. The detached coroutine polls a condition until both records
 * are loaded, works on copies of them, and passes them to a pure decision function. Only a
 * positive decision sends a command. A failed wait and a failed send end in the same logging
 * helper, which picks the level by whether the stop was requested.
 */
#include "process/main/runtime/actors/wizard/wizard_actor.hpp"

#include <array>
#include <utility>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::wizard {

namespace {

struct Loaded {
  store::Permissions permissions;
  store::Activity activity;
};

asio::awaitable<void> wizard_actor_task(runtime::StoreManagerHandle store_manager, runtime::CommandSender commands,
                                        WizardActorOptions options) {
  // Captures by reference, which holds because the parameters live in this coroutine's frame while
  // it awaits the wait below.
  auto condition = [&]() -> asio::awaitable<Condition<Loaded>> {
    auto store = co_await store_manager->store->read();
    const auto& app = store->root.app;
    // Both records must be loaded, since the decision weighs each permission against its skip
    // flag.
    if (!app.permissions.loaded || !app.activity.loaded) co_return NotReady{};
    co_return Condition<Loaded>::ready(Loaded{app.permissions, app.activity});
  };
  // After the stop, the actors that load the store and the command actor go with the main
  // process's end: a failure then is that end's, not the wizard's.
  auto failed = [&options](std::string_view text) {
    if (options.stop.is_cancelled()) {
      log::debug(kWizardTarget, "The wizard decision ended with the shutdown: {}", text);
    } else {
      log::error(kWizardTarget, "Failed to initialize wizard actor: {}", text);
    }
  };
  auto loaded = co_await wait_for_condition(options.clock, kStoreWait, std::move(condition));
  if (!loaded) {
    failed(loaded.error().text());
    co_return;
  }
  if (!wizard_needed(loaded->permissions, loaded->activity)) co_return;
  log::info(kWizardTarget, "Detected missing wizard step, opening wizard dialog");
  store::GenericCommand open = runtime::command_of(store::cmd::AppWizardDialogOpen{store::WizardDialog{}});
  auto sent = co_await commands.send(std::move(open));
  if (!sent) failed(sent.error().text());
}

}  // namespace

bool wizard_needed(const store::Permissions& p, const store::Activity& a) {
  // This outranks the permissions: even with all of them granted the wizard is needed.
  if (!a.has_clicked_get_started) return true;
  const std::array<std::pair<store::PermissionStatus, bool>, 5> pairs = {{
      {p.has_camera_permission, a.has_skipped_camera_permissions},
      {p.has_microphone_permission, a.has_skipped_microphone_permissions},
      {p.has_accessibility_permission, a.has_skipped_accessibility_permissions},
      {p.has_screen_capture_permission, a.has_skipped_screen_recording_permissions},
      {p.has_system_sound_permission, a.has_skipped_system_sound_permissions},
  }};
  // Only Denied counts, so any other status passes. A denied camera with its skip set is passed
  // over, but a denied microphone without one returns true.
  for (const auto& [status, skipped] : pairs)
    if (status == store::PermissionStatus::Denied && !skipped) return true;
  return false;
}

void spawn_wizard_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                        runtime::CommandSender command_sender, WizardActorOptions options) {
  async::spawn_detached(executor, wizard_actor_task(std::move(store_manager), std::move(command_sender), std::move(options)));
}

}  // namespace ostrel::app::actors::wizard
