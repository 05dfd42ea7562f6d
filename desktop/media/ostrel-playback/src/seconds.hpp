#pragma once
// A media time in seconds, for the clock arithmetic of the channels and the session.
#include "ostrel/time/time.hpp"

namespace ostrel::playback::detail {

inline double seconds_of(time::Time t) { return double(t.value) / double(t.timescale); }

}  // namespace ostrel::playback::detail
