#include <cmath>
#include <limits>

#include "ostrel/store/transcript_text.hpp"
#include "ostrel/store/unicode_text.hpp"

namespace ostrel::store {
namespace {

// A word count from a floating-point share: truncated, NaN and negative values giving 0 and
// values beyond 64 bits the largest count.
std::uint64_t truncated_count(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_sum(const std::vector<std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (std::uint64_t c : counts)
    if (__builtin_add_overflow(total, c, &total)) return std::numeric_limits<std::uint64_t>::max();
  return total;
}

}  // namespace

std::expected<std::vector<std::string>, ReducerError> weighted_split(std::string_view text,
                                                                     const std::vector<double>& durations) {
  if (durations.empty()) return reducer_error("No durations provided");
  if (durations.size() == 1) return std::vector<std::string>{std::string(text)};
  double sum = 0.0;
  for (double d : durations) sum += d;
  if (sum == 0.0) return reducer_error("Total duration is 0");

  const auto words = split_words(text);
  const std::uint64_t n = words.size();
  std::vector<std::uint64_t> counts;
  counts.reserve(durations.size());
  for (double d : durations) counts.push_back(truncated_count(d / sum * static_cast<double>(n)));

  // Hand out the words left over by truncation one at a time, each to the share that is
  // furthest below its weight.
  for (std::uint64_t total = saturating_sum(counts); total < n; ++total) {
    std::size_t best = 0;
    double best_value = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < durations.size(); ++i) {
      const double value = durations[i] / (sum + 1.0) - static_cast<double>(counts[i]) / (static_cast<double>(total) + 1.0);
      if (value > best_value) {
        best_value = value;
        best = i;
      }
    }
    ++counts[best];
  }

  // With a negative duration the counts can add up to more than the words; the later shares
  // then get what is left.
  std::vector<std::string> shares;
  shares.reserve(durations.size());
  std::size_t next = 0;
  for (std::uint64_t count : counts) {
    std::string share;
    for (std::uint64_t k = 0; k < count && next < words.size(); ++k, ++next) {
      if (!share.empty()) share += ' ';
      share += words[next];
    }
    shares.push_back(std::move(share));
  }
  return shares;
}

}  // namespace ostrel::store
