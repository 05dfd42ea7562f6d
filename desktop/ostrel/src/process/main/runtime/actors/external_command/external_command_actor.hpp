#pragma once
// The external command actor: takes what a second instance hands over (a project to open, a
// deep link) from the IPC manager's broadcast of external messages, forwards it to the command
// actor as "request.project.open" or "request.deep_link.open", and brings the main window to
// the front. It has no handle and no request queue; it ends when the broadcast closes.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ostrel/async/broadcast.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::external_command {

inline constexpr std::string_view kActorName = "External command";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::external_command";

// The command that an external message stands for.
store::GenericCommand external_message_command(const ipc::IpcExternalMessage& message);

asio::awaitable<void> external_command_actor_loop(async::BroadcastReceiver<ipc::ExternalMessage> messages,
                                                  runtime::CommandSender command_sender,
                                                  window::WindowActorHandle window);

// The subscription to the external messages is the first thing the actor's task does; a
// message published before it is not seen.
void spawn_external_command_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                  runtime::CommandSender command_sender, window::WindowActorHandle window);

}  // namespace ostrel::app::actors::external_command
