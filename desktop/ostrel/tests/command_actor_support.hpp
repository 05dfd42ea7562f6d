/*
 * Feeds single commands to the command actor's handling on a test-driven io context and keeps what
 * comes out for the test to read. A test prepares the live store with edit_store, takes a context
 * from context(), passes a command to handle(), then drains the queues or looks at the shared
 * record of hook and dialog calls. The contexts of one fixture share its store, queues and record,
 * so a queue left undrained still holds what an earlier command sent.
 */
#pragma once
// A command actor context over a real store manager, with scripted fakes behind the actor
// handles: every request an actor would get lands in a channel that the test reads.
#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::testing {

template <class T>
std::vector<T> drain(async::Receiver<T>& receiver) {
  std::vector<T> out;
  while (auto value = receiver.try_recv()) out.push_back(std::move(*value));
  return out;
}

struct Recorded {
  std::vector<std::string> handlers;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> analytics;
  std::vector<std::string> crash_reports;
  std::vector<dialog::MessageDialogParams> dialogs;
  // Scripted by the test before the command runs: each dialog takes one from the front.
  std::deque<dialog::DialogAnswer> answers;
  // Readings of the monotonic clock, in order; the clock stands still once they run out.
  std::deque<std::chrono::steady_clock::time_point> now;
};

class ActorFixture : public async::testing::IoTest {
 protected:
  static constexpr size_t kCapacity = 64;

  store::StoreManagerHandle manager = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{kCapacity};
  async::Channel<player::PlayerActorRequest> player_queue{kCapacity};
  async::Channel<playback::PlaybackActorRequest> playback_queue{kCapacity};
  async::Channel<source_preview::SourcePreviewActorRequest> preview_queue{kCapacity};
  async::Channel<window::WindowActorRequest> window_queue{kCapacity};
  async::Channel<update::UpdateActorRequest> update_queue{kCapacity};
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  async::VirtualClock clock;
  // Copied into the hooks by context(), so a test sets it before it takes its context.
  scope::ExecutionScope execution_scope = scope::ExecutionScope::Prod;

  CommandActorContext context() {
    // Both sender fields feed the same queue, so one receiver shows the commands sent through
    // either.
    CommandActorContext c{{}, manager, store::store_view_new(manager), commands.sender, commands.sender};
    c.player.requests = RequestSender<player::PlayerActorRequest>(player::kActorName, player_queue.sender);
    c.playback.requests = RequestSender<playback::PlaybackActorRequest>(playback::kActorName, playback_queue.sender);
    c.source_preview.requests =
        RequestSender<source_preview::SourcePreviewActorRequest>(source_preview::kActorName, preview_queue.sender);
    c.window.requests = RequestSender<window::WindowActorRequest>(window::kActorName, window_queue.sender);
    c.update.requests = RequestSender<update::UpdateActorRequest>(update::kActorName, update_queue.sender);
    c.dialog.lock = std::make_shared<async::AsyncMutex<std::monostate>>();
    // The closures below hold the record itself and not the fixture, so it lives as long as any
    // hook does.
    auto r = recorded;
    c.dialog.show_message = [r](dialog::MessageDialogParams params)
        -> asio::awaitable<std::expected<dialog::DialogAnswer, ActorError>> {
      r->dialogs.push_back(params);
      // The dialog is recorded above first, so a test that scripts no answer still sees it, while
      // the handler gets an error.
      if (r->answers.empty()) co_return std::unexpected(ActorError{"no answer scripted"});
      auto answer = r->answers.front();
      r->answers.pop_front();
      co_return answer;
    };
    c.executor = io.get_executor();
    auto hooks = std::make_shared<CommandActorHooks>();
    hooks->analytics = [r](std::string name, std::vector<std::pair<std::string, std::string>> properties) {
      r->analytics.emplace_back(std::move(name), std::move(properties));
    };
    hooks->crash_report = [r](const ContextError& error, std::string_view message) {
      r->crash_reports.push_back(std::string(message) + ": " + error.text());
    };
    hooks->now = [r] {
      // Static, to keep the reading between calls: with t1 and t2 scripted, the calls return t1,
      // t2, t2 and so on. It is the clock's epoch until a first reading is taken.
      static std::chrono::steady_clock::time_point last{};
      if (!r->now.empty()) {
        last = r->now.front();
        r->now.pop_front();
      }
      return last;
    };
    hooks->clock = clock;
    hooks->execution_scope = execution_scope;
    hooks->handler_started = [r](std::string_view name) { r->handlers.emplace_back(name); };
    c.hooks = hooks;
    return c;
  }

  // Changes the live store directly, as a test's setup (not through commands).
  void edit_store(std::function<void(store::Store&)> edit) {
    // Manager and edit come as parameters, which the coroutine frame keeps; captures would live
    // only in the lambda object.
    auto change = [](store::StoreManagerHandle m, std::function<void(store::Store&)> e) -> asio::awaitable<void> {
      auto held = co_await m->store->write();
      e(*held);
    };
    async::testing::run_to_end(io, change(manager, std::move(edit)));
  }
  store::Store snapshot() {
    return async::testing::run_to_end(io, store::store_view_snapshot(store::store_view_new(manager)));
  }

  // Runs one command through the loop's handling and every task it started.
  void handle(const CommandActorContext& c, store::GenericCommand command) {
    async::testing::run_to_end(io, command_actor_handle_command(c, std::move(command)));
    // Work that waits for an actor's reply is still suspended after this: the test answers the
    // drained request and calls run() again.
    run();
  }
};

inline store::GenericCommand make_command(store::CommandKind kind, std::optional<store::Scope> scope = std::nullopt,
                                          std::optional<std::uint32_t> interaction = std::nullopt,
                                          std::optional<std::uint32_t> transaction = std::nullopt) {
  // The source window is left untouched, so the result stands for the program's own request, not a
  // page's.
  store::GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  c.interaction = interaction;
  c.transaction = transaction;
  return c;
}

}  // namespace ostrel::app::actors::command::testing
