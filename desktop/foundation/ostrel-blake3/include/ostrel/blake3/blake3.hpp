#pragma once
// BLAKE3 digests (unkeyed, the default 32-byte output).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::blake3 {

using Digest = std::array<uint8_t, 32>;

Digest digest(std::string_view bytes);

// The 32 bytes as 64 lowercase hexadecimal digits, high nibble first.
std::string to_hex(const Digest& digest);

// to_hex(digest(bytes)).
std::string hex_digest(std::string_view bytes);

}  // namespace ostrel::blake3
