#include "ostrel/log/log.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"

namespace ostrel::error_reporting {

bool discard_filtered_errors(const Report& report) {
  bool disconnected = false;
  for (const auto& e : report.exceptions)
    if (!e.value.empty() && e.value.find("channel disconnected") != std::string::npos) disconnected = true;
  bool playback = false;
  for (const auto& [k, v] : report.tags)
    if (k == "service" && v == "playback") playback = true;
  if (disconnected && playback) {
    log::warn(kFilterTarget, "Discarding error: playback channel disconnected");
    return true;
  }
  return false;
}

}  // namespace ostrel::error_reporting
