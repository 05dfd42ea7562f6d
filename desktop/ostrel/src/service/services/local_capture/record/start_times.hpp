#pragma once
// The start offsets of a take's sources. Start times that lie far apart (a screen whose cached
// frame is minutes old) are grouped into clusters of at most 10 s from their first start; every
// cluster is shifted onto the largest one (the earliest among equals), and each source's offset
// is the distance from its shifted start to the latest shifted start.
#include <string>
#include <vector>

namespace ostrel::service::local_capture {

inline constexpr double kStartClusterWindowSecs = 10.0;

struct SourceStartTime {
  std::string source_id;
  double start_time = 0;  // seconds
};

struct SourceStartOffset {
  std::string source_id;
  double offset = 0;  // seconds, 0 for the latest start
  friend bool operator==(const SourceStartOffset&, const SourceStartOffset&) = default;
};

// One offset per input, in input order.
std::vector<SourceStartOffset> normalize_start_times(const std::vector<SourceStartTime>& starts);

}  // namespace ostrel::service::local_capture
