#pragma once
// The wallpaper actor: downloads and serves wallpapers.
// It serves a bounded request queue of 1024; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Wallpaper actor is not available".

#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/oneshot.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/module/mod.hpp"

namespace ostrel::app::actors::wallpaper {

inline constexpr std::string_view kActorName = "Wallpaper";
inline constexpr size_t kRequestCapacity = 1024;

// The requests of this actor; each carries its reply slot. The rest are declared with its loop.
namespace request {
// The path of the wallpaper's high-resolution file, downloaded first when needed; none for a
// wallpaper the actor does not know.
struct GetHighResPath {
  std::string wallpaper_id;
  async::OneshotSender<std::optional<std::string>> reply;
};
}  // namespace request
using WallpaperActorRequest = std::variant<request::GetHighResPath>;

struct WallpaperActorHandle {
  RequestSender<WallpaperActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// Asks for the high-resolution path and waits for the answer; an ended actor, or one that drops
// the request unanswered, is an error.
asio::awaitable<std::expected<std::optional<std::string>, ActorError>> wallpaper_actor_get_high_res_path(
    const WallpaperActorHandle& handle, std::string wallpaper_id);

WallpaperActorHandle spawn_wallpaper_actor(module::ModuleActorHandle module);

}  // namespace ostrel::app::actors::wallpaper
