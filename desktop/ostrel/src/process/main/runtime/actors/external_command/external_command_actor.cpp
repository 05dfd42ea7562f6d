/*
 * Turns each broadcast message into one command and one focus request, in that order. The detached
 * task subscribes first and then hands the subscription to the loop, which waits for both sends
 * before it takes the next message. Failed sends are logged and do not stop the loop.
 */
#include "process/main/runtime/actors/external_command/external_command_actor.hpp"

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::external_command {

store::GenericCommand external_message_command(const ipc::IpcExternalMessage& message) {
  if (message.kind == ipc::IpcExternalMessage::Kind::RequestOpenProject) {
    store::cmd::RequestProjectOpen open;
    // A path without a project is not to be created on behalf of an outside request.
    open.project_path = message.text;
    open.create_if_not_exist = false;
    return runtime::command_of(std::move(open));
  }
  // Any kind other than RequestOpenProject ends here, so a new kind needs its own branch above.
  return runtime::command_of(store::cmd::RequestDeepLinkOpen{message.text});
}

asio::awaitable<void> external_command_actor_loop(async::BroadcastReceiver<ipc::ExternalMessage> messages,
                                                  runtime::CommandSender command_sender,
                                                  window::WindowActorHandle window) {
  for (;;) {
    auto next = co_await messages.recv();
    if (!next) {
      // Lagging only means that messages were lost, so the loop goes on with the next one; any
      // other error ends the actor.
      if (next.error().is_lagged()) {
        ::ostrel::log::warn(kTarget, "Lagged external command events: {}", next.error().missed);
        continue;
      }
      co_return;
    }
    const ipc::ExternalMessage message = std::move(*next);
    // A null message is skipped before it is dereferenced, and it does not bring the window
    // forward.
    if (!message) continue;
    if (message->kind == ipc::IpcExternalMessage::Kind::RequestOpenProject)
      ::ostrel::log::info(kTarget, "Received external request to open project: {}", ::ostrel::log::outside(message->text));
    else
      ::ostrel::log::info(kTarget, "Received external request to open deep link: {}", ::ostrel::log::outside(message->text));
    store::GenericCommand command = external_message_command(*message);
    auto sent = co_await command_sender.send(std::move(command));
    if (!sent) ::ostrel::log::error(kTarget, "unable to forward external command: channel closed");
    // The window comes to the front whether or not the command could be forwarded.
    window::WindowActorRequest focus{window::request::FocusMainWindow{}};
    auto focused = co_await window.requests.send(std::move(focus));
    if (!focused) ::ostrel::log::error(kTarget, "unable to activate main window: {}", focused.error().message);
  }
}

namespace {

// The arguments are taken by value because the detached task outlives the call that started it;
// ipc stays in this frame while the loop runs.
asio::awaitable<void> run(runtime::IpcManager ipc, runtime::CommandSender command_sender,
                          window::WindowActorHandle window) {
  auto messages = co_await ipc::ipc_manager_subscribe_external(ipc);
  co_await external_command_actor_loop(std::move(messages), std::move(command_sender), std::move(window));
}

}  // namespace

void spawn_external_command_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                  runtime::CommandSender command_sender, window::WindowActorHandle window) {
  async::spawn_detached(executor, run(std::move(ipc), std::move(command_sender), std::move(window)));
}

}  // namespace ostrel::app::actors::external_command
