// A second start of the main role in the same execution scope: it connects to the running
// instance as an external client (endpoint number 0), sends the project path and the deep link
// of its command line, waits until the client has written them, and ends.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <signal.h>

#include "entry.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/main_process.hpp"

namespace ostrel::app {

namespace {

asio::awaitable<ipc::Status> forward_to_main_instance(const ipc::IpcAddress& address,
                                                      const std::optional<std::string>& project_path,
                                                      const std::optional<std::string>& deep_link,
                                                      ipc::IpcClient& client) {
  log::info(kMainTarget, "Registering secondary process...");
  auto registration = ipc::IpcServiceEnvelope::register_endpoint(address.port);
  if (auto sent = co_await ipc::ipc_client_send(client, std::move(registration)); !sent) co_return sent;
  if (project_path) {
    log::info(kMainTarget, "Requesting open project: {}", *project_path);
    auto envelope = ipc::IpcServiceEnvelope::payload(
        ipc::ipc_external_message_to_tree(ipc::IpcExternalMessage::open_project(*project_path)));
    if (auto sent = co_await ipc::ipc_client_send(client, std::move(envelope)); !sent) co_return sent;
  }
  if (deep_link) {
    log::info(kMainTarget, "Requesting open deep link: {}", *deep_link);
    auto envelope = ipc::IpcServiceEnvelope::payload(
        ipc::ipc_external_message_to_tree(ipc::IpcExternalMessage::open_deep_link(*deep_link)));
    if (auto sent = co_await ipc::ipc_client_send(client, std::move(envelope)); !sent) co_return sent;
  }
  co_return ipc::Status{};
}

ipc::Status hand_over(const MainProcessArgs& args, const SecondaryOptions& options) {
  log::info(kMainTarget, "Initializing IPC client with main instance...");
  if (auto dir = folders::ipc_dir(); !dir) {
    return std::unexpected(ipc::IpcError{"unable to get ipc dir", dir.error().text()});
  }
  ipc::IpcAddress address{ipc::main_ipc_address(), 0};
  log::info(kMainTarget, "Initializing runtime...");
  asio::io_context runtime(1);
  log::info(kMainTarget, "Connecting to main instance...");
  auto client = ipc::ipc_client_create_send_only(address);
  if (!client) return std::unexpected(client.error());
  ipc::Status outcome;
  bool finished = false;
  auto forward = [&]() -> asio::awaitable<void> {
    outcome = co_await forward_to_main_instance(address, args.project_path, args.deep_link, **client);
    finished = true;
  };
  asio::co_spawn(runtime, forward(), asio::detached);
  runtime.run();
  if (!finished) return std::unexpected(ipc::IpcError::of("IPC client terminated"));
  if (!outcome) return outcome;
  // The client writes on its own thread: close its queue and wait until everything queued was
  // written, rather than trusting a fixed pause.
  log::info(kMainTarget, "Waiting for messages to be processed...");
  if (!ipc::ipc_client_flush(**client, options.flush_limit)) {
    return std::unexpected(ipc::IpcError::of("the messages were not written within " +
                                             std::to_string(options.flush_limit.count()) + " ms"));
  }
  return {};
}

}  // namespace

int run_secondary_instance(const MainProcessArgs& args, const SecondaryOptions& options) {
  // The exit signals were held back for the event loop of a main instance; this process has none.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  log::info(kMainTarget, "Secondary instance detected, sending relevant control requests to main instance...");
  if (!args.project_path && !args.deep_link) {
    log::error(kMainTarget, "No project path or deep link provided when processing secondary instance, exiting.");
    return kExitSuccess;
  }
  auto outcome = hand_over(args, options);
  if (!outcome) {
    log::error(kMainTarget, "Failed to send control requests to main instance: {}", outcome.error().message);
    return kExitHandOverFailed;
  }
  return kExitSuccess;
}

}  // namespace ostrel::app
