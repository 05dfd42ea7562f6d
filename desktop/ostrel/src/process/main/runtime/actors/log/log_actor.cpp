#include "process/main/runtime/actors/log/log_actor.hpp"

namespace ostrel::app::actors::log {

LogActor build_log_actor() {
  log_not_built(kActorName);
  return LogActor{};
}

}  // namespace ostrel::app::actors::log
