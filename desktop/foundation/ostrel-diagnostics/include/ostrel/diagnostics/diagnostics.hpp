#pragma once
// The diagnostics archive (the logs folder, attachments of at most 200 MB, "message.txt",
// "system_info.txt"), the build-information document, the web API's base address and the JSON
// forms of feedback reports.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/diagnostics/gen/feedback.hpp"

namespace ostrel::diagnostics {

inline constexpr std::string_view kTarget = "ostrel::shared::diagnostics";
inline constexpr uint64_t kMaxAttachmentBytes = 209'715'200;  // 200 MB

struct DiagnosticsError {
  std::string message;
};
template <class T = void>
using Result = std::expected<T, DiagnosticsError>;

// "Ostrel: <version>, OS: <os> (<os version> - <arch>)", without a line end.
std::string system_info_line(std::string_view version, std::string_view os, std::string_view os_version,
                             std::string_view arch);
// The line of this machine.
std::string system_info_line(std::string_view version);

// Writes the archive to `output`. `logs_dir` is the logs folder (or the error of finding it).
asio::awaitable<Result<>> build_diagnostics_archive(Result<std::filesystem::path> logs_dir,
                                                    std::filesystem::path output,
                                                    std::vector<std::filesystem::path> attachments,
                                                    std::optional<std::string> message, std::string version);

// {"Path": <value>} written pretty with a line end; the value is that of PATH (the executable
// search path), "" when unset.
std::string build_info_document(const char* path_value);

// OSTREL_API_BASE_URL when set and valid UTF-8, otherwise `default_base` (configuration; empty
// by default).
std::string api_base_url(std::string_view default_base = {});

enum class FeedbackType { Bug, Idea };

struct FeedbackReportRequest {
  std::optional<std::string> email;
  FeedbackType type = FeedbackType::Bug;
  int32_t severity = 0;
  std::string context;
  std::string description;
  bool has_attachment = false;
};
// {"email":…,"type":"bug"|"idea","severity":…,"context":…,"description":…,"hasAttachment":…}
std::string feedback_request_json(const FeedbackReportRequest& request);

// The API's answer (FeedbackReportResponse, ostrel/diagnostics/gen/feedback.hpp) read from its
// whole body; the error is the JSON reader's, with its position.
Result<FeedbackReportResponse> read_feedback_response(std::string_view text);

}  // namespace ostrel::diagnostics
