#pragma once
// How long a local capture recording has run and how long it has been paused. Exactly one of
// `running_since` and `paused_since` is set at any time. Times come from an injectable clock.
#include <chrono>
#include <optional>

#include "ostrel/async/clock.hpp"

namespace ostrel::service {

struct RecordingClock {
  double recorded_secs = 0;
  double paused_secs = 0;
  std::optional<async::TimePoint> running_since;
  std::optional<async::TimePoint> paused_since;

  static RecordingClock start(async::TimePoint now);
  // No effect while already paused.
  void pause(async::TimePoint now);
  // No effect while already running.
  void resume(async::TimePoint now);
};

// Recorded time so far, pauses excluded.
std::chrono::nanoseconds total_recording_duration(const RecordingClock& clock, async::TimePoint now);
// Paused time so far.
std::chrono::nanoseconds total_pause_duration(const RecordingClock& clock, async::TimePoint now);

}  // namespace ostrel::service
