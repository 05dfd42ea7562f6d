#pragma once
// The wallpaper actor: downloads and serves wallpapers.
// It serves a bounded request queue of 1024; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Wallpaper actor is not available".

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::wallpaper {

inline constexpr std::string_view kActorName = "Wallpaper";
inline constexpr size_t kRequestCapacity = 1024;

using Wallpapers = std::map<std::string, store::Wallpaper>;

namespace request {
// The catalogue of wallpapers, by wallpaper id.
struct GetWallpapers {
  async::OneshotSender<std::expected<Wallpapers, ContextError>> reply;
};
// The file of a wallpaper's high-resolution image, once it is on disk; none when unknown.
struct GetHighResPath {
  std::string wallpaper_id;
  async::OneshotSender<std::expected<std::optional<std::filesystem::path>, ContextError>> reply;
};
}  // namespace request

struct WallpaperActorRequest {
  std::variant<request::GetWallpapers, request::GetHighResPath> value;
};

struct WallpaperActorHandle {
  RequestSender<WallpaperActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }

  // Asks for the catalogue and waits for the answer. A queue that is closed fails with its own
  // words, a reply dropped unanswered with "channel closed"; the actor's error passes unchanged.
  asio::awaitable<std::expected<Wallpapers, ContextError>> get_wallpapers() const {
    auto [reply, answer] = async::Oneshot<std::expected<Wallpapers, ContextError>>();
    WallpaperActorRequest get{request::GetWallpapers{std::move(reply)}};
    auto sent = co_await requests.send(std::move(get));
    if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
    auto out = co_await answer.recv();
    if (!out) co_return std::unexpected(ContextError::of("channel closed"));
    co_return std::move(*out);
  }

  // Asks for a wallpaper's high-resolution file and waits for the answer, failing like the above.
  asio::awaitable<std::expected<std::optional<std::filesystem::path>, ContextError>> get_high_res_path(
      std::string wallpaper_id) const {
    auto [reply, answer] = async::Oneshot<std::expected<std::optional<std::filesystem::path>, ContextError>>();
    WallpaperActorRequest get{request::GetHighResPath{std::move(wallpaper_id), std::move(reply)}};
    auto sent = co_await requests.send(std::move(get));
    if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
    auto out = co_await answer.recv();
    if (!out) co_return std::unexpected(ContextError::of("channel closed"));
    co_return std::move(*out);
  }
};

WallpaperActorHandle spawn_wallpaper_actor(module::ModuleActorHandle module);

}  // namespace ostrel::app::actors::wallpaper
