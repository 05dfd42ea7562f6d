#pragma once
// Helpers of the slice reducer tests: commands, applying a command's patches to a root, and the
// state the fixture root has after a command.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/reducers.hpp"
#include "state_fixture.hpp"

namespace ostrel::store::test {

inline GenericCommand command(CommandKind kind, std::optional<Scope> scope = std::nullopt) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  return c;
}

// The root with every patch applied in order; a patch that finds no node fails the test.
inline Root applied(Root root, const Patches& patches) {
  for (const GenericPatch& patch : patches)
    EXPECT_TRUE(apply_generic_patch(root, patch).has_value()) << debug_text(patch);
  return root;
}

// Applies the patches and then their inverses, newest first: the root must come back as it was.
inline void expect_undone(const Root& start, const Patches& patches) {
  Root root = start;
  std::vector<GenericPatch> inverses;
  for (const GenericPatch& patch : patches) {
    auto inverse = apply_generic_patch(root, patch);
    ASSERT_TRUE(inverse.has_value()) << debug_text(patch);
    inverses.push_back(std::move(*inverse));
  }
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) ASSERT_TRUE(apply_generic_patch(root, *it));
  EXPECT_TRUE(root == start) << debug_text(patches);
}

// The scopes of the patches, in order, as debug text (one line per patch).
inline std::vector<std::string> scopes_of(const Patches& patches) {
  std::vector<std::string> out;
  for (const GenericPatch& patch : patches) out.push_back(debug_text(patch.scope));
  return out;
}

}  // namespace ostrel::store::test
