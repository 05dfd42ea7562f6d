#pragma once
// Ordering keys of the items of keyed maps (scenes, project sources) and the sorted views that
// list such items in key order.
//
// A key is a string of printable ASCII ("!" to "~") compared byte by byte, a proper prefix
// first. A new item placed between two neighbours gets a key that sorts between theirs, so no
// other key changes. Generated keys end with three random characters from "!" to "}" that keep
// apart keys made at the same place independently.
#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::store_core {

struct SequenceError {
  std::string message;
  friend bool operator==(const SequenceError&, const SequenceError&) = default;
};

// What a reader of an ordering key expects when it meets another kind of value.
inline constexpr std::string_view kLseqExpecting = "tuple struct LSeq";

// The deterministic middle of a key between two neighbours (an absent neighbour: no item on that
// side). Fails with "Invalid UTF-8 sequence" when non-ASCII neighbours give invalid bytes.
std::expected<std::string, SequenceError> lseq_between(std::optional<std::string_view> lower,
                                                       std::optional<std::string_view> upper);
// lseq_between followed by three random characters from "!" to "}".
std::expected<std::string, SequenceError> lseq_generate(std::optional<std::string_view> lower,
                                                        std::optional<std::string_view> upper);
// A first key: "O" and three random characters.
std::string lseq_new();
// A key after `key` (no upper neighbour); `key` is replaced by the result, which is returned.
std::expected<std::string, SequenceError> lseq_next(std::string& key);

// Items of a keyed map in order of their `seq` key (its `value` string), ties broken by `id`.
template <class T>
std::vector<const T*> sorted_map_values(const std::map<std::string, T>& items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& [id, item] : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) {
    if (a->seq.value != b->seq.value) return a->seq.value < b->seq.value;
    return a->id < b->id;
  });
  return out;
}

template <class T>
struct Neighbours {
  const T* previous = nullptr;
  const T* item = nullptr;
  const T* next = nullptr;
};

// The item with this id and the items just before and after it in key order; all null when no
// item has the id.
template <class T>
Neighbours<T> sequence_neighbours(const std::map<std::string, T>& items, std::string_view id) {
  auto sorted = sorted_map_values(items);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->id != id) continue;
    return {i > 0 ? sorted[i - 1] : nullptr, sorted[i], i + 1 < sorted.size() ? sorted[i + 1] : nullptr};
  }
  return {};
}

namespace detail {
// Logs the items of a failed insertion and returns "Unable to generate lseq for sequence".
SequenceError insertion_failure(std::optional<std::string_view> previous_id, std::optional<std::string_view> following_id,
                                const std::vector<std::string_view>& ids_in_order);
}  // namespace detail

// A key for a new item placed after the item `previous_id` or, when no previous id is given,
// before the item `following_id`. An empty map gives a fresh key whatever the ids; an id that
// names no item (or no id at all) fails after logging the items.
template <class T>
std::expected<std::string, SequenceError> lseq_for_insertion(const std::map<std::string, T>& items,
                                                             std::optional<std::string_view> previous_id,
                                                             std::optional<std::string_view> following_id) {
  if (items.empty()) return lseq_new();
  auto sorted = sorted_map_values(items);
  auto position = [&](std::string_view id) -> std::optional<size_t> {
    for (size_t i = 0; i < sorted.size(); ++i)
      if (sorted[i]->id == id) return i;
    return std::nullopt;
  };
  if (previous_id) {
    if (auto i = position(*previous_id)) {
      std::optional<std::string_view> upper;
      if (*i + 1 < sorted.size()) upper = sorted[*i + 1]->seq.value;
      return lseq_generate(std::string_view(sorted[*i]->seq.value), upper);
    }
  } else if (following_id) {
    if (auto i = position(*following_id)) {
      std::optional<std::string_view> lower;
      if (*i > 0) lower = sorted[*i - 1]->seq.value;
      return lseq_generate(lower, std::string_view(sorted[*i]->seq.value));
    }
  }
  std::vector<std::string_view> ids;
  ids.reserve(sorted.size());
  for (const T* item : sorted) ids.push_back(item->id);
  return std::unexpected(detail::insertion_failure(previous_id, following_id, ids));
}

}  // namespace ostrel::store_core
