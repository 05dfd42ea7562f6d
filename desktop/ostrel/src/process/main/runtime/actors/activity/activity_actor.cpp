#include "process/main/runtime/actors/activity/activity_actor.hpp"

#include "ostrel/async/spawn.hpp"
#include "ostrel/store_persistence/activity.hpp"
#include "process/main/runtime/actors/persisted_record.hpp"

namespace ostrel::app::actors::activity {

namespace {

constexpr persisted_record::Texts kTexts{
    kTarget,
    "Initializing activity...",
    "Failed to obtain the path for the activity storage database file.",
    "Activity actor lagged store updates: ",
    "Failed to receive store update in activity actor: ",
    "Persisting activity to storage...",
    "Activity updated and saved to storage.",
    "Failed to save activity to storage: ",
    "Failed to initialize activity actor: ",
};

persisted_record::Steps<store::Activity> steps(ActivityActorOptions options) {
  persisted_record::Steps<store::Activity> s;
  s.db_path = std::move(options.db_path);
  s.migrations = store_persistence::activity_migrations;
  s.load = store_persistence::load_activity;
  s.save = store_persistence::save_activity;
  s.concerns = store_update_has_activity_patch;
  s.read = [](const store::Store& store) { return store.root.app.activity; };
  s.replace = [](store::Activity activity) { return store::CommandKind(store::cmd::AppActivityUpdate{std::move(activity)}); };
  return s;
}

}  // namespace

bool store_update_has_activity_patch(store::StoreUpdate update) {
  return persisted_record::update_has_patch<store::ActivityPatch>(update);
}

asio::awaitable<void> run_activity_actor(runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender command_sender, ActivityActorOptions options) {
  // Subscribed before anything is loaded.
  co_await persisted_record::run(steps(std::move(options)), kTexts, std::move(store_manager),
                                 std::move(command_sender));
}

void spawn_activity_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                          runtime::CommandSender command_sender, ActivityActorOptions options) {
  async::spawn_detached(executor, run_activity_actor(std::move(store_manager), std::move(command_sender),
                                                     std::move(options)));
}

}  // namespace ostrel::app::actors::activity
