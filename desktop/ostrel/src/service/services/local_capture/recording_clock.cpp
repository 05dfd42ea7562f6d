/*
 * Adds up recorded and paused seconds, closing the open interval into its total at each switch.
 * The totals of the open interval are computed on demand from `now`, so reading them changes
 * nothing.
 */
#include "service/services/local_capture/recording_clock.hpp"

#include <cmath>

namespace ostrel::service {

namespace {

double seconds_since(async::TimePoint since, async::TimePoint now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  // Whole seconds and the rest are converted apart, which keeps the nanoseconds exact before the
  // division.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return double(whole.count()) + double((elapsed - whole).count()) / 1e9;
}

// Rounded to the nearest nanosecond; sums below 2^-31 s are zero.
std::chrono::nanoseconds to_duration(double secs) {
  // The negated test also sends negative sums and not a number to zero, before llround sees them.
  if (!(secs >= 0x1p-31)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(int64_t(std::llround(secs * 1e9)));
}

}  // namespace

RecordingClock RecordingClock::start(async::TimePoint now) { return RecordingClock{0, 0, now, std::nullopt}; }

void RecordingClock::pause(async::TimePoint now) {
  if (paused_since) return;
  if (running_since) recorded_secs += seconds_since(*running_since, now);
  running_since.reset();
  paused_since = now;
}

void RecordingClock::resume(async::TimePoint now) {
  if (running_since) return;
  if (paused_since) paused_secs += seconds_since(*paused_since, now);
  paused_since.reset();
  running_since = now;
}

std::chrono::nanoseconds total_recording_duration(const RecordingClock& clock, async::TimePoint now) {
  // Started at 0 s, paused at 10, resumed at 15 and read at 18, this gives 10 + 3 = 13 s, and the
  // paused total is 5 s.
  return to_duration(clock.recorded_secs + (clock.running_since ? seconds_since(*clock.running_since, now) : 0.0));
}

std::chrono::nanoseconds total_pause_duration(const RecordingClock& clock, async::TimePoint now) {
  return to_duration(clock.paused_secs + (clock.paused_since ? seconds_since(*clock.paused_since, now) : 0.0));
}

}  // namespace ostrel::service
