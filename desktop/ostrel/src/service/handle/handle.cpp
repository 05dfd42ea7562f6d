/*
 * The parts of the service handle that do not depend on the kind: the log prefix, the child's
 * command line, the queueing of one envelope and the timer behind a termination's limit. The
 * header's templates build on them.
 */
#include "service/handle/handle.hpp"

#include "ostrel/async/select.hpp"

namespace ostrel::service {

std::string handle_prefix(std::string_view name, uint32_t pid) {
  return "service_handle: [name=" + std::string(name) + ", pid=" + std::to_string(pid) + "] ";
}

// The executable is not in the list, since ChildProcess::spawn gets it separately.
std::vector<std::string> service_command_line(std::string_view kind, const std::string& address, bool enable_gpu) {
  std::vector<std::string> args{"service", "--service", std::string(kind), "--ipc", address};
  if (enable_gpu) args.emplace_back("--enable-gpu");
  return args;
}

asio::awaitable<std::expected<void, app::ContextError>> send_envelope(const EndpointSender& to,
                                                                      ipc::IpcMainEnvelope envelope) {
  auto sent = co_await to.sender.send(std::move(envelope));
  if (!sent) {
    co_return std::unexpected(
        app::ContextError::of(std::string(sent.error().text())).context("Failed to send IPC message"));
  }
  co_return std::expected<void, app::ContextError>{};
}

asio::awaitable<std::expected<void, app::ContextError>> send_envelope(const EndpointSender& to,
                                                                      ipc::IpcMainEnvelope envelope,
                                                                      const async::CancellationToken& give_up) {
  auto sent = co_await to.sender.send(std::move(envelope), give_up);
  if (!sent) {
    co_return std::unexpected(
        app::ContextError::of(std::string(sent.error().text())).context("Failed to send IPC message"));
  }
  co_return std::expected<void, app::ContextError>{};
}

asio::awaitable<void> cancel_at(async::Clock clock, async::TimePoint deadline, async::CancellationToken token,
                                async::CancellationToken done) {
  async::Timer timer(std::move(clock), deadline);
  // The index follows the argument order: 0 is done, 1 is the timer. If done comes first, the
  // token stays untouched and the coroutine ends at once, so a termination that finishes early
  // leaves no timer waiting.
  auto event = co_await async::select(done, timer);
  if (event.index() == 1) token.cancel();
}

}  // namespace ostrel::service
