// Digests of the library against the b3sum command over the same bytes, for inputs that cross
// the block (64), chunk (1024) and SIMD batch boundaries of the implementation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ostrel/blake3/blake3.hpp"

namespace {

// Failures come back as text too: "mkstemp failed" can't equal a 64-digit digest, so the caller's
// comparison fails and shows it.
std::string b3sum_of(const std::string& bytes) {
  char path[] = "/tmp/ostrel-blake3-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  // Only the unique name is needed from here on; the stream opens the file again by path.
  close(fd);
  {
    // The stream's scope ends before the command starts, which flushes and closes the file;
    // otherwise b3sum could read only part of the bytes.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string command = std::string(OSTREL_B3SUM) + " --no-names " + path;
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
  }
  unlink(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The period 251 is prime, so it doesn't line up with blocks or chunks: byte 1024 is 20, not 0,
// and mixed-up chunks would change the digest.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

TEST(Blake3, KnownDigestOfEmptyInput) {
  EXPECT_EQ(ostrel::blake3::hex_digest(""),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, AgreesWithB3sum) {
  if (std::string(OSTREL_B3SUM).empty()) GTEST_SKIP() << "b3sum is not installed";
  const std::string inputs[] = {
      "",          "{}",           "\"Camera\"",     "abc",         pattern(63),   pattern(64),
      pattern(65), pattern(1023),  pattern(1024),    pattern(1025), pattern(2048), pattern(4097),
      pattern(16 * 1024 + 1),      pattern(1 << 20),
  };
  for (const auto& input : inputs) {
    // Names the failing input by its length.
    SCOPED_TRACE(input.size());
    const std::string hex = ostrel::blake3::hex_digest(input);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex, b3sum_of(input));
  }
}

}  // namespace
