#pragma once
// The deep link actor: follows deep links.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Deep link actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::deep_link {

inline constexpr std::string_view kActorName = "Deep link";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct DeepLinkActorRequest {};

struct DeepLinkActorHandle {
  RequestSender<DeepLinkActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

DeepLinkActorHandle spawn_deep_link_actor(runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::deep_link
