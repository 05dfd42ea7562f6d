#pragma once
// What every actor handle of the main process is made of: the sending end of the actor's bounded
// request queue, and for the actors that the runtime stops at the end a `ShutdownSignal`.
//
// A handle without a queue (one made by default, as tests do, or one whose actor has ended)
// fails every request at once with "<Name> actor is not available". Nothing pretends to have
// been served.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"

namespace ostrel::app::actors {

inline constexpr std::string_view kRuntimeTarget = "ostrel::process::main::runtime";

struct ActorError {
  std::string message;
  friend bool operator==(const ActorError&, const ActorError&) = default;
};

// A request that could not be queued without waiting.
struct TrySendError {
  enum class Kind { Full, Closed, NotAvailable };
  Kind kind = Kind::Closed;
  ActorError error;
};

// "<Name> actor is not available".
ActorError not_available(std::string_view actor);
// Sends an analytics event without properties through the process's client.
void capture_analytics_event(std::string name);

// The stop of an actor that the runtime waits for at the end: `request` is cancelled by whoever
// wants the actor to stop, `done` by the actor once its loop has ended.
struct ShutdownSignal {
  async::CancellationToken request;
  async::CancellationToken done;

  void request_stop() const { request.cancel(); }
  asio::awaitable<void> wait_stopped() const { co_await done.cancelled(); }
  // The signal of an actor that never ran: already stopped.
  static ShutdownSignal stopped() {
    ShutdownSignal s;
    s.done.cancel();
    return s;
  }
};

// The sending end of an actor's request queue; none for an actor that is not built.
template <class Request>
class RequestSender {
 public:
  explicit RequestSender(std::string_view actor) : actor_(actor) {}
  RequestSender(std::string_view actor, async::Sender<Request> sender) : actor_(actor), sender_(std::move(sender)) {}

  bool available() const { return sender_.has_value(); }
  std::string_view actor() const { return actor_; }

  // Queues without waiting: fails at once when the queue is full, closed, or the actor is not
  // built. The loop of an actor that must never block uses this.
  std::expected<void, TrySendError> try_send(Request request) const {
    if (!sender_) return std::unexpected(TrySendError{TrySendError::Kind::NotAvailable, not_available(actor_)});
    auto sent = sender_->try_send(std::move(request));
    if (sent) return {};
    const auto kind = sent.error().is_full() ? TrySendError::Kind::Full : TrySendError::Kind::Closed;
    return std::unexpected(
        TrySendError{kind, ActorError{std::string(actor_) + " actor request queue " +
                                      (kind == TrySendError::Kind::Full ? "full" : "closed")}});
  }

  // Waits for room; fails at once for an actor that is not built, and with "<Name> actor
  // request queue closed" once the actor has ended.
  asio::awaitable<std::expected<void, ActorError>> send(Request request) const {
    if (!sender_) co_return std::unexpected(not_available(actor_));
    auto sent = co_await sender_->send(std::move(request));
    if (!sent) co_return std::unexpected(ActorError{std::string(actor_) + " actor request queue closed"});
    co_return std::expected<void, ActorError>{};
  }

 private:
  std::string_view actor_;
  std::optional<async::Sender<Request>> sender_;
};

}  // namespace ostrel::app::actors
