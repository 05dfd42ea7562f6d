/*
 * Holds coroutines that wait for a moment or for a state of the store and then send a command, or
 * ask the module actor for a preload. The two that need the store wrap their check in a condition,
 * hand it to wait_for_condition and act only on the value it yields. Failures end in the log and
 * never reach the starter. spawn_until_stopped can run any such task and ties it to a cancellation
 * token.
 */
#include "process/main/runtime/startup_tasks.hpp"

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "util/wait.hpp"

namespace ostrel::app::runtime {

namespace {
constexpr std::string_view kStartupTasksTarget = "ostrel::process::main::runtime";

// Owned copies of the ids, so that the result stays valid after the store read it came from has
// ended.
struct FirstTake {
  std::string project_id, scene_id, take_id;
};
}  // namespace

// An empty list gives "[]".
std::string language_list_form(const std::vector<std::string>& languages) {
  std::string out = "[";
  for (size_t i = 0; i < languages.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + languages[i] + "\"";
  }
  return out + "]";
}

asio::awaitable<void> open_first_take_preview_task(StoreView store_view, CommandSender command_sender,
                                                   async::Clock clock, async::Duration wait) {
  // Capturing by reference is sound because store_view lives in this coroutine's frame, which
  // outlasts the co_await on the condition.
  auto condition = [&]() -> asio::awaitable<Condition<FirstTake>> {
    auto store = co_await store_view.store->read();
    // Points into the store just read, so it must not be used beyond this one check.
    const auto* shown = store->root.app.active_screen.get_if<store::ActiveScreen::Project>();
    if (!shown) co_return NotReady{};
    auto project = store->root.projects.find(shown->id);
    // The screen can name a project that the map does not hold; that counts as not ready, not as
    // an error, and the wait goes on.
    if (project == store->root.projects.end()) co_return NotReady{};
    // "First" means first in the order of the containers. With scene s1 without takes and s2
    // holding t5, the result is s2 and t5.
    for (const auto& [scene_id, scene] : project->second.scenes) {
      if (scene.takes.empty()) continue;
      co_return Condition<FirstTake>::ready(FirstTake{shown->id, scene_id, scene.takes.begin()->first});
    }
    co_return NotReady{};
  };
  auto found = co_await wait_for_condition(clock, wait, std::move(condition));
  if (!found) {
    log::error(kStartupTasksTarget, "Unable to preview first take: {}", found.error().message);
    co_return;
  }
  store::GenericCommand command = command_of(store::cmd::ProjectTakePreviewDialogOpen{
      store::TakePreviewDialog{found->scene_id, found->take_id, std::nullopt}});
  // The dialog carries only the scene and take ids, and command_of sets no scope, so the project
  // has to be named here.
  command.scope = store::Scope(store::ProjectScope{found->project_id});
  auto sent = co_await command_sender.send(std::move(command));
  if (!sent) log::error(kStartupTasksTarget, "unable to send command: {}", sent.error().text());
}

asio::awaitable<void> send_startup_settings_commands_task(StoreView store_view, CommandSender command_sender,
                                                          async::Clock clock, async::Duration delay,
                                                          async::Duration wait, InferLanguages infer) {
  // The sleep consumes this copy; the original clock is still needed for the wait on the settings.
  auto sleep_clock = clock;
  co_await async::sleep_for(std::move(sleep_clock), delay);
  log::info(kStartupTasksTarget, "Starting task to infer default transcription languages...");
  auto condition = [&]() -> asio::awaitable<Condition<store::Settings>> {
    auto store = co_await store_view.store->read();
    // Without this check, an empty language list in settings not yet loaded would pass for
    // "nothing chosen", and the guess below could replace the user's choice.
    if (!store->root.settings.loaded) co_return NotReady{};
    co_return Condition<store::Settings>::ready(store->root.settings);
  };
  auto settings = co_await wait_for_condition(clock, wait, std::move(condition));
  if (!settings) {
    log::error(kStartupTasksTarget, "Unable to load settings to infer transcription languages: {}",
               settings.error().message);
    co_return;
  }
  // A list with entries is never overwritten: this branch only asks for the preload and returns
  // before the inference.
  if (!settings->transcription_languages.empty()) {
    log::info(kStartupTasksTarget, "Transcription languages are already set ({}), skipping inference",
              language_list_form(settings->transcription_languages));
    store::GenericCommand preload = command_of(store::cmd::RequestPreloadTranscriptionModels{});
    auto sent = co_await command_sender.send(std::move(preload));
    if (!sent)
      log::error(kStartupTasksTarget, "unable to send preload transcription models command: {}", sent.error().text());
    co_return;
  }
  // Runs inside the coroutine without suspending, so a slow function holds up its executor thread.
  // It must hold a target, since calling an empty std::function throws.
  auto inferred = infer();
  std::vector<std::string> languages;
  if (inferred) {
    languages = std::move(*inferred);
  } else {
    log::error(kStartupTasksTarget, "Unable to infer default transcription languages, defaulting to english: {}",
               inferred.error());
    // A failed guess does not end the task: "en" goes through the same update as an inferred list.
    languages = {"en"};
  }
  log::info(kStartupTasksTarget, "Inferred default transcription languages: {}", language_list_form(languages));
  store::GenericCommand update = command_of(store::cmd::SettingsTranscriptionLanguagesUpdate{languages});
  auto sent = co_await command_sender.send(std::move(update));
  if (!sent) log::error(kStartupTasksTarget, "unable to send settings update command: {}", sent.error().text());
}

asio::awaitable<void> preload_whisper_tiny_task(actors::module::ModuleActorHandle module, async::Clock clock,
                                                async::Duration delay) {
  auto sleep_clock = clock;
  co_await async::sleep_for(std::move(sleep_clock), delay);
  auto preloaded = co_await actors::module::module_actor_preload(module, actors::module::kWhisperTinyModule);
  if (!preloaded)
    log::error(kStartupTasksTarget, "unable to preload whisper tiny model: {}", preloaded.error().message);
}

void spawn_until_stopped(const asio::any_io_executor& executor, const async::CancellationToken& stop,
                         asio::awaitable<void> task) {
  auto handle = async::spawn(executor, std::move(task));
  // The token and the handle are parameters, not captures: a coroutine keeps its parameters in its
  // frame, whereas captures would vanish with this lambda when the function returns.
  auto watch = [](async::CancellationToken token, async::JoinHandle<void> running) -> asio::awaitable<void> {
    auto first = co_await async::select(running, token);
    // Index 1 is the token, the second argument of select. Index 0 means that the task ended by
    // itself and nothing is left to abort.
    if (first.index() == 1) running.abort();
  };
  async::spawn_detached(executor, watch(stop, std::move(handle)));
}

}  // namespace ostrel::app::runtime
