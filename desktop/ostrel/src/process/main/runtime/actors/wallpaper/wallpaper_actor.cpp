#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"

namespace ostrel::app::actors::wallpaper {

WallpaperActorHandle spawn_wallpaper_actor(module::ModuleActorHandle) {
  log_not_built(kActorName);
  return WallpaperActorHandle{};
}

}  // namespace ostrel::app::actors::wallpaper
