/*
 * Sends a wallpaper request with a reply slot and waits for the answer, while the spawn function
 * only logs and returns a handle without a queue behind it.
 */
#include "process/main/runtime/actors/wallpaper/mod.hpp"

namespace ostrel::app::actors::wallpaper {

asio::awaitable<std::expected<std::optional<std::string>, ActorError>> wallpaper_actor_get_high_res_path(
    const WallpaperActorHandle& handle, std::string wallpaper_id) {
  async::Oneshot<std::optional<std::string>> reply;
  WallpaperActorRequest ask{request::GetHighResPath{std::move(wallpaper_id), std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(ask));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = co_await reply.receiver.recv();
  // The reply sender travels inside the request, so dropping the request unanswered ends this wait
  // with an empty result.
  if (!answer) co_return std::unexpected(ActorError{"Wallpaper actor released the request without answering"});
  co_return std::move(*answer);
}

WallpaperActorHandle spawn_wallpaper_actor(module::ModuleActorHandle) {
  log_not_built(kActorName);
  return WallpaperActorHandle{};
}

}  // namespace ostrel::app::actors::wallpaper
