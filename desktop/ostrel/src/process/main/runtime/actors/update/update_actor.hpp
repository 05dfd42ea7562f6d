#pragma once
// The update actor: looks for a newer release (4 seconds after start-up, and whenever the user
// asks) and opens the update page. A check fetches the release document of the update site
// ("/current-release"), compares its stable version with the build version and shows "Update
// Available!" when it is newer; a check that the user asked for says "You're up to date!"
// otherwise. Requests are served one at a time, in order.
//
// The update site's base address is configuration (the environment variable
// OSTREL_UPDATE_SITE, https, or http to a loopback host): with none, no request is ever made and
// checks fail with "No update site is configured". Every request has a connect and a transfer
// time-out, and an answer whose status is not 2xx is refused, whatever its body.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/clock.hpp"
#include "ostrel/shell/open.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::update {

inline constexpr std::string_view kActorName = "Update";
inline constexpr std::string_view kUpdateTarget = "ostrel::process::main::runtime::actors::update";
inline constexpr size_t kRequestCapacity = 32;
inline constexpr std::string_view kUpdateSiteVariable = "OSTREL_UPDATE_SITE";

// The requests of this actor, as the command actor sends them: a check (by the user, or the
// silent one after start-up) and the opening of the update page.
namespace request {
struct CheckForUpdates {
  bool user_requested = false;
};
struct Update {};
}  // namespace request
using UpdateActorRequest = std::variant<request::CheckForUpdates, request::Update>;

struct UpdateActorHandle {
  RequestSender<UpdateActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

struct UpdateActorOptions {
  // The update site's base address (no trailing "/"); none: no request is made.
  std::optional<std::string> site;
  // The version compared with the stable channel; the build's own when empty.
  std::string current_version;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds transfer_timeout{30000};
  // The start-up delay and the transfer time-out run on it.
  async::Clock clock;
  std::chrono::milliseconds startup_delay{4000};
  // Hands the update page's address to the desktop; the system's opener when empty.
  std::function<shell::OpenResult(const std::string& url)> open_url;
};

// The site named by OSTREL_UPDATE_SITE when it is https or http to a loopback host; none (with a
// warning for a refused one) otherwise.
std::optional<std::string> update_site_from_environment();

UpdateActorHandle spawn_update_actor(asio::any_io_executor executor, runtime::CommandSender command_sender,
                                     UpdateActorOptions options = {});

}  // namespace ostrel::app::actors::update
