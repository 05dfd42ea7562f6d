#pragma once
// The remaining-time label of a running export: "About 3 mins left (25%)", "Less than a minute
// left (50%)", or nothing when no estimate can be made.
#include <optional>
#include <string>

#include "ostrel/async/clock.hpp"

namespace ostrel::app {

// `fraction` is the share done (0 to 1), `start` when the progress reports began.
std::optional<std::string> format_remaining_time(async::TimePoint start, double fraction,
                                                 const async::Clock& clock = async::Clock::steady());
// The same for a given elapsed time in seconds.
std::optional<std::string> format_remaining_time_after(double elapsed_seconds, double fraction);

}  // namespace ostrel::app
