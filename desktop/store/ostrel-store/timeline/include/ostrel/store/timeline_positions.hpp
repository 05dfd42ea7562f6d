#pragma once
// Timeline positions without the clamp to the timeline's duration, for the edits that may reach
// past the end of the timeline: an untrim of the last clip (bounded by its media instead) and a
// move dropped after the last clip.
#include <expected>

#include "ostrel/store/timeline_resolve.hpp"

namespace ostrel::store {

// The position in project ticks, however far past the end; fails like resolve_timeline_position.
std::expected<Tick, ReducerError> resolve_timeline_position_unclamped(const ResolvedTimeline& timeline,
                                                                      const TimelinePosition& position);

// Both ends resolved without the clamp, start first; a start after the end is kept as it is.
std::expected<TickRange, ReducerError> resolve_timeline_range_unclamped(const ResolvedTimeline& timeline,
                                                                        const TimelineRange& range);

}  // namespace ostrel::store
