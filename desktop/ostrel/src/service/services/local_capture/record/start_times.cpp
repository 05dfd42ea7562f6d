/*
 * Sorts pointers to the inputs, cuts the sorted row into clusters, maps source ids to shifted
 * starts, then walks the inputs again to build the offsets in their own order. The map is keyed by
 * id, so inputs that repeat an id share one start.
 */
#include "service/services/local_capture/record/start_times.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "ostrel/log/log.hpp"

namespace ostrel::service::local_capture {

namespace {
constexpr std::string_view kStartTimesTarget = "ostrel::service::services::local_capture::record::start_times";
}

std::vector<SourceStartOffset> normalize_start_times(const std::vector<SourceStartTime>& starts) {
  if (starts.empty()) return {};
  if (starts.size() == 1) return {{starts[0].source_id, 0.0}};
  std::vector<const SourceStartTime*> sorted;
  for (const auto& s : starts) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->start_time < b->start_time; });

  std::vector<std::vector<const SourceStartTime*>> clusters;
  // The window is measured from the cluster's first start, not from the previous one: starts of 0,
  // 6 and 12 s give {0, 6} and {12}.
  for (const auto* s : sorted) {
    // Not a number never joins a cluster.
    if (!clusters.empty() && s->start_time - clusters.back().front()->start_time <= kStartClusterWindowSecs) {
      clusters.back().push_back(s);
    } else {
      clusters.push_back({s});
    }
  }

  std::unordered_map<std::string, double> normalized;
  if (clusters.size() == 1) {
    for (const auto& s : starts) normalized[s.source_id] = s.start_time;
  } else {
    size_t reference = 0;
    for (size_t i = 1; i < clusters.size(); ++i) {
      if (clusters[i].size() > clusters[reference].size()) reference = i;
    }
    const double reference_start = clusters[reference].front()->start_time;
    for (const auto& cluster : clusters) {
      // Starts of 0, 300 and 302 s give {0} and {300, 302}. The second cluster is the reference,
      // so the first has a shift of -300 and lands on 300. The latest start is 302 and the offsets
      // are 2, 2 and 0.
      const double shift = cluster.front()->start_time - reference_start;
      for (const auto* s : cluster) normalized[s->source_id] = s->start_time - shift;
    }
    if (log::enabled(log::Level::Warn)) {
      std::string before, after;
      for (const auto& s : starts) {
        if (!before.empty()) before += ", ", after += ", ";
        before += fmt::format("{}: {:.3f}", s.source_id, s.start_time);
        after += fmt::format("{}: {:.3f}", s.source_id, normalized[s.source_id]);
      }
      log::warn(kStartTimesTarget,
                "Detected multiple start time clusters. Before normalization: [{}]. After normalization: [{}].", before,
                after);
    }
  }

  double latest = -std::numeric_limits<double>::infinity();
  for (const auto& [id, start] : normalized) {
    // A start that is not a number stays out of the maximum; its own offset comes out as not a
    // number.
    if (!std::isnan(start) && start > latest) latest = start;
  }
  std::vector<SourceStartOffset> out;
  out.reserve(starts.size());
  for (const auto& s : starts) out.push_back({s.source_id, latest - normalized[s.source_id]});
  return out;
}

}  // namespace ostrel::service::local_capture
