#pragma once
// The watch shared by the actors that own one service child (the player, the playback and the
// local capture preview): carry each message of the child to the actor's queue until the
// child's connection ends, then wait for the exit status, which is recorded right after.
#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "ostrel/async/channel.hpp"
#include "ostrel/log/log.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::actors::service_forward {

// How one actor names itself in the watch's log lines.
struct Texts {
  std::string_view target;
  std::string_view actor;   // "player": "Failed to forward service message to player actor: ..."
  std::string_view handle_closed;  // logged when the child's messages end: "Player service handle closed"
};

// Forwards `messages`, each wrapped by `wrap` into the actor's request, until the stream ends;
// then returns the child's exit status. Returns none, after logging, when the actor's queue has
// closed (the actor is gone, so nobody is left to tell of the exit).
template <class K, class Request, class Wrap>
asio::awaitable<std::optional<service::ServiceStatus>> forward_until_exit(
    Texts texts, async::Receiver<typename K::ServiceMessage> messages, service::SharedHandleState<K> state,
    async::Sender<Request> actor, Wrap wrap) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) break;
    Request forwarded{wrap(std::move(*message))};
    if (auto sent = co_await actor.send(std::move(forwarded)); !sent) {
      ::ostrel::log::error(texts.target, "Failed to forward service message to {} actor: {}", texts.actor,
                           sent.error().text());
      co_return std::nullopt;
    }
  }
  ::ostrel::log::debug(texts.target, "{}", texts.handle_closed);
  co_return co_await service::service_wait_exited(state);
}

}  // namespace ostrel::app::actors::service_forward
