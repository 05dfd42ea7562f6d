#include "process/main/runtime/actors/settings/settings_actor.hpp"

#include "ostrel/async/spawn.hpp"
#include "ostrel/store_persistence/settings.hpp"
#include "process/main/runtime/actors/persisted_record.hpp"

namespace ostrel::app::actors::settings {

namespace {

constexpr persisted_record::Texts kTexts{
    kTarget,
    "Initializing settings...",
    "Failed to obtain the path for the settings storage database file.",
    "Settings actor lagged store updates: ",
    "Failed to receive store update in settings actor: ",
    "Persisting settings to storage...",
    "Settings updated and saved to storage.",
    "Failed to save settings to storage: ",
    "Failed to initialize settings actor: ",
};

persisted_record::Steps<store::Settings> steps(SettingsActorOptions options) {
  persisted_record::Steps<store::Settings> s;
  s.db_path = std::move(options.db_path);
  s.migrations = store_persistence::settings_migrations;
  s.load = store_persistence::load_settings;
  s.save = store_persistence::save_settings;
  s.concerns = store_update_has_settings_patch;
  s.read = [](const store::Store& store) { return store.root.settings; };
  s.replace = [](store::Settings settings) { return store::CommandKind(store::cmd::SettingsUpdate{std::move(settings)}); };
  return s;
}

}  // namespace

bool store_update_has_settings_patch(store::StoreUpdate update) {
  return persisted_record::update_has_patch<store::SettingsPatch>(update);
}

asio::awaitable<void> run_settings_actor(runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender command_sender, SettingsActorOptions options) {
  // Subscribed before anything is loaded.
  co_await persisted_record::run(steps(std::move(options)), kTexts, std::move(store_manager),
                                 std::move(command_sender));
}

void spawn_settings_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                          runtime::CommandSender command_sender, task::TaskActorHandle,
                          SettingsActorOptions options) {
  async::spawn_detached(executor, run_settings_actor(std::move(store_manager), std::move(command_sender),
                                                     std::move(options)));
}

}  // namespace ostrel::app::actors::settings
