#pragma once
// The command actor fixture with direct changes of the store's root, for the handler tests.
#include "command_actor_support.hpp"

namespace ostrel::app::actors::command::testing {

class HandlerFixture : public ActorFixture {
 protected:
  // Runs `change` on the root under the store's write lock.
  template <class Change>
  void change_store(Change change) {
    async::testing::run_to_end(io, [](store::StoreManagerHandle m, Change f) -> asio::awaitable<int> {
      auto held = co_await m->store->write();
      f(held->root);
      co_return 0;
    }(manager, std::move(change)));
  }
};

}  // namespace ostrel::app::actors::command::testing
