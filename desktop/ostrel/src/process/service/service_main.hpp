#pragma once
// The service process: its entry (the `service` role), the runner that drives the service main
// and reports a failed service, the service main (Register, the arguments as the first
// envelope, the exact kind, Ready, the kind's service) and the forwarding of the main process's
// messages to the service. Log target "ostrel::process::service".
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "cli.hpp"
#include "ostrel/ipc/client.hpp"
#include "service/services/context.hpp"
#include "service/types/send.hpp"

namespace ostrel::service {

inline constexpr size_t kServiceMessageQueueCapacity = 32;

// Runs the whole service; returns the process exit code: 0 after a service that ended without
// error, 1 after a failed one, kExitFatal (logged and printed) when the process cannot be set up.
int run_service_process(const app::ServiceCli& cli, const ServiceEnvironment& environment);

// Register, arguments, kind, Ready, the service. `incoming` is the client's incoming queue.
asio::awaitable<ServiceResult> service_main(std::string kind, uint32_t endpoint, std::shared_ptr<ipc::IpcClient> client,
                                            async::Receiver<ipc::IpcMainEnvelope> incoming,
                                            const ServiceEnvironment& environment);

// Logs and reports a failure; true when the service main succeeded.
asio::awaitable<bool> run_service(std::string kind, uint32_t endpoint, std::shared_ptr<ipc::IpcClient> client,
                                  async::Receiver<ipc::IpcMainEnvelope> incoming, const ServiceEnvironment& environment);

}  // namespace ostrel::service
