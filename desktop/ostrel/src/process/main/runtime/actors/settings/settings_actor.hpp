#pragma once
// The settings actor: keeps the user's settings in "settings.db". At start it loads them (a key
// that is missing or does not decode keeps its default) and hands them to the store with one
// "settings.update"; afterwards it saves the whole record after every batch of store changes
// that patches the settings. It serves no requests and has no handle; others learn that the
// stored settings have arrived from the settings field `loaded`.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>

#include "ostrel/folders/folders.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::settings {

inline constexpr std::string_view kActorName = "Settings";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::settings";

struct SettingsActorOptions {
  // Where the database file is; the runtime folder's "settings.db" unless a test puts it elsewhere.
  std::function<folders::Result<std::filesystem::path>()> db_path = folders::settings_db_path;
};

// True when the batch holds a patch of the settings record (a history update never does).
bool store_update_has_settings_patch(store::StoreUpdate update);

asio::awaitable<void> run_settings_actor(runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender command_sender, SettingsActorOptions options = {});

// The task actor's handle is taken for the start-up's sake and not used.
void spawn_settings_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                          runtime::CommandSender command_sender, task::TaskActorHandle task,
                          SettingsActorOptions options = {});

}  // namespace ostrel::app::actors::settings
