#pragma once
// The account actor: sends feedback reports and keeps the account state.
// It serves a bounded request queue of 32; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Account actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::account {

inline constexpr std::string_view kActorName = "Account";
inline constexpr size_t kRequestCapacity = 32;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct AccountActorRequest {};

struct AccountActorHandle {
  RequestSender<AccountActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

AccountActorHandle spawn_account_actor(runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::account
