#pragma once
// The wallpaper actor: downloads and serves wallpapers.
// It serves a bounded request queue of 1024; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Wallpaper actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/module/mod.hpp"

namespace ostrel::app::actors::wallpaper {

inline constexpr std::string_view kActorName = "Wallpaper";
inline constexpr size_t kRequestCapacity = 1024;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct WallpaperActorRequest {};

struct WallpaperActorHandle {
  RequestSender<WallpaperActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

WallpaperActorHandle spawn_wallpaper_actor(module::ModuleActorHandle module);

}  // namespace ostrel::app::actors::wallpaper
