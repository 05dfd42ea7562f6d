#pragma once
// The effect handler of every command, before the store: a request is checked and its work
// started as a detached handler task (or, for a few, handed to an actor without waiting), and the
// command is then consumed; any other command goes on to the store. After the store change, the
// post-apply effects start the follow-up work of a few kinds.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::command {

inline constexpr std::string_view kCommandTarget = "ostrel::process::main::runtime::actors::command";

// What a handler body ends with; the wrapper logs only the outermost message of an error.
using HandlerResult = std::expected<void, ContextError>;

inline std::unexpected<ContextError> handler_error(std::string message) {
  return std::unexpected(ContextError::of(std::move(message)));
}
inline std::unexpected<ContextError> handler_error(ContextError error) { return std::unexpected(std::move(error)); }

// Starts `body` as a detached task inside the handler wrapper: a failed body logs "Failed to
// dispatch command: <message>" and nothing else happens. `name` is the handler's name.
void spawn_command_handler(const CommandActorContext& context, std::string_view name,
                           asio::awaitable<HandlerResult> body);

// The result of a dispatch: whether the command was consumed (true: never applied to the store),
// or the error of a failed check or hand-over (the command is neither started nor applied).
using DispatchResult = std::expected<bool, ContextError>;

DispatchResult dispatch_command(const CommandActorContext& context, const store::GenericCommand& command);

// Follow-up work of an applied command; never fails (its scope checks log).
void dispatch_post_apply_effects(const CommandActorContext& context, const store::GenericCommand& command);

// The text of a handler that a later change builds: "<handler> is not built yet".
std::string handler_not_built(std::string_view handler);

// The application's own version, which the changelog dialog starts from.
inline constexpr std::string_view kApplicationVersion = "0.21.3";

}  // namespace ostrel::app::actors::command
