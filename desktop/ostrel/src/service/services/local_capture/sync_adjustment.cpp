/*
 * Keeps a table of time shifts by source and gives passing audio and video samples their shifted
 * time. Entries come in through register_source_adjustment, which picks at most one shift for a
 * source; adjust then looks the source up for each sample and wraps the sample when its time can
 * be moved. The table has no lock of its own, so registration must not overlap with lookups on
 * another thread.
 */
#include "service/services/local_capture/sync_adjustment.hpp"

#include <cstdlib>
#include <optional>

#include "ostrel/log/log.hpp"

namespace ostrel::service::local_capture {

namespace {

constexpr std::string_view kSyncAdjustmentTarget = "ostrel::service::services::local_capture::sync_adjustment";

std::string_view reason_text(LocalCaptureSyncAdjustmentReason reason) {
  return reason == LocalCaptureSyncAdjustmentReason::Bluetooth ? "Bluetooth" : "Explicit";
}

// The shifted time, or nothing (logged) when the shift does not fit.
std::optional<time::Time> shifted(const std::string& source, int32_t ms, time::Time t) {
  // Widened to 64 bits first, because the lowest int32_t has no positive counterpart in 32 bits.
  // The sign only picks the direction below: -150 gives a magnitude of 150 that is subtracted, so
  // the sample moves 150 ms earlier.
  const uint64_t magnitude = uint64_t(std::llabs(int64_t(ms)));
  const auto duration = time::Duration::from_millis(magnitude);
  auto moved = ms > 0 ? time::time_checked_add_duration(t, duration) : time::time_checked_sub_duration(t, duration);
  if (moved) return *moved;
  if (ms > 0) {
    log::error(kSyncAdjustmentTarget, "Failed to add duration {} to sample time for source {}", ms, source);
  } else {
    log::error(kSyncAdjustmentTarget, "Failed to subtract duration {} from sample time for source {}", ms, source);
  }
  return std::nullopt;
}

}  // namespace

void SyncAdjustments::register_adjustment(const std::string& source, int32_t adjustment_ms,
                                          LocalCaptureSyncAdjustmentReason reason) {
  log::info(kSyncAdjustmentTarget, "Registered sync adjustment of {}ms for source {} ({})", adjustment_ms, source,
            reason_text(reason));
  entries_[source] = SyncAdjustment{source, adjustment_ms, reason};
}

std::vector<LocalCaptureSyncAdjustmentUpdate> SyncAdjustments::list() const {
  std::vector<LocalCaptureSyncAdjustmentUpdate> out;
  out.reserve(entries_.size());
  // The map is unordered, so the order of the updates is unspecified.
  for (const auto& [id, entry] : entries_) out.push_back({entry.source, entry.adjustment_ms, entry.reason});
  return out;
}

const SyncAdjustment* SyncAdjustments::find(const std::string& source) const {
  auto it = entries_.find(source);
  // The pointer leads into the map, so a later registration for the same source changes the entry
  // behind it.
  return it == entries_.end() ? nullptr : &it->second;
}

sample::AudioSamplePtr SyncAdjustments::adjust(const std::string& source, sample::AudioSamplePtr sample) const {
  const SyncAdjustment* entry = find(source);
  if (!entry || entry->adjustment_ms == 0) return sample;
  auto t = shifted(source, entry->adjustment_ms, sample->time());
  if (!t) return sample;
  return std::make_shared<sample::RetimedAudioSample>(std::move(sample), *t);
}

sample::VideoSamplePtr SyncAdjustments::adjust(const std::string& source, sample::VideoSamplePtr sample) const {
  const SyncAdjustment* entry = find(source);
  if (!entry || entry->adjustment_ms == 0) return sample;
  auto t = shifted(source, entry->adjustment_ms, sample->time());
  if (!t) return sample;
  return sample::video_sample_retime(std::move(sample), *t);
}

void register_source_adjustment(SyncAdjustments& registry, const LocalCaptureArgs& args, const std::string& source,
                                bool bluetooth) {
  for (const auto& request : args.sync_adjustments) {
    // Stopping at the first match also means that an explicit request of 0 ms switches the
    // Bluetooth default off for that source.
    if (request.source == source) {
      registry.register_adjustment(source, request.adjustment_ms, LocalCaptureSyncAdjustmentReason::Explicit);
      return;
    }
  }
  if (bluetooth && args.enable_bluetooth_microphone_sync_adjustment) {
    registry.register_adjustment(source, kBluetoothAdjustmentMs, LocalCaptureSyncAdjustmentReason::Bluetooth);
  }
}

}  // namespace ostrel::service::local_capture
