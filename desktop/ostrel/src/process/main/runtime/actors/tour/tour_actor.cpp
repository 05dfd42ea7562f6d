/*
 * Runs a detached loop that, on each tick, takes one snapshot of the store and then creates or
 * closes advice from it. The previous tick's variables feed the next computation, so rules can
 * judge change over time. Everything a tick decides rests on the advice listed at its start: what
 * it creates itself is considered for closing on a later tick at the earliest. The set of advice
 * already offered lives only in the loop's frame and starts empty with each spawn.
 */
#include "process/main/runtime/actors/tour/tour_actor.hpp"

#include <chrono>
#include <set>
#include <utility>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::tour {

namespace {

// (project id, advice id); the project id is empty for global advice.
using AdviceKey = std::pair<std::string, std::string>;

// A system clock set before the epoch gives no value instead of a negative one; 1500 ms after it
// gives 1.5.
std::optional<double> system_wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration<double>(since).count();
}

asio::awaitable<void> send_logged(const runtime::CommandSender& commands, store::GenericCommand command) {
  auto sent = co_await commands.send(std::move(command));
  if (!sent) log::error(kTourTarget, "Failed to send tour command: {}", sent.error().text());
}

asio::awaitable<void> tour_actor_loop(runtime::StoreManagerHandle store_manager, runtime::CommandSender commands,
                                      TourActorOptions options) {
  const AdviceRules rules = options.rules ? *options.rules : advice_rules();
  async::Interval ticks(options.clock, kTourPeriod);
  // Computed once before the first tick, so that tick already has a baseline to compare with.
  std::optional<TourVariables> previous;
  {
    auto store = co_await store_manager->store->read();
    previous = compute_tour_variables(std::nullopt, store->root, options.clock.now(), options.wall_seconds());
  }
  std::set<AdviceKey> shown;
  while (true) {
    auto woke = co_await async::select(options.stop, ticks);
    // Index 0 is the stop token, the first argument of select; a stop is noticed only here, so a
    // tick under way finishes first.
    if (woke.index() == 0) co_return;

    TourVariables variables;
    std::set<AdviceKey> existing;
    {
      // Variables and advice keys are read under one lock so they describe the same state; the
      // block releases it before any command is awaited.
      auto store = co_await store_manager->store->read();
      variables = compute_tour_variables(previous, store->root, options.clock.now(), options.wall_seconds());
      for (const auto& [id, advice] : store->root.app.advices) existing.emplace("", id);
      for (const auto& [project_id, project] : store->root.projects)
        for (const auto& [id, advice] : project.advices) existing.emplace(project_id, id);
    }
    // Pairs sort by project id first and the empty string sorts lowest, so global advice, if any,
    // is at the front: ("", "a") comes before ("p1", "a").
    const bool any_global = !existing.empty() && existing.begin()->first.empty();
    bool any_project = false;
    for (const auto& key : existing) any_project = any_project || !key.first.empty();

    if (!any_global) {
      for (const auto& rule : rules.global) {
        if (shown.contains({"", rule->id()})) continue;
        auto advice = rule->evaluate(variables);
        if (!advice) continue;
        // Must precede the move of the advice below. The check above looks up the rule's id, so
        // offering once depends on the advice carrying that same id.
        shown.emplace("", advice->id);
        store::GenericCommand create = runtime::command_of(store::cmd::AdviceCreate{std::move(*advice)});
        co_await send_logged(commands, std::move(create));
        break;
      }
    }
    // Not updated inside the loop: with no project advice yet, p1 and p2 can both get one in this
    // tick.
    if (!any_project) {
      for (const auto& [project_id, project] : variables.projects) {
        for (const auto& rule : rules.project) {
          if (shown.contains({project_id, rule->id()})) continue;
          auto advice = rule->evaluate(project_id, project, variables);
          if (!advice) continue;
          shown.emplace(project_id, advice->id);
          store::GenericCommand create = runtime::command_of(store::cmd::AdviceCreate{std::move(*advice)});
          create.scope = store::Scope(store::ProjectScope{project_id});
          co_await send_logged(commands, std::move(create));
          break;
        }
      }
    }
    for (const auto& [project_id, id] : existing) {
      if (project_id.empty()) {
        const AdviceGlobalRule* rule = nullptr;
        for (const auto& r : rules.global)
          if (!rule && r->id() == id) rule = r.get();
        if (!rule) {
          log::warn(kTourTarget, "Could not find advice global rule for {}", id);
          continue;
        }
        if (!rule->should_close(variables)) continue;
        store::GenericCommand close = runtime::command_of(store::cmd::AdviceClose{id});
        co_await send_logged(commands, std::move(close));
      } else {
        const AdviceProjectRule* rule = nullptr;
        for (const auto& r : rules.project)
          if (!rule && r->id() == id) rule = r.get();
        if (!rule) {
          log::warn(kTourTarget, "Could not find advice project rule for {}", id);
          continue;
        }
        // Throws if the project is absent, so the variables must cover every project that holds
        // advice.
        const auto& project = variables.projects.at(project_id);
        if (!rule->should_close(project_id, project, variables)) continue;
        store::GenericCommand close = runtime::command_of(store::cmd::AdviceClose{id});
        close.scope = store::Scope(store::ProjectScope{project_id});
        co_await send_logged(commands, std::move(close));
      }
    }
    previous = std::move(variables);
  }
}

}  // namespace

void spawn_tour_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                      runtime::CommandSender command_sender, TourActorOptions options) {
  // The loop calls this function unconditionally, and calling an empty one would throw.
  if (!options.wall_seconds) options.wall_seconds = system_wall_seconds;
  async::spawn_detached(executor, tour_actor_loop(std::move(store_manager), std::move(command_sender), std::move(options)));
}

}  // namespace ostrel::app::actors::tour
