// The "resource-manager" thread: one queue of page requests and handler registrations, one task
// per request on a single-threaded io_context of its own.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ostrel/async/channel.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/window/resource.hpp"

namespace ostrel::window {

namespace {

struct ResourceRegister {
  SharedResourceHandler handler;
};
using ResourceMessage = std::variant<ProtocolRequest, ResourceRegister>;

// Holds the loop back until a test lets it go.
struct ResourceGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;

  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }

  // The manager's loop has ended (its queue refuses everything from then on).
  bool ended = false;
  void finish() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    opened.notify_all();
  }
  void wait_ended() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return ended; });
  }
};

asio::awaitable<void> resource_manager_loop(async::Receiver<ResourceMessage> receiver, ProtocolOptions options,
                                            std::shared_ptr<std::atomic<bool>> stop) {
  std::vector<SharedResourceHandler> handlers;
  const auto executor = co_await asio::this_coro::executor;
  while (auto message = co_await receiver.recv()) {
    if (*stop) break;
    if (auto* registration = std::get_if<ResourceRegister>(&*message)) {
      handlers.push_back(std::move(registration->handler));
      continue;
    }
    asio::co_spawn(executor,
                   handle_protocol_request(std::get<ProtocolRequest>(std::move(*message)), handlers, options),
                   asio::detached);
  }
}

}  // namespace

struct ResourceManagerState {
  std::optional<async::Sender<ResourceMessage>> sender;
  std::shared_ptr<ResourceGate> gate;
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<std::atomic<bool>> stop;
  // For the headers of the answers given here, without the loop.
  ProtocolOptions protocol;

  // Nobody can send from here on, so the loop ends at its next receive. The context is destroyed
  // here, once the thread has let it go: a send from another thread wakes the loop by a post into
  // the context, and such a post must never meet the context's destruction on the thread.
  ~ResourceManagerState() {
    sender.reset();
    gate->release();
    gate->wait_ended();
  }
};

void ResourceManager::submit(ProtocolRequest request) const {
  auto sent = state_->sender->try_send(ResourceMessage(std::move(request)));
  if (sent) return;
  auto refused = std::get<ProtocolRequest>(std::move(sent.error().value));
  HttpResponse answer;
  if (sent.error().is_closed()) {
    log::error(kResourceLogTarget, "unable to handle resource manager request: channel is closed");
    answer = HttpResponse{503, {}, std::string("resource manager is not running")};
  } else {
    log::error(kResourceLogTarget, "unable to handle resource manager request: channel is full");
    answer = HttpResponse{429, {}, std::string("resource manager is at capacity")};
  }
  with_route_headers(answer, refused.request.uri, state_->protocol);
  refused.responder(std::move(answer));
}

asio::awaitable<std::expected<void, std::string>> ResourceManager::register_handler(
    SharedResourceHandler handler) const {
  // The message is built before the co_await: g++ 12 destroys a temporary that lives across a
  // suspension point twice.
  ResourceMessage message(ResourceRegister{std::move(handler)});
  auto sent = co_await state_->sender->send(std::move(message));
  if (!sent) co_return std::unexpected(std::string("failed to send resource manager request"));
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> ResourceManager::register_handler_blocking(SharedResourceHandler handler) const {
  auto sent = state_->sender->blocking_send(ResourceMessage(ResourceRegister{std::move(handler)}));
  if (!sent) return std::unexpected(std::string("failed to send resource manager request"));
  return {};
}

void ResourceManager::resume_for_tests() const { state_->gate->release(); }

void ResourceManager::stop_for_tests() const {
  // The loop ends at its next message; a message makes sure there is one. Returns once it has
  // ended, so every later submission and registration is refused.
  state_->stop->store(true);
  (void)state_->sender->try_send(ResourceMessage(ResourceRegister{}));
  state_->gate->release();
  state_->gate->wait_ended();
}

std::expected<ResourceManager, std::string> resource_manager_new(ResourceManagerOptions options) {
  auto channel = async::Channel<ResourceMessage>(options.capacity);
  auto gate = std::make_shared<ResourceGate>();
  gate->open = !options.start_paused;
  auto io = std::make_unique<asio::io_context>(1);
  asio::io_context* context = io.get();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([context, gate, stop, receiver = std::move(channel.receiver),
                        protocol = options.protocol]() mutable {
      log::set_thread_name("resource-manager");
      gate->wait();
      bool ended = false;
      auto work = asio::make_work_guard(*context);
      asio::co_spawn(*context, resource_manager_loop(std::move(receiver), std::move(protocol), stop),
                     [&ended](std::exception_ptr) { ended = true; });
      // Runs until the loop has ended; requests still waiting for their handlers are then
      // abandoned with the context, their responders unanswered.
      while (!ended && !context->stopped()) context->run_one();
      work.reset();
      context->stop();
      gate->finish();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  auto state = std::make_shared<ResourceManagerState>();
  state->sender.emplace(std::move(channel.sender));
  state->gate = std::move(gate);
  state->io = std::move(io);
  state->stop = std::move(stop);
  state->protocol = std::move(options.protocol);
  return ResourceManager(std::move(state));
}

}  // namespace ostrel::window
