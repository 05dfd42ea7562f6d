/*
 * Builds ordering keys from midpoints taken byte by byte between two neighbours, followed by
 * random characters. lseq_new and lseq_next both go through lseq_generate, which gets the
 * deterministic part from lseq_between. The only lasting state is one random generator per thread.
 * Failures are returned as SequenceError values.
 */
#include "ostrel/store_core/sequence.hpp"

#include <random>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::store_core {
namespace {

constexpr char kLowest = '!';    // 0x21
constexpr char kHighest = '~';   // 0x7E
constexpr char kMiddle = 'O';    // 0x21 + 0x5D / 2
constexpr char kSuffixTop = '}';  // suffix characters run from '!' to '}'
constexpr std::string_view kSequenceTarget = "ostrel_store_core::sequence";

// Each thread seeds its own generator on first use, so callers need no lock.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Debug form of an optional id: None, or Some("id") with quotes and backslashes escaped.
std::string debug_optional(std::optional<std::string_view> id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (char c : *id) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace

std::expected<std::string, SequenceError> lseq_between(std::optional<std::string_view> lower,
                                                       std::optional<std::string_view> upper) {
  const std::string_view lo = lower ? *lower : std::string_view("!");
  const std::string_view hi = upper ? *upper : std::string_view("~");
  const size_t n = std::max(lo.size(), hi.size());
  std::string out;
  out.reserve(n + 1);
  bool stopped = false;
  for (size_t i = 0; i < n && !stopped; ++i) {
    // A neighbour that has run out is padded, the lower with '!' and the upper with '~'. Between
    // "ab" and "b" the second step therefore compares 'b' with '~' and gives "ap".
    const auto a = static_cast<unsigned char>(i < lo.size() ? lo[i] : kLowest);
    const auto b = static_cast<unsigned char>(i < hi.size() ? hi[i] : kHighest);
    if (b > a) {
      const unsigned d = b - a;
      out.push_back(char(a + d / 2));
      // A gap of 1 halves to 0 and repeats the lower byte, so the search goes on. From 2 upwards
      // the byte lies strictly between both and the key can end.
      stopped = d >= 2;
    } else {
      // Equal bytes are copied, and so is the lower byte when the upper one is smaller: the
      // reversed pair "b", "a" gives "bO".
      out.push_back(char(a));
    }
  }
  if (!stopped) out.push_back(kMiddle);
  if (!json::is_valid_utf8(out)) return std::unexpected(SequenceError{"Invalid UTF-8 sequence"});
  return out;
}

std::expected<std::string, SequenceError> lseq_generate(std::optional<std::string_view> lower,
                                                        std::optional<std::string_view> upper) {
  auto key = lseq_between(lower, upper);
  if (!key) return key;
  std::uniform_int_distribution<int> pick(kLowest, kSuffixTop);
  for (int i = 0; i < 3; ++i) key->push_back(char(pick(generator())));
  return key;
}

// Dereferencing needs no check: without neighbours the middle is '!' + 93 / 2 = 'O', which is
// valid ASCII.
std::string lseq_new() { return *lseq_generate(std::nullopt, std::nullopt); }

std::expected<std::string, SequenceError> lseq_next(std::string& key) {
  auto next = lseq_generate(std::string_view(key), std::nullopt);
  // The lower neighbour is a view of `key`, so `key` is replaced only after the new one is built;
  // on failure it keeps its value.
  if (next) key = *next;
  return next;
}

namespace detail {

SequenceError insertion_failure(std::optional<std::string_view> previous_id, std::optional<std::string_view> following_id,
                                const std::vector<std::string_view>& ids_in_order) {
  log::warn(kSequenceTarget, "Unable to generate lseq for sequence, dumping items information:");
  log::warn(kSequenceTarget, " Previous ID: {}", debug_optional(previous_id));
  log::warn(kSequenceTarget, " Following ID: {}", debug_optional(following_id));
  log::warn(kSequenceTarget, " Items:");
  for (size_t i = 0; i < ids_in_order.size(); ++i) log::warn(kSequenceTarget, "  - {}: {}", i, ids_in_order[i]);
  return SequenceError{"Unable to generate lseq for sequence"};
}

}  // namespace detail
}  // namespace ostrel::store_core
