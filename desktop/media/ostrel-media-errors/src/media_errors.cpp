/*
 * Turns capture errors and failed file removals into text. debug_text starts from an empty string
 * and leaves the work to append_debug_text, which adds to whatever its caller already has.
 */
#include "ostrel/media_errors/media_errors.hpp"

namespace ostrel::media {

void append_debug_text(std::string& out, const CaptureBackendError& error) {
  // One overload for each alternative: std::visit does not compile if an alternative added to the
  // variant has no match here.
  struct Writer {
    std::string& out;
    void operator()(const CaptureBackendError::Disconnected&) const { out += "Disconnected"; }
    void operator()(const CaptureBackendError::SCKTimeout&) const { out += "SCKTimeout"; }
    void operator()(const CaptureBackendError::SCKStreamError& e) const { coded("SCKStreamError", e.code); }
    void operator()(const CaptureBackendError::AVSessionRuntimeError& e) const {
      coded("AVSessionRuntimeError", e.code);
    }
    void operator()(const CaptureBackendError::AVSessionInterrupted& e) const {
      coded("AVSessionInterrupted", e.code);
    }
    void operator()(const CaptureBackendError::Other& e) const { out += "Other(" + e.error_debug_text + ")"; }
    void coded(const char* name, std::int32_t code) const {
      out += name;
      out += '(';
      out += std::to_string(code);
      out += ')';
    }
  };
  std::visit(Writer{out}, error.value);
}

std::string debug_text(const CaptureBackendError& error) {
  std::string out;
  append_debug_text(out, error);
  return out;
}

std::optional<std::string> export_remove_output_error(const std::error_code& removal) {
  // An error_code tests false when its value is 0, meaning success; otherwise message() supplies
  // the text of the code's own category.
  if (!removal) return std::nullopt;
  return "Failed to remove output file: " + removal.message();
}

}  // namespace ostrel::media
