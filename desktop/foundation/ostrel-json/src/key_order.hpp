#pragma once
// Putting the members of an object in bytewise key order, keeping the last of repeated keys.
// The members are not moved while they are ordered: the sort runs over small keys holding the
// first eight bytes of each member's key as a big-endian number (zero padded), so that most
// comparisons are one integer comparison, and the member's position, which breaks ties.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ostrel::json::detail {

template <class T>
inline T load_unaligned(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t key_prefix(const char* d, size_t n) {
  // Loads of fixed size (overlapping for short keys) put byte i at bits 8i..8i+7, then a byte
  // swap makes the first byte the most significant.
  uint64_t p;
  if (n >= 8) {
    p = load_unaligned<uint64_t>(d);
  } else if (n >= 4) {
    p = uint64_t(load_unaligned<uint32_t>(d)) | uint64_t(load_unaligned<uint32_t>(d + n - 4)) << (8 * (n - 4));
  } else if (n >= 2) {
    p = uint64_t(load_unaligned<uint16_t>(d)) | uint64_t(load_unaligned<uint16_t>(d + n - 2)) << (8 * (n - 2));
  } else {
    p = n ? uint64_t(uint8_t(d[0])) : 0;
  }
  static_assert(std::endian::native == std::endian::little);
  return __builtin_bswap64(p);
}

struct OrderKey {
  uint64_t prefix;
  size_t index;
};

// `KeyOf` gives the key (a std::string_view) of the member at a position.
template <class KeyOf>
struct OrderLess {
  KeyOf key_of;
  int compare_keys(const OrderKey& a, const OrderKey& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    return key_of(a.index).compare(key_of(b.index));
  }
  bool operator()(const OrderKey& a, const OrderKey& b) const {
    const int c = compare_keys(a, b);
    return c < 0 || (c == 0 && a.index < b.index);
  }
};

// Fills `order` for `n` members and returns true when they are already strictly ascending.
template <class KeyOf>
bool prepare_order(KeyOf key_of, size_t n, OrderKey* order) {
  const OrderLess<KeyOf> less{key_of};
  bool ascending = true;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = key_of(i);
    order[i] = OrderKey{key_prefix(key.data(), key.size()), i};
    if (ascending && i > 0) ascending = less.compare_keys(order[i - 1], order[i]) < 0;
  }
  return ascending;
}

// Puts a small `order` whose key prefixes are all different in ascending order by counting,
// for each member, the prefixes below its own (no branch depends on the keys). Each pair is
// compared once and counts for both of its members. Returns false, leaving `order` unchanged,
// when two prefixes are equal.
inline bool rank_distinct_prefixes(OrderKey* order, size_t n) {
  constexpr size_t kMax = 32;
  if (n > kMax) return false;
  uint64_t prefix[kMax];
  for (size_t i = 0; i < n; ++i) prefix[i] = order[i].prefix;
  uint32_t rank[kMax] = {};
  uint32_t equal = 0;
  for (size_t i = 1; i < n; ++i) {
    const uint64_t p = prefix[i];
    uint32_t below = 0;
    for (size_t j = 0; j < i; ++j) {
      const uint32_t less = uint32_t(prefix[j] < p);
      below += less;
      rank[j] += uint32_t(p < prefix[j]);
      equal |= uint32_t(prefix[j] == p);
    }
    rank[i] += below;
  }
  if (equal != 0) return false;
  OrderKey sorted[kMax];
  for (size_t i = 0; i < n; ++i) sorted[rank[i]] = order[i];
  std::copy(sorted, sorted + n, order);
  return true;
}

// Sorts `order` by key (ties by position) and keeps the last of each run of equal keys.
// Returns the number kept.
template <class KeyOf>
size_t sort_and_dedupe(KeyOf key_of, OrderKey* order, size_t n) {
  if (rank_distinct_prefixes(order, n)) return n;  // distinct prefixes: distinct keys
  const OrderLess<KeyOf> less{key_of};
  constexpr size_t kSmall = 24;
  if (n <= kSmall) {
    for (size_t i = 1; i < n; ++i) {
      const OrderKey cur = order[i];
      size_t j = i;
      while (j > 0 && less(cur, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = cur;
    }
  } else {
    std::sort(order, order + n, less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && less.compare_keys(order[i], order[i + 1]) == 0) continue;
    order[kept++] = order[i];
  }
  return kept;
}

}  // namespace ostrel::json::detail
