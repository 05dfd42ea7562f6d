/*
 * Hashes a byte string in one pass with the BLAKE3 C library and spells digests as hexadecimal
 * text; the hasher lives on the stack, so calls share no state.
 */
#include "ostrel/blake3/blake3.hpp"

#include <blake3.h>

namespace ostrel::blake3 {

Digest digest(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::string to_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // Byte 0xaf gives index 10, then 15: "af".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string hex_digest(std::string_view bytes) { return to_hex(digest(bytes)); }

}  // namespace ostrel::blake3
