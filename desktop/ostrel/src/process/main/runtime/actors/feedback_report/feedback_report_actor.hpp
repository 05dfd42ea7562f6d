#pragma once
// The feedback report actor: uploads the user's feedback reports to the maker's web API and
// reports the upload's progress as "feedback_reporting.status.update" commands (pending 0.1,
// 0.3, 0.6, then success or failure). It serves a bounded request queue of 32, one report at a
// time, and ends when every handle is gone. It is the runtime's account actor: the start-up's
// account step starts it, and the command actor's context holds it as `account`.
//
// A report is registered by a POST of its JSON form to the web API's "/feedback/report"; the
// diagnostics archive ("feedback.zip" in the temporary folder, removed afterwards whatever
// happens) is then streamed by PUT to the upload address of the answer, with up to five attempts
// while the failures look like network trouble. Every request has connect and transfer
// time-outs. Addresses must be https (plain http to 127.0.0.1 only where a test allows it), and
// with no web API address configured no request is made at all: the report fails at once.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::feedback_report {

inline constexpr std::string_view kActorName = "Feedback report";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::feedback_report";
inline constexpr size_t kRequestCapacity = 32;
inline constexpr int kMaxUploadAttempts = 5;

struct FeedbackReport {
  store::FeedbackReportKind kind = store::FeedbackReportKind::Bug;
  std::string description;
  std::optional<std::string> email;
  std::vector<std::filesystem::path> attachment_paths;
};

namespace request {
// Uploads the report; nothing answers, the status commands tell how it went.
struct Upload {
  FeedbackReport report;
};
}  // namespace request
using FeedbackReportActorRequest = std::variant<request::Upload>;

// The files that the user chose in the attachment picker of this run: only those are ever sent.
struct PickedAttachments {
  std::mutex mutex;
  std::set<std::string> paths;

  void add(const std::vector<std::string>& chosen) {
    std::lock_guard lock(mutex);
    paths.insert(chosen.begin(), chosen.end());
  }
  bool contains(const std::string& path) {
    std::lock_guard lock(mutex);
    return paths.contains(path);
  }
};

struct FeedbackReportActorHandle {
  RequestSender<FeedbackReportActorRequest> requests{kActorName};
  // Shared by every copy of the handle.
  std::shared_ptr<PickedAttachments> picked = std::make_shared<PickedAttachments>();

  bool available() const { return requests.available(); }
};

struct FeedbackReportOptions {
  // The web API's base address; none configured (empty) means no report is ever sent.
  std::string api_base;
  // Plain http to 127.0.0.1 is accepted as well as https (for tests against a local server).
  bool allow_loopback_http = false;
  std::string version;  // the application's version, for the system information line
  std::string system_info;  // the system information line; built from this machine when empty
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{30000};
  std::function<folders::Result<std::filesystem::path>()> temp_dir = folders::temp_dir;
  std::function<folders::Result<std::filesystem::path>()> logs_dir = folders::logs_dir;
  // The wait between two upload attempts; a timer wait on the runtime unless a test shortens it.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

// The options of the running application: the configured web API address, the real folders.
FeedbackReportOptions default_feedback_report_options();

// Owns the temporary archive of one upload and deletes it when dropped; a failed deletion is
// logged ("Failed to remove feedback report archive: " and the system's error) and nothing else.
class FeedbackReportArchive {
 public:
  explicit FeedbackReportArchive(std::filesystem::path path) : path_(std::move(path)) {}
  ~FeedbackReportArchive();
  FeedbackReportArchive(const FeedbackReportArchive&) = delete;
  FeedbackReportArchive& operator=(const FeedbackReportArchive&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether an upload failure looks like network trouble: its outermost message (not its causes),
// lower-cased, names a connection, a timeout, the network, a reset or broken connection, or an
// unreachable peer.
bool is_retryable_upload_error(const ContextError& error);

// The JSON body of the report request.
std::string feedback_report_request_body(const FeedbackReport& report, std::string_view system_info);

// Sends one report and publishes its outcome; never fails itself.
asio::awaitable<void> upload_feedback_report(FeedbackReport report, runtime::CommandSender command_sender,
                                             FeedbackReportOptions options);

asio::awaitable<void> feedback_report_actor_loop(async::Receiver<FeedbackReportActorRequest> requests,
                                                 runtime::CommandSender command_sender, FeedbackReportOptions options);

FeedbackReportActorHandle spawn_feedback_report_actor(asio::any_io_executor executor,
                                                      runtime::CommandSender command_sender,
                                                      FeedbackReportOptions options = default_feedback_report_options());

}  // namespace ostrel::app::actors::feedback_report
