/*
 * Takes reports from a queue and carries each through registration, archive building and upload.
 * The loop awaits one report fully before it receives the next, so two reports do not share the
 * archive path at once. The steps return their errors upwards, and upload_feedback_report alone
 * turns the result into the final status. HTTP calls run as blocking jobs away from the coroutine,
 * and status commands go out between the steps.
 */
#include "process/main/runtime/actors/feedback_report/feedback_report_actor.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/diagnostics/diagnostics.hpp"
#include "ostrel/http/post.hpp"
#include "ostrel/http/transfer.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::feedback_report {

namespace fs = std::filesystem;
using Status = store::FeedbackReportingStatus;

namespace {

// Reaches both the system information line and the diagnostics archive through options.version.
constexpr std::string_view kApplicationVersion = "0.21.3";

// Strips six ASCII blanks from both ends, whatever the locale; text made only of blanks gives an
// empty string.
std::string trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// https, or plain http to 127.0.0.1 where allowed.
bool address_allowed(std::string_view url, const FeedbackReportOptions& options) {
  // The comparison is case-sensitive, so a scheme written in capitals is refused.
  if (url.starts_with("https://")) return true;
  if (!options.allow_loopback_http || !url.starts_with("http://127.0.0.1")) return false;
  const auto rest = url.substr(std::string_view("http://127.0.0.1").size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

// A closed channel is only logged, so a report goes on even when its status reaches nobody.
asio::awaitable<void> publish(const runtime::CommandSender& sender, Status status) {
  store::GenericCommand command = runtime::command_of(store::cmd::FeedbackReportingStatusUpdate{std::move(status)});
  auto sent = co_await sender.send(std::move(command));
  if (!sent) ::ostrel::log::error(kTarget, "Failed to publish feedback reporting status: channel closed");
}

asio::awaitable<void> publish_pending(const runtime::CommandSender& sender, double progress) {
  Status pending(Status::Pending{progress});
  co_await publish(sender, std::move(pending));
}

// Joins with a comma and a space: "A: 1" and "B: 2" give "A: 1, B: 2".
std::string headers_text(const std::vector<std::string>& headers) {
  std::string out;
  for (const auto& h : headers) out += (out.empty() ? "" : ", ") + h;
  return out;
}

// One PUT of the archive: the status of any answer, or the transfer's failure.
asio::awaitable<std::expected<void, ContextError>> upload_once(const fs::path& archive, const std::string& url,
                                                               const FeedbackReportOptions& options) {
  http::PutFileRequest put;
  put.url = url;
  put.file = archive;
  put.headers = {"Content-Type: application/zip"};
  put.limits.connect = options.connect_timeout;
  put.limits.stall = options.stall_timeout;
  // The job owns the whole request, so the blocking work holds no reference into this coroutine.
  auto job = [put = std::move(put)] { return http::put_file(put); };
  auto outcome = co_await async::spawn_blocking(std::move(job));
  // There are two layers of failure: the outer one is the blocking job's own, the inner one is the
  // transfer's. Both must be checked before the answer is read.
  if (!outcome) co_return std::unexpected(ContextError::of(outcome.error().text()));
  if (!*outcome) co_return std::unexpected(ContextError::of(outcome->error().message));
  const auto& answer = **outcome;
  ::ostrel::log::info(kTarget, "Feedback report archive uploaded: {}", answer.status);
  // The answer's headers go below the status, so that a header (such as "Connection") never
  // makes an answered attempt look like network trouble.
  if (answer.status < 200 || answer.status > 299)
    co_return std::unexpected(ContextError{"Failed to upload feedback report archive: " + std::to_string(answer.status),
                                           {headers_text(answer.headers)}});
  co_return std::expected<void, ContextError>{};
}

asio::awaitable<std::expected<void, ContextError>> upload_with_retries(const fs::path& archive, const std::string& url,
                                                                       const FeedbackReportOptions& options) {
  // Counts failed attempts; it equals the attempts made whenever an error is handled below.
  int failures = 0;
  for (;;) {
    ::ostrel::log::info(kTarget, "Uploading feedback report attachment...");
    auto attempt = co_await upload_once(archive, url, options);
    if (attempt) {
      if (failures > 0) ::ostrel::log::info(kTarget, "Feedback attachment upload succeeded after {} retries", failures);
      co_return attempt;
    }
    ++failures;
    // Only the message is examined, so an answered attempt such as "Failed to upload feedback
    // report archive: 503" names no network word and ends the upload at once. The fifth failure
    // ends it too, as 5 < 5 is false.
    if (is_retryable_upload_error(attempt.error()) && failures < kMaxUploadAttempts) {
      // The wait doubles from one second: failures 1 to 4 give 1, 2, 4 and 8 seconds. The cap of
      // 10 would first matter after a fifth failure, which is not retried.
      const double delay = std::min(std::pow(2.0, failures - 1), 10.0);
      ::ostrel::log::warn(kTarget, "Upload attempt {} failed: {}. Retrying in {:.1f} seconds...", failures,
                attempt.error().text(), delay);
      auto wait = options.wait(std::chrono::milliseconds(static_cast<long>(delay * 1000)));
      co_await std::move(wait);
      continue;
    }
    ::ostrel::log::error(kTarget, "Failed to upload feedback attachment after {} attempts: {}", failures, attempt.error().text());
    // The caller gets the error of the last attempt; earlier ones are found only in the log.
    co_return attempt;
  }
}

// Runs the steps in a fixed order and stops at the first error. The references must stay valid
// until it ends, which upload_feedback_report ensures by awaiting it with its own parameters.
asio::awaitable<std::expected<void, ContextError>> send_feedback_report(const FeedbackReport& report,
                                                                        const runtime::CommandSender& sender,
                                                                        const FeedbackReportOptions& options) {
  ::ostrel::log::info(kTarget, "Sending feedback...");
  // Published before the checks, so even a report that is refused at once shows as pending before
  // it fails.
  co_await publish_pending(sender, 0.1);
  if (options.api_base.empty())
    co_return std::unexpected(ContextError::of("Feedback reports are not available: no web API address is configured"));
  // The parts are joined as plain text, so the base is expected without a trailing slash.
  const std::string report_url = options.api_base + "/feedback/report";
  if (!address_allowed(report_url, options))
    co_return std::unexpected(ContextError::of("Feedback reports are only sent over https"));

  const std::string system_info =
      options.system_info.empty() ? diagnostics::system_info_line(options.version) : options.system_info;
  http::Request post;
  post.url = report_url;
  post.body = feedback_report_request_body(report, system_info);
  post.headers = {"Content-Type: application/json"};
  post.timeout = options.request_timeout;
  auto job = [post = std::move(post)] { return http::post(post); };
  auto posted = co_await async::spawn_blocking(std::move(job));
  // As in upload_once, the job's failure comes before the request's own.
  if (!posted) co_return std::unexpected(ContextError::of(posted.error().text()));
  if (!*posted) co_return std::unexpected(ContextError::of(posted->error().message));
  const auto& answer = **posted;
  if (answer.status == 401) {
    ::ostrel::log::error(kTarget, "Failed to send feedback: unauthorized");
    co_return std::unexpected(ContextError::of("Unauthorized"));
  }
  // The answer's body goes to the log only; the user's status gets the short message.
  if (answer.status < 200 || answer.status > 299) {
    ::ostrel::log::error(kTarget, "Failed to send feedback: {} (status_code={})", answer.body, answer.status);
    co_return std::unexpected(ContextError::of("Failed to send feedback"));
  }
  // The report is registered by now, so a failure from here on is published as a failure although
  // the POST succeeded.
  auto response = diagnostics::read_feedback_response(answer.body);
  if (!response) co_return std::unexpected(ContextError::of(response.error().message));
  ::ostrel::log::info(kTarget, "Received feedback report ID: {}", response->report_id);
  co_await publish_pending(sender, 0.3);
  if (!response->attachment_upload_url) {
    ::ostrel::log::error(kTarget, "No attachment upload URL received");
    co_return std::unexpected(ContextError::of("No attachment upload URL received"));
  }
  const std::string upload_url = *response->attachment_upload_url;
  // The address comes from the server's answer and is held to the same rule as the base, before
  // any file is written.
  if (!address_allowed(upload_url, options))
    co_return std::unexpected(ContextError::of("The attachment upload address is not an https address"));

  ::ostrel::log::info(kTarget, "Preparing feedback attachments...");
  auto temp = options.temp_dir();
  if (!temp) co_return std::unexpected(ContextError::of(temp.error().text()));
  const fs::path archive_path = *temp / "feedback.zip";
  std::error_code ec;
  // An archive left by an earlier run is removed first. If that fails, the report ends before the
  // guard below exists.
  if (fs::exists(archive_path, ec)) {
    fs::remove(archive_path, ec);
    if (ec) co_return std::unexpected(ContextError::of(ec.message()));
  }
  // Declared before the build, so each later return deletes the file, including a partly written
  // one after a failed build.
  FeedbackReportArchive archive(archive_path);
  // A logs folder that cannot be found does not end the report here; its error is handed to the
  // archive builder in place of the path.
  diagnostics::Result<fs::path> logs = std::unexpected(diagnostics::DiagnosticsError{""});
  if (auto found = options.logs_dir()) logs = *found;
  else logs = std::unexpected(diagnostics::DiagnosticsError{found.error().text()});
  fs::path output = archive_path;
  std::vector<fs::path> attachments = report.attachment_paths;
  std::optional<std::string> message = report.description;
  std::string version = options.version;
  auto building = diagnostics::build_diagnostics_archive(std::move(logs), std::move(output), std::move(attachments),
                                                         std::move(message), std::move(version));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(ContextError::of(built.error().message));
  // This is the last pending value: it stands through all upload attempts and their waits.
  co_await publish_pending(sender, 0.6);
  // Awaiting here keeps the guard alive until the last attempt is over; the file must exist for
  // every retry.
  co_return co_await upload_with_retries(archive.path(), upload_url, options);
}

}  // namespace

// Leaves wait and system_info empty; they are filled in when a report is sent. Loopback http stays
// off.
FeedbackReportOptions default_feedback_report_options() {
  FeedbackReportOptions options;
  options.api_base = diagnostics::api_base_url();
  options.version = std::string(kApplicationVersion);
  return options;
}

FeedbackReportArchive::~FeedbackReportArchive() {
  std::error_code ec;
  // With an error code, remove does not throw for a file system error, which matters in a
  // destructor. It returns false without an error when there was no file, so that case is logged
  // as "no such file".
  if (!fs::remove(path_, ec) || ec)
    ::ostrel::log::error(kTarget, "Failed to remove feedback report archive: {}",
               ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
}

bool is_retryable_upload_error(const ContextError& error) {
  std::string text = error.message;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // non-ASCII bytes can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view needle : {"connection", "timeout", "network", "forcibly closed", "connection reset",
                                  "os error 10054", "broken pipe", "unreachable"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

std::string feedback_report_request_body(const FeedbackReport& report, std::string_view system_info) {
  diagnostics::FeedbackReportRequest request;
  // An address made only of blanks counts as none and leaves the field unset.
  if (report.email) {
    auto email = trimmed(*report.email);
    if (!email.empty()) request.email = std::move(email);
  }
  // Every kind but Idea is sent as Bug; the severity below still tells the kinds apart.
  request.type = report.kind == store::FeedbackReportKind::Idea ? diagnostics::FeedbackType::Idea
                                                                : diagnostics::FeedbackType::Bug;
  // Sends the enum's numeric value, so reordering the kinds changes what the server receives.
  request.severity = static_cast<int32_t>(report.kind);
  request.context = "app";
  request.description = std::string(system_info) + "\n\n" + report.description;
  // True even when the user picked no files, since the diagnostics archive is uploaded with every
  // report.
  request.has_attachment = true;
  return diagnostics::feedback_request_json(request);
}

asio::awaitable<void> upload_feedback_report(FeedbackReport report, runtime::CommandSender command_sender,
                                             FeedbackReportOptions options) {
  // Must be set before sending, because calling an empty std::function throws on the first retry.
  if (!options.wait) {
    options.wait = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      async::Clock clock = async::Clock::steady();
      co_await async::sleep_for(std::move(clock), d);
    };
  }
  auto sent = co_await send_feedback_report(report, command_sender, options);
  if (sent) {
    ::ostrel::log::info(kTarget, "Feedback sent successfully");
    Status success(Status::Success{});
    co_await publish(command_sender, std::move(success));
  } else {
    ::ostrel::log::error(kTarget, "Failed to send feedback: {}", sent.error().text());
    // The status carries only the outermost message, while the log line above has the full text.
    Status failure(Status::Failure{sent.error().message});
    co_await publish(command_sender, std::move(failure));
  }
}

asio::awaitable<void> feedback_report_actor_loop(async::Receiver<FeedbackReportActorRequest> requests,
                                                 runtime::CommandSender command_sender,
                                                 FeedbackReportOptions options) {
  for (;;) {
    auto next = co_await requests.recv();
    if (!next) co_return;
    // The variant has a single alternative, so std::get cannot fail; a second request type would
    // need a dispatch here.
    auto& upload = std::get<request::Upload>(*next);
    // The sender and the options are copied for each report, since the loop needs them again for
    // the next one.
    auto running = upload_feedback_report(std::move(upload.report), command_sender, options);
    co_await std::move(running);
  }
}

FeedbackReportActorHandle spawn_feedback_report_actor(asio::any_io_executor executor,
                                                      runtime::CommandSender command_sender,
                                                      FeedbackReportOptions options) {
  auto [sender, receiver] = async::Channel<FeedbackReportActorRequest>(kRequestCapacity);
  async::spawn_detached(executor, feedback_report_actor_loop(std::move(receiver), std::move(command_sender),
                                                             std::move(options)));
  FeedbackReportActorHandle handle;
  // The sender is moved into the handle and no copy stays behind, so the actor itself does not
  // keep its own queue open.
  handle.requests = RequestSender<FeedbackReportActorRequest>(kActorName, std::move(sender));
  return handle;
}

}  // namespace ostrel::app::actors::feedback_report
