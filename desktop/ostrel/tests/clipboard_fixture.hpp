// A command actor whose clipboard runs its work on a main-thread queue the test drains: the
// handlers and the main thread's jobs run in turn until neither has anything left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "command_actor_support.hpp"
#include "process/main/runtime/actors/command/handlers/clipboard.hpp"

namespace ostrel::app::actors::command::testing {

class ClipboardFixture : public ActorFixture {
 protected:
  std::shared_ptr<::ostrel::window::WindowEventQueue> main_queue = ::ostrel::window::WindowEventQueue::create();

  CommandActorContext clipboard_context() {
    auto c = context();
    c.clipboard = clipboard::ClipboardActor{true, ::ostrel::window::WindowHandle(main_queue), manager, commands.sender};
    return c;
  }
  // Runs the handler and the main thread's jobs (the clipboard access) until neither has work.
  void handle_with_main(const CommandActorContext& c, store::GenericCommand command) {
    auto out = async::testing::start(io, command_actor_handle_command(c, std::move(command)));
    for (int round = 0; round < 100; ++round) {
      run();
      auto packet = main_queue->try_pop();
      if (!packet) break;
      std::get<::ostrel::window::request::RunOnMain>(packet->request).job();
    }
    run();
    ASSERT_TRUE(out->done);
  }
  void put_project(store::Project project) {
    edit_store([&](store::Store& store) { store.root.projects[project.id] = project; });
  }
};

}  // namespace ostrel::app::actors::command::testing
