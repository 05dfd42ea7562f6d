#include "process/main/runtime/actors/module/module_actor.hpp"
#include "ostrel/async/oneshot.hpp"

namespace ostrel::app::actors::module {

asio::awaitable<std::expected<void, ActorError>> module_actor_preload(const ModuleActorHandle& handle,
                                                                   uint32_t module) {
  async::Oneshot<std::expected<void, ActorError>> reply;
  ModuleActorRequest request{Preload{module, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto outcome = co_await reply.receiver.recv();
  if (!outcome) co_return std::unexpected(ActorError{"Module actor released the request without answering"});
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<std::string, ActorError>> module_actor_get_path(const ModuleActorHandle& handle,
                                                                            uint32_t module) {
  async::Oneshot<std::expected<std::string, ActorError>> reply;
  ModuleActorRequest request{GetPath{module, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto outcome = co_await reply.receiver.recv();
  if (!outcome) co_return std::unexpected(ActorError{"Module actor released the request without answering"});
  co_return std::move(*outcome);
}

ModuleActorHandle spawn_module_actor() {
  log_not_built(kActorName);
  return ModuleActorHandle{};
}

}  // namespace ostrel::app::actors::module
