#pragma once
// Notifications as the command actor's handlers and the export actor show them: created and
// changed by commands sent to the command actor.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::runtime::helpers {

struct NewNotification {
  std::string title;
  std::optional<std::string> description;
  store::NotificationKind kind = store::NotificationKind::Info;
  std::optional<double> progress;
  bool foreground = true;
  // Left unset for a notification that becomes closeable only in its final state.
  std::optional<bool> closeable = true;
  std::vector<store::NotificationAction> actions;
};

// Sends "notification.create" with a new id and the current time; returns the id.
asio::awaitable<std::expected<std::string, ContextError>> notification_create(const CommandSender& sender,
                                                                              NewNotification notification);

// Sends "notification.update" addressed to the notification.
asio::awaitable<std::expected<void, ContextError>> notification_update(const CommandSender& sender,
                                                                       const std::string& id,
                                                                       store::NotificationUpdate update);

}  // namespace ostrel::app::runtime::helpers
