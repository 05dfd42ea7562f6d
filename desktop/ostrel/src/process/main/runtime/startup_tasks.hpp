#pragma once
// The background tasks that the runtime starts at the end of its start-up. Nobody waits for
// them; each ends when it is done or when the runtime stops.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::runtime {

// ["de", "en"]: each code in double quotation marks, ", " between them, in square brackets.
std::string language_list_form(const std::vector<std::string>& languages);

using InferLanguages = std::function<std::expected<std::vector<std::string>, std::string>()>;

// Once the main window shows a project with a take (within `wait`), asks for the take preview
// dialog of the first take found.
asio::awaitable<void> open_first_take_preview_task(StoreView store_view, CommandSender command_sender,
                                                   async::Clock clock, async::Duration wait);

// After `delay`, once the settings are loaded (within `wait`): preloads the transcription models
// when languages are chosen, or fills the empty list with the guess from the time zone.
asio::awaitable<void> send_startup_settings_commands_task(StoreView store_view, CommandSender command_sender,
                                                          async::Clock clock, async::Duration delay,
                                                          async::Duration wait, InferLanguages infer);

// After `delay`, asks the module actor to make sure the whisper tiny model is present.
asio::awaitable<void> preload_whisper_tiny_task(actors::module::ModuleActorHandle module, async::Clock clock,
                                                async::Duration delay);

// Starts `task` on its own; it is aborted in its current wait when `stop` is cancelled.
void spawn_until_stopped(const asio::any_io_executor& executor, const async::CancellationToken& stop,
                         asio::awaitable<void> task);

}  // namespace ostrel::app::runtime
