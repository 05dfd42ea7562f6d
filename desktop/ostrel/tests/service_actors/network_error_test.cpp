// The retry rule of uploads: a failure counts as a passing network fault by its display text.
#include <gtest/gtest.h>

#include "util/network_error.hpp"

namespace ostrel::app {
namespace {

// The verdict expected for one error; the rule text is printed when a row fails.
struct Row {
  const char* rule;
  ContextError error;
  bool network;
};

// Each context() call puts a new text outside the old one, and only that outer text is searched.
// "connect failed" under "Upload failed" is therefore no network fault, while "x" under "network
// is down" is one. The words themselves must match: "timed out" does not count as "timeout".
TEST(NetworkError, TheOutermostTextLowerCasedDecides) {
  const Row rows[] = {
      {"refused connection, case folded", ContextError::of("Connection refused (os error 10061)"), true},
      {"timed out is not timeout", ContextError::of("operation timed out"), false},
      {"capitals", ContextError::of("request ended in TIMEOUT"), true},
      {"a status without the words", ContextError::of("HTTP status server error (503 Service Unavailable)"), false},
      {"empty text", ContextError::of(""), false},
      {"only a cause has the word", ContextError::of("connect failed").context("Upload failed"), false},
      {"the outer text has it", ContextError::of("x").context("network is down"), true},
      {"peer reset on Windows", ContextError::of("os error 10054"), true},
      {"broken pipe", ContextError::of("Broken pipe"), true},
      {"host unreachable", ContextError::of("No route: host UNREACHABLE"), true},
      {"forcibly closed", ContextError::of("An existing connection was forcibly closed"), true},
      // Full Unicode lower-casing: U+212A KELVIN SIGN becomes "k".
      {"non-ASCII capital folds to ASCII", ContextError::of("Networ\xE2\x84\xAA down"), true},
      {"bytes that are not UTF-8", ContextError::of("\xFF\xFE TIMEOUT"), true},
  };
  // EXPECT rather than ASSERT, so a failing row does not hide the rows after it.
  for (const auto& row : rows) EXPECT_EQ(is_network_error(row.error), row.network) << row.rule;
}

}  // namespace
}  // namespace ostrel::app
