#pragma once
// Notifications live in the store's application state and reach the pages with it; native code
// changes them only through commands that the command actor applies with every other command.
// Each helper builds the one command that creates, updates or deletes a notification, addressed
// to it by a notification scope, sends it on the command queue (waiting while the queue is full:
// a notification command is delayed, never dropped) and returns. They hold no state and log
// nothing: a caller logs a failure in its own words.
#include <asio/awaitable.hpp>

#include <chrono>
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
  std::optional<bool> foreground = true;
  // Left unset for a notification that becomes closeable only in its final state.
  std::optional<bool> closeable = true;
  std::vector<store::NotificationAction> actions;
};

// The creation time of a notification read at `now`: the whole seconds since the Unix epoch plus
// the nanoseconds over 1e9. A clock before the epoch is an error.
std::expected<double, ContextError> notification_created_at(std::chrono::system_clock::time_point now);

// Sends "notification.create" with the complete notification (a new lower-case UUID v4 as its
// id, created now, not closed); returns the id. Nothing is sent when the clock is before the
// epoch.
asio::awaitable<std::expected<std::string, ContextError>> notification_create(const CommandSender& sender,
                                                                              NewNotification notification);
// The same with the clock read given.
asio::awaitable<std::expected<std::string, ContextError>> notification_create_at(
    const CommandSender& sender, NewNotification notification, std::chrono::system_clock::time_point now);

// Sends "notification.update" with the changes to the notification of that id: an absent field
// stays as it is, `clear_description` and `clear_progress` remove those values.
asio::awaitable<std::expected<void, ContextError>> notification_update(const CommandSender& sender,
                                                                       const std::string& id,
                                                                       store::NotificationUpdate update);

// Sends "notification.delete" for the notification of that id.
asio::awaitable<std::expected<void, ContextError>> notification_delete(const CommandSender& sender,
                                                                       const std::string& id);

}  // namespace ostrel::app::runtime::helpers
