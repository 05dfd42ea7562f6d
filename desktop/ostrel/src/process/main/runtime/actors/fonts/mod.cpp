/*
 * Logs that the actor is not built and returns a default handle.
 */
#include "process/main/runtime/actors/fonts/mod.hpp"

namespace ostrel::app::actors::fonts {

FontsActor build_fonts_actor(task::TaskActorHandle) {
  log_not_built(kActorName);
  return FontsActor{};
}

}  // namespace ostrel::app::actors::fonts
