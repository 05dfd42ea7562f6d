/*
 * Makes the shared error for an absent actor, so not_available("Import") reads "Import actor is
 * not available", and forwards event names to analytics.
 */
#include "process/main/runtime/actors/handle.hpp"

#include "ostrel/analytics/analytics.hpp"

namespace ostrel::app::actors {

ActorError not_available(std::string_view actor) { return ActorError{std::string(actor) + " actor is not available"}; }

void capture_analytics_event(std::string name) { ::ostrel::analytics::analytics_capture(std::move(name)); }

}  // namespace ostrel::app::actors
