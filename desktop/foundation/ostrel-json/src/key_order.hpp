#pragma once
// Helpers for ordering object keys bytewise: the first eight bytes of a key as a big-endian
// number (zero padded), so that most comparisons of two keys are one integer comparison.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace ostrel::json::detail
