#pragma once
// Per-source shifts of sample times, in milliseconds: registered once when the capture run is
// set up, reported to the main process, and applied to every sample as it arrives (before it is
// previewed, metered or recorded). A shifted sample is a wrapper around the captured one.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/service/gen/local_capture.hpp"

namespace ostrel::service::local_capture {

inline constexpr int32_t kBluetoothAdjustmentMs = -150;

struct SyncAdjustment {
  std::string source;
  int32_t adjustment_ms = 0;
  LocalCaptureSyncAdjustmentReason reason = LocalCaptureSyncAdjustmentReason::Explicit;
};

class SyncAdjustments {
 public:
  // Logs the registration; a later one for the same source replaces the earlier.
  void register_adjustment(const std::string& source, int32_t adjustment_ms, LocalCaptureSyncAdjustmentReason reason);
  std::vector<LocalCaptureSyncAdjustmentUpdate> list() const;
  const SyncAdjustment* find(const std::string& source) const;

  // The sample itself when the source has no adjustment (or 0 ms), else a retimed wrapper. A time
  // that cannot be shifted is logged and the sample passes unchanged.
  sample::AudioSamplePtr adjust(const std::string& source, sample::AudioSamplePtr sample) const;
  sample::VideoSamplePtr adjust(const std::string& source, sample::VideoSamplePtr sample) const;

 private:
  std::unordered_map<std::string, SyncAdjustment> entries_;
};

// The adjustment of one source: the first explicit request naming it, else -150 ms for a
// Bluetooth source when that option is on, else none.
void register_source_adjustment(SyncAdjustments& registry, const LocalCaptureArgs& args, const std::string& source,
                                bool bluetooth);

}  // namespace ostrel::service::local_capture
