/*
 * Turns notification changes into store commands and puts them on the command queue. Create,
 * update and delete each build a command kind, let one helper attach the notification's id as
 * scope, and let another await the send and convert its error. Creation first needs a valid clock
 * reading and makes the id itself, which the caller then uses for later updates or deletion.
 */
#include "process/main/runtime/helpers/notification.hpp"

#include "ostrel/store/timeline_changes.hpp"

namespace ostrel::app::runtime::helpers {

namespace {

// The sender is held by reference and an asio::awaitable starts only when awaited, so the sender
// must outlive the await.
asio::awaitable<std::expected<void, ContextError>> send(const CommandSender& sender, store::GenericCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(ContextError::of(std::string(sent.error().text())));
  co_return std::expected<void, ContextError>{};
}

store::GenericCommand addressed(store::CommandKind kind, const std::string& id) {
  store::GenericCommand command = command_of(std::move(kind));
  command.scope = store::Scope(store::NotificationScope{id});
  return command;
}

}  // namespace

// Splitting off the whole seconds leaves a remainder below one second: 1,500 ms after the epoch
// gives 1 + 500,000,000 / 1e9 = 1.5. The epoch itself is accepted and gives 0.
std::expected<double, ContextError> notification_created_at(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(ContextError::of("system clock is before the Unix epoch"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

asio::awaitable<std::expected<std::string, ContextError>> notification_create(const CommandSender& sender,
                                                                              NewNotification fields) {
  // The clock is read when the coroutine runs, not when the awaitable is made.
  const auto now = std::chrono::system_clock::now();
  co_return co_await notification_create_at(sender, std::move(fields), now);
}

asio::awaitable<std::expected<std::string, ContextError>> notification_create_at(
    const CommandSender& sender, NewNotification fields, std::chrono::system_clock::time_point now) {
  auto created_at = notification_created_at(now);
  if (!created_at) co_return std::unexpected(std::move(created_at.error()));
  store::Notification notification;
  notification.id = store::new_uuid_v4();
  notification.created_at = *created_at;
  notification.title = std::move(fields.title);
  notification.description = std::move(fields.description);
  notification.kind = fields.kind;
  notification.progress = fields.progress;
  notification.foreground = fields.foreground;
  notification.closeable = fields.closeable;
  notification.closed = false;
  notification.actions = std::move(fields.actions);
  // Copied before the notification is moved into the command, because the id is needed again for
  // the scope and the return value.
  std::string id = notification.id;
  store::GenericCommand create = addressed(store::cmd::NotificationCreate{std::move(notification)}, id);
  auto sent = co_await send(sender, std::move(create));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Reached only after the queue accepted the command; it does not mean that the store has applied
  // it yet.
  co_return id;
}

asio::awaitable<std::expected<void, ContextError>> notification_update(const CommandSender& sender,
                                                                       const std::string& id,
                                                                       store::NotificationUpdate update) {
  // The id is not looked up here, so success says nothing about whether such a notification
  // exists.
  store::GenericCommand command = addressed(store::cmd::NotificationUpdate{std::move(update)}, id);
  co_return co_await send(sender, std::move(command));
}

asio::awaitable<std::expected<void, ContextError>> notification_delete(const CommandSender& sender,
                                                                       const std::string& id) {
  // The command kind carries no data; the scope alone names what to delete.
  store::GenericCommand command = addressed(store::cmd::NotificationDelete{}, id);
  co_return co_await send(sender, std::move(command));
}

}  // namespace ostrel::app::runtime::helpers
