#pragma once
// The interval operations, one header each.
#include "ostrel/timeline_ops/intervals/check_overlap_range.hpp"
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"
#include "ostrel/timeline_ops/intervals/mask.hpp"
#include "ostrel/timeline_ops/intervals/mask_gaps_in_range.hpp"
#include "ostrel/timeline_ops/intervals/non_overlapping_intervals.hpp"
#include "ostrel/timeline_ops/intervals/overlap_change_regions.hpp"
#include "ostrel/timeline_ops/intervals/overlap_segments.hpp"
#include "ostrel/timeline_ops/intervals/subtract_mask.hpp"
