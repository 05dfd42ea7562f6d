#include "process/main/runtime/actors/fonts/fonts_actor.hpp"

namespace ostrel::app::actors::fonts {

FontsActor build_fonts_actor(task::TaskActorHandle) {
  log_not_built(kActorName);
  return FontsActor{};
}

}  // namespace ostrel::app::actors::fonts
