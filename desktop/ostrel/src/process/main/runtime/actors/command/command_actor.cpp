/*
 * Takes commands from a queue one at a time and carries each through its effect handler, the store
 * and the post-apply effects. start_command_actor copies the handles into a context and moves it,
 * with the queue's receiver, into a detached loop. A command can end early when the handler fails
 * or has dealt with it fully, when a settings folder is refused, or when the store rejects it.
 * Such failures are reported and the loop goes on. Two signals govern the end: the owner cancels
 * `request`, and the loop cancels `done`.
 */
#include "process/main/runtime/actors/command/command_actor.hpp"

#include <asio/this_coro.hpp>

#include "ostrel/analytics/analytics.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/handlers/periphery.hpp"

namespace ostrel::app::actors::command {

namespace {

constexpr std::chrono::milliseconds kSlowHandler{10};

// Turns the flat list of causes into a chain, each nested in the one before: a message with causes
// {a, b} becomes message, then a, then b.
error_reporting::ReportedError reported_error(const ContextError& error) {
  error_reporting::ReportedError out{"Error", error.message, {}, {}};
  error_reporting::ReportedError* tail = &out;
  for (const auto& cause : error.causes) {
    tail->causes.push_back(error_reporting::ReportedError{"Error", cause, {}, {}});
    // Each node gets a single child, so no later push_back moves the element that tail points to.
    tail = &tail->causes.back();
  }
  return out;
}

// The analytics event that the loop itself sends for a command, if any.
const char* loop_analytics_event(const store::GenericCommand& command) {
  using store::CommandKindId;
  switch (command.kind.id()) {
    case CommandKindId::RequestProjectExportVideo:
      return "project.export_video.requested";
    case CommandKindId::RequestProjectExportRecordingsDialogOpen:
      return "project.export_recordings.dialog.open";
    case CommandKindId::FeedbackReportingDialogOpen:
      return "feedback.dialog.open";
    case CommandKindId::RequestFeedbackReportingSend:
      return "feedback.send.requested";
    // Only the two outcomes are counted; an update without a status, or with another one, sends no
    // event.
    case CommandKindId::FeedbackReportingStatusUpdate: {
      const auto* update = command.kind.get_if<store::cmd::FeedbackReportingStatusUpdate>();
      if (!update || !update->status) return nullptr;
      if (update->status->is<store::FeedbackReportingStatus::Success>()) return "feedback.send.succeeded";
      if (update->status->is<store::FeedbackReportingStatus::Failure>()) return "feedback.send.failed";
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// Over 10 ms: whole seconds above zero or nanoseconds above 10000000; exactly 10 ms is not slow.
void warn_if_slow(std::chrono::steady_clock::duration elapsed, std::string_view what,
                  const store::GenericCommand& command) {
  if (elapsed <= kSlowHandler) return;
  // The cast rounds down: 10.9 ms is over the limit and is logged as 10ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::warn(kCommandTarget, "{} for command '{}' took {}ms to complete", what, store::command_kind_name(command.kind),
            ms);
}

void report_failure(const CommandActorContext& context, const ContextError& error) {
  log::error(kCommandTarget, "Failed to handle command: {}", error.text());
  if (context.hooks->crash_report) context.hooks->crash_report(error, "error while handling command");
}

}  // namespace

// The execution scope is read once here and stays the same for as long as the hooks are used.
// Members not set here keep their defaults.
CommandActorHooks CommandActorHooks::process_defaults() {
  CommandActorHooks hooks;
  hooks.analytics = [](std::string name, std::vector<std::pair<std::string, std::string>> properties) {
    analytics::analytics_capture(std::move(name), properties);
  };
  hooks.crash_report = [](const ContextError& error, std::string_view message) {
    error_reporting::report_error_with_message(reported_error(error), message);
  };
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  hooks.execution_scope = scope::execution_scope();
  return hooks;
}

// The initialisers follow the member order, with the ActorHandles base first. Both senders have
// the same type, so swapping them would still compile. The shutdown token keeps its default until
// start_command_actor sets it.
CommandActorContext command_actor_context(RuntimeContext& c, std::shared_ptr<const CommandActorHooks> hooks) {
  return CommandActorContext{{c.handles}, c.store_manager, c.store_view, c.command_sender, c.command_sender_for_tasks,
                             c.executor, std::move(hooks)};
}

asio::awaitable<void> command_actor_handle_command(const CommandActorContext& context,
                                                   store::GenericCommand command) {
  const auto& hooks = *context.hooks;
  // Sent before the handler runs, so the event is counted even if the command fails afterwards.
  if (const char* event = loop_analytics_event(command); event && hooks.analytics) hooks.analytics(event, {});

  const auto dispatch_started = hooks.now();
  auto dispatched = dispatch_command(context, command);
  if (!dispatched) {
    report_failure(context, dispatched.error());
    co_return;
  }
  warn_if_slow(hooks.now() - dispatch_started, "Effect handler", command);
  // True means that the handler has dealt with the command completely, so neither the store nor
  // the post-apply effects see it.
  if (*dispatched) co_return;

  // A folder that a page's whole-settings update would set is checked here, in the loop, so that
  // the command keeps its place and its effects after the store.
  if (command.source_window && command.kind.get_if<store::cmd::SettingsUpdate>()) {
    // A value is the refusal and ends the command before the store changes; an empty result lets
    // it through. Updates without a source window skip this check.
    if (auto refused = co_await handlers::refuse_page_settings_folder(context.store_view, command)) {
      report_failure(context, ContextError::of(std::move(*refused)));
      co_return;
    }
  }

  // The store applies (and history keeps) a copy; the received command goes on to the effects.
  store::GenericCommand applied = command;
  auto changed = co_await store::store_manager_apply_command(context.store_manager, std::move(applied));
  // The effects below must not run for a change that the store did not take.
  if (!changed) {
    report_failure(context, ContextError::of(store::store_error_display(changed.error())));
    co_return;
  }

  const auto effects_started = hooks.now();
  dispatch_post_apply_effects(context, command);
  warn_if_slow(hooks.now() - effects_started, "Effect handler (post-store)", command);
}

asio::awaitable<void> command_actor_loop(CommandActorContext context, runtime::CommandReceiver receiver,
                                         ShutdownSignal shutdown) {
  while (true) {
    // The shutdown request is looked at first: once it is there no queued command is handled,
    // whether it came while the loop waited or while it handled a command.
    auto event = co_await async::select(shutdown.request, receiver);
    if (event.index() == 0) break;
    auto command = std::get<1>(std::move(event));
    if (!command) {
      log::error(kCommandTarget, "External command channel closed");
      break;
    }
    co_await command_actor_handle_command(context, std::move(*command));
  }
  // Reached after a stop and after a closed queue alike, so the handle stops being available in
  // both cases.
  shutdown.done.cancel();
  // Commands still queued are dropped unhandled; later sends fail.
  receiver.close();
}

CommandActorHandle start_command_actor(RuntimeContext context) {
  return start_command_actor(std::move(context), CommandActorHooks::process_defaults());
}

CommandActorHandle start_command_actor(RuntimeContext context, CommandActorHooks hooks) {
  auto shared_hooks = std::make_shared<const CommandActorHooks>(std::move(hooks));
  CommandActorContext actor = command_actor_context(context, std::move(shared_hooks));
  CommandActorHandle handle;
  // A handle starts out with a stopped signal; without this live one it would look unavailable
  // from the start.
  handle.shutdown = ShutdownSignal{};
  // The same token that the loop watches, so one cancel ends both the loop and the outside waits
  // of handler tasks.
  actor.shutdown = handle.shutdown.request;
  auto executor = context.executor;
  async::spawn_detached(executor,
                        command_actor_loop(std::move(actor), std::move(context.command_receiver), handle.shutdown));
  return handle;
}

}  // namespace ostrel::app::actors::command
