#pragma once
// Crash reporting: handled errors (and the program's fatal failures) sent as JSON reports to a
// crash-report service, with the release, the fixed server name "client", the tags "service"
// and "timezone", the newest 100 breadcrumbs and, for report_error_with_message, the extra
// "message". The endpoint is configuration and empty by default: without one nothing is
// installed and every operation does nothing. Reports are posted on a background thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::error_reporting {

inline constexpr std::string_view kFilterTarget = "ostrel_error_reporting::filters";
inline constexpr size_t kMaxBreadcrumbs = 100;
inline constexpr std::chrono::seconds kShutdownFlush{2};

struct ErrorReportingConfig {
  std::string release;
  std::string service;
  bool enabled = false;
  bool debug = false;
  // The ingestion address (https; it may carry the service's key as its user part). Empty: no
  // client is installed. Never logged with its key.
  std::string endpoint;
};

enum class BreadcrumbLevel { Debug, Info, Warning, Error };
std::string_view breadcrumb_level_name(BreadcrumbLevel level);

struct Breadcrumb {
  std::string category;
  std::string message;
  BreadcrumbLevel level = BreadcrumbLevel::Info;
  double timestamp = 0;  // Unix seconds
};

// One error of a cause chain: the outermost first.
struct ExceptionEntry {
  std::string type;
  std::string value;
  std::string stacktrace;  // the error's own backtrace, when one was captured
};

// A general error value: a message, its type name and its causes.
struct ReportedError {
  std::string type = "Error";
  std::string message;
  std::vector<ReportedError> causes;  // the next cause first (a chain, usually of length 0 or 1)
  std::string backtrace;
};

struct Report {
  std::string event_id;
  double timestamp = 0;
  std::string level = "error";
  std::string release;
  std::string server_name = "client";
  std::vector<std::pair<std::string, std::string>> tags;   // sorted by key
  std::vector<std::pair<std::string, std::string>> extra;  // "message" when given
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<ExceptionEntry> exceptions;
};

// The report's JSON body.
std::string report_json(const Report& report);
// The chain of an error as exception entries, outermost first.
std::vector<ExceptionEntry> exception_chain(const ReportedError& error);

// Keeps the client installed; releasing it sends what is queued (for at most 2 seconds) and
// uninstalls the client.
class Guard {
 public:
  Guard() = default;
  ~Guard();
  Guard(Guard&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  Guard& operator=(Guard&&) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void release();

 private:
  friend std::optional<Guard> error_reporting_init(const ErrorReportingConfig& config);
  bool active_ = false;
};

// No guard when `enabled` is false or there is no endpoint.
std::optional<Guard> error_reporting_init(const ErrorReportingConfig& config);
bool error_reporting_installed();

void report_error(const ReportedError& error);
void report_error_with_message(const ReportedError& error, std::string_view message);
void add_breadcrumb(std::string_view category, std::string_view message, BreadcrumbLevel level);

// True: the report is dropped (a playback-service report whose errors mention "channel
// disconnected"), with a warning.
bool discard_filtered_errors(const Report& report);

}  // namespace ostrel::error_reporting
