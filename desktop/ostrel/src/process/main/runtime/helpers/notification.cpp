#include "process/main/runtime/helpers/notification.hpp"

#include <chrono>

#include "ostrel/store/timeline_changes.hpp"

namespace ostrel::app::runtime::helpers {

namespace {

asio::awaitable<std::expected<void, ContextError>> send(const CommandSender& sender, store::GenericCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(ContextError::of(std::string(sent.error().text())));
  co_return std::expected<void, ContextError>{};
}

}  // namespace

asio::awaitable<std::expected<std::string, ContextError>> notification_create(const CommandSender& sender,
                                                                              NewNotification fields) {
  store::Notification notification;
  notification.id = store::new_uuid_v4();
  notification.created_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  notification.title = std::move(fields.title);
  notification.description = std::move(fields.description);
  notification.kind = fields.kind;
  notification.progress = fields.progress;
  notification.foreground = fields.foreground;
  notification.closeable = fields.closeable;
  notification.actions = std::move(fields.actions);
  std::string id = notification.id;
  store::GenericCommand create = command_of(store::cmd::NotificationCreate{std::move(notification)});
  auto sent = co_await send(sender, std::move(create));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return id;
}

asio::awaitable<std::expected<void, ContextError>> notification_update(const CommandSender& sender,
                                                                       const std::string& id,
                                                                       store::NotificationUpdate update) {
  store::GenericCommand command = command_of(store::cmd::NotificationUpdate{std::move(update)});
  command.scope = store::Scope(store::NotificationScope{id});
  co_return co_await send(sender, std::move(command));
}

}  // namespace ostrel::app::runtime::helpers
