/*
 * Runs the update requests: a loop takes them from a bounded queue and either checks the release
 * document or opens the update page. A check fetches the document on a blocking worker, compares
 * versions and, depending on the result and on who asked, posts a notification through the command
 * sender. Failures travel back to the loop as error values, where they are logged and the next
 * request is taken. The options are shared and constant once the loop starts. The start-up check
 * goes through the same queue as other requests, so it never overlaps with one.
 */
#include "process/main/runtime/actors/update/update_actor.hpp"

#include <cstdlib>
#include <memory>

#include "build_info.hpp"
#include "ostrel/async/blocking.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/http/get.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/main_process/gen/json.hpp"
#include "process/main/runtime/actors/update/semver.hpp"
#include "process/main/runtime/helpers/notification.hpp"

namespace ostrel::app::actors::update {

namespace {

using Outcome = std::expected<void, ContextError>;

// The release document's texts come from the update site: their control characters are escaped.
std::string debug_text(const main_process::VersionInfo& v) {
  return "VersionInfo { alpha: \"" + log::escape_controls(v.alpha) + "\", beta: \"" + log::escape_controls(v.beta) +
         "\", stable: \"" + log::escape_controls(v.stable) + "\" }";
}

// Without a `kind` the button carries no command, as with "Dismiss". `primary` is set only when
// true and otherwise keeps its default.
store::NotificationAction action(std::string label, std::optional<store::CommandKind> kind, bool primary) {
  store::NotificationAction a;
  a.label = std::move(label);
  if (kind) a.command = store::Box<store::GenericCommand>(runtime::command_of(std::move(*kind)));
  a.delete_ = true;
  if (primary) a.primary = true;
  return a;
}

// Turns each kind of failure into one error text: the blocking job, the transfer, the status and
// the JSON. `o` is held by reference across the suspension, so the caller must keep the options
// alive; the loop does so with its shared pointer.
asio::awaitable<std::expected<main_process::VersionInfo, ContextError>> fetch_version_info(const UpdateActorOptions& o) {
  http::GetRequest get;
  get.url = *o.site + "/current-release";
  get.connect_timeout = o.connect_timeout;
  get.timeout = o.transfer_timeout;
  get.now = [clock = o.clock] { return clock.now(); };  // the actor's times are all on its clock
  // The job owns its request, because it runs outside this coroutine and must not refer to its
  // frame.
  auto job = [get = std::move(get)] { return http::get(get); };
  auto answer = co_await async::spawn_blocking(std::move(job));
  // Two layers are unwrapped: the outer one fails when the blocking job itself did not deliver,
  // the inner one when the HTTP transfer failed. Only after both checks may `**answer` be read.
  if (!answer) co_return std::unexpected(ContextError::of(answer.error().text()));
  if (!*answer) co_return std::unexpected(ContextError::of("Failed to fetch the release document: " + answer->error().message));
  const http::Response& response = **answer;
  if (response.status < 200 || response.status > 299)
    co_return std::unexpected(ContextError::of("The update site answered with status " + std::to_string(response.status)));
  auto info = json::from_text<main_process::VersionInfo>(response.body);
  if (!info) {
    std::string text = "Failed to read the release document: " + info.error().message;
    if (info.error().line > 0)
      text += " at line " + std::to_string(info.error().line) + " column " + std::to_string(info.error().column);
    co_return std::unexpected(ContextError::of(std::move(text)));
  }
  co_return std::move(*info);
}

// `user` changes only the up-to-date case: a silent check then ends without a notification.
// Failures and a newer version are handled alike for both kinds of check.
asio::awaitable<Outcome> check(const UpdateActorOptions& o, const runtime::CommandSender& commands, bool user) {
  if (!o.site) co_return std::unexpected(ContextError::of("No update site is configured"));
  auto info = co_await fetch_version_info(o);
  if (!info) co_return std::unexpected(std::move(info.error()));
  log::info(kUpdateTarget, "Fetched version info: {}", debug_text(*info));
  auto newer = is_newer_version(o.current_version, info->stable);
  // Either version may be the one that did not parse; the error text quotes it.
  if (!newer) co_return std::unexpected(ContextError::of(newer.error()));
  runtime::helpers::NewNotification n;
  n.foreground = true;
  n.closeable = true;
  if (!*newer) {
    log::info(kUpdateTarget, "Current version is up to date. Current: {}, Remote: {}", o.current_version,
              log::outside(info->stable));
    // Being up to date still counts as success, so the loop logs no error. A remote version equal
    // to or older than the current one also ends up here.
    if (!user) co_return Outcome{};
    n.title = "You're up to date!";
    n.description = "You're using the latest version of Ostrel. No updates available.";
    n.kind = store::NotificationKind::Success;
    n.actions = {action("Dismiss", std::nullopt, false)};
  } else {
    log::info(kUpdateTarget, "Update available. Current: {}, Remote: {}", o.current_version, log::outside(info->stable));
    n.title = "Update Available!";
    n.description = "Get the newest features and fixes. Update now or see what's new.";
    n.kind = store::NotificationKind::Info;
    n.actions = {action("See what's new", store::CommandKind(store::cmd::RequestChangelogDialogOpen{}), false),
                 action("Update now", store::CommandKind(store::cmd::RequestUpdate{}), true)};
  }
  auto created = co_await runtime::helpers::notification_create(commands, std::move(n));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return Outcome{};
}

asio::awaitable<Outcome> open_update_page(const UpdateActorOptions& o) {
  if (!o.site) co_return std::unexpected(ContextError::of("No update site is configured"));
  // The version is the build's own constant: it goes in unencoded.
  auto open = [url = *o.site + "/update?from=" + o.current_version, opener = o.open_url] { return opener(url); };
  auto opened = co_await async::spawn_blocking(std::move(open));
  // The same context is put on both failures, the job's and the opener's, so the log shows which
  // step failed whichever layer it came from.
  if (!opened) co_return std::unexpected(ContextError::of(opened.error().text()).context("failed to open URL from launcher actor"));
  if (!*opened) {
    ContextError error = ContextError::of(opened->error().message);
    // The opener's underlying cause, if it gave one, is kept in the chain below its message.
    if (opened->error().cause) error.causes.push_back(*opened->error().cause);
    co_return std::unexpected(error.context("failed to open URL from launcher actor"));
  }
  co_return Outcome{};
}

// Takes the next request only after the current one has finished, so a slow transfer holds back
// those queued behind it. The loop ends when the queue yields no more requests.
asio::awaitable<void> update_actor_loop(async::Receiver<UpdateActorRequest> requests, runtime::CommandSender commands,
                                        std::shared_ptr<const UpdateActorOptions> options) {
  while (true) {
    auto request = co_await requests.recv();
    if (!request) co_return;
    Outcome outcome;
    if (const auto* c = std::get_if<request::CheckForUpdates>(&*request)) {
      outcome = co_await check(*options, commands, c->user_requested);
    } else {
      // The variant has two alternatives, so whatever is not a check is a request to open the
      // page. A third alternative would land here unless it gets its own branch.
      outcome = co_await open_update_page(*options);
    }
    // The error may quote the update site's document.
    if (!outcome) log::error(kUpdateTarget, "Failed to handle update request: {}", log::outside(outcome.error().text()));
  }
}

// Waits out the delay on the given clock, then queues a silent check. It holds its own copy of the
// handle, so the request queue keeps a sender at least until this task is done.
asio::awaitable<void> schedule_initial_update_check(UpdateActorHandle handle, async::Clock clock,
                                                    std::chrono::milliseconds delay) {
  co_await async::sleep_for(std::move(clock), delay);
  UpdateActorRequest startup{request::CheckForUpdates{false}};
  auto sent = co_await handle.requests.send(std::move(startup));
  if (!sent) log::error(kUpdateTarget, "Failed to schedule initial update check: {}", sent.error().message);
}

}  // namespace

std::optional<std::string> update_site_from_environment() {
  // The name is copied into a string because getenv needs a terminated text, which a string_view
  // does not promise. Unset and empty values both count as no site.
  const char* value = std::getenv(std::string(kUpdateSiteVariable).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string site(value);
  while (site.ends_with('/')) site.pop_back();
  if (!http::is_secure_or_loopback(site)) {
    log::warn(kUpdateTarget, "Ignoring the update site {}: it must be https", http::redact_url(site));
    return std::nullopt;
  }
  return site;
}

// Fills in the defaults, starts the loop and returns the handle. Without a site the loop still
// runs, so requests are accepted and each ends in a logged error.
UpdateActorHandle spawn_update_actor(asio::any_io_executor executor, runtime::CommandSender command_sender,
                                     UpdateActorOptions options) {
  if (options.current_version.empty()) options.current_version = ::ostrel::build::kVersion;
  if (!options.open_url) options.open_url = [](const std::string& url) { return shell::open_url(url); };
  // These three are copied out before `options` is moved into the loop below; reading them from it
  // afterwards would see a moved-from object.
  const bool configured = options.site.has_value();
  auto clock = options.clock;
  auto delay = options.startup_delay;
  auto [sender, receiver] = async::Channel<UpdateActorRequest>(kRequestCapacity);
  UpdateActorHandle handle;
  handle.requests = RequestSender<UpdateActorRequest>(kActorName, std::move(sender));
  async::spawn_detached(executor, update_actor_loop(std::move(receiver), std::move(command_sender),
                                                    std::make_shared<const UpdateActorOptions>(std::move(options))));
  // Without a site there is nothing to look at: no automatic check.
  if (configured) async::spawn_detached(executor, schedule_initial_update_check(handle, std::move(clock), delay));
  else log::info(kUpdateTarget, "No update site is configured: updates are not checked");
  return handle;
}

}  // namespace ostrel::app::actors::update
