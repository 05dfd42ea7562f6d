#pragma once
// The activity actor: keeps what the application remembers of the user's own activity (the
// get-started click, skipped permission requests, a closed tooltip, the latest source and
// background choices) in "activity.db". At start it loads the stored values and hands them to
// the store with one "app.activity.update"; afterwards it saves the whole record after every
// batch of store changes that patches it. It serves no requests and has no handle.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>

#include "ostrel/folders/folders.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::activity {

inline constexpr std::string_view kActorName = "Activity";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::activity";

struct ActivityActorOptions {
  // Where the database file is; the runtime folder's "activity.db" unless a test puts it elsewhere.
  std::function<folders::Result<std::filesystem::path>()> db_path = folders::activity_db_path;
};

// True when the batch holds a patch of the activity record (a history update never does).
bool store_update_has_activity_patch(store::StoreUpdate update);

// The actor's whole life: start-up, then the saving loop until the store's updates end.
asio::awaitable<void> run_activity_actor(runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender command_sender, ActivityActorOptions options = {});

void spawn_activity_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                          runtime::CommandSender command_sender, ActivityActorOptions options = {});

}  // namespace ostrel::app::actors::activity
