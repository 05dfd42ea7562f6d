#pragma once
// The command actor fixture with direct changes of the store's root, for the handler tests.
#include <asio/executor_work_guard.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "command_actor_support.hpp"

namespace ostrel::app::actors::command::testing {

// Sets an environment variable (or removes it) for the life of the value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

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

  // Runs a task to its end whose work completes on another thread (the pool for blocking work):
  // the loop waits for that completion instead of running dry.
  template <class T>
  T run_blocking(asio::awaitable<T> task) {
    auto out = async::testing::start(io, std::move(task));
    io.restart();
    auto work = asio::make_work_guard(io);
    while (!out->done) io.run_one();
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }
};

}  // namespace ostrel::app::actors::command::testing
