#pragma once
// Errors of the capture back ends and of the export tasks, as log lines show them.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace ostrel::media {

// Why a capture back end stopped delivering. The codes are the platform's own error numbers;
// `Other` keeps the debug text of whatever error the back end met.
struct CaptureBackendError {
  struct Disconnected {};
  struct SCKTimeout {};
  struct SCKStreamError {
    std::int32_t code = 0;
  };
  struct AVSessionRuntimeError {
    std::int32_t code = 0;
  };
  struct AVSessionInterrupted {
    std::int32_t code = 0;
  };
  struct Other {
    std::string error_debug_text;
  };
  std::variant<Disconnected, SCKTimeout, SCKStreamError, AVSessionRuntimeError, AVSessionInterrupted, Other> value;
};

// `Disconnected`, `SCKStreamError(-3)`, `Other(<the error's debug text>)`.
void append_debug_text(std::string& out, const CaptureBackendError& error);
std::string debug_text(const CaptureBackendError& error);

// The outcome of removing the file at an export's output path: no error, or
// "Failed to remove output file: " followed by the system's text of the failure.
std::optional<std::string> export_remove_output_error(const std::error_code& removal);

}  // namespace ostrel::media
