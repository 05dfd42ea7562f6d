#include "process/main/runtime/actors/handle.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::app::actors {

ActorError not_available(std::string_view actor) { return ActorError{std::string(actor) + " actor is not available"}; }

void log_not_built(std::string_view actor) {
  ::ostrel::log::info(kRuntimeTarget, "{} actor is not built yet: start-up step skipped", actor);
}

}  // namespace ostrel::app::actors
