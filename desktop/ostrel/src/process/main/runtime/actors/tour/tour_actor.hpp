#pragma once
// The tour actor: twice a second it recomputes the tour variables of the open projects and lets
// the advice rules decide which hints the pages offer, creating ("advice.create") and closing
// ("advice.close") advice through the command actor. At most one global advice is created per
// tick, only while none exists; each project gets at most one per tick, only while no project
// advice exists anywhere; a rule whose advice was created once is never asked again. Advice
// that no rule knows is left alone and reported. A command that cannot be sent is logged and
// the tour goes on. Nobody addresses the actor.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/tour/variables.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::tour {

inline constexpr std::string_view kActorName = "Tour";
inline constexpr std::string_view kTourTarget = "ostrel::process::main::runtime::actors::tour";
inline constexpr std::chrono::milliseconds kTourPeriod{500};

struct TourActorOptions {
  async::Clock clock;
  async::CancellationToken stop;
  // Seconds since the Unix epoch; the system clock when empty.
  std::function<std::optional<double>()> wall_seconds;
  // The application's rules when empty.
  std::optional<AdviceRules> rules;
};

void spawn_tour_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                      runtime::CommandSender command_sender, TourActorOptions options = {});

}  // namespace ostrel::app::actors::tour
