#pragma once
// The deep link actor: follows deep links.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Deep link actor is not available".

#include <string>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::deep_link {

inline constexpr std::string_view kActorName = "Deep link";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor. The link is checked and followed by the actor; nothing answers.
namespace request {
struct Open {
  std::string url;
};
}  // namespace request
using DeepLinkActorRequest = std::variant<request::Open>;

struct DeepLinkActorHandle {
  RequestSender<DeepLinkActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

DeepLinkActorHandle spawn_deep_link_actor(runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::deep_link
