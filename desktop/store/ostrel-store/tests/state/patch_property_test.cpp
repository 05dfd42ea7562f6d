// Random patches of every node type, with arbitrary operations and as the builders write them:
// the inverse undoes each exactly, its own inverse redoes it, the patch itself is left as it
// was, and its JSON forms read back as the same patch.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/patch_samples.hpp"

namespace ostrel::store {
namespace {

constexpr int kRounds = 40;

template <class Node>
void check_patch(Node node, const typename PatchTraits<Node>::Patch& patch) {
  using Patch = typename PatchTraits<Node>::Patch;
  const Node before = node;
  const Patch copy = patch;
  const Patch inverse = apply_patch(node, patch);
  ASSERT_TRUE(patch == copy) << "the applier changed the patch";
  if (!has_changes(patch)) {
    EXPECT_TRUE(node == before);
    EXPECT_FALSE(has_changes(inverse));
  }
  const Node after = node;
  const Patch redo = apply_patch(node, inverse);
  ASSERT_TRUE(node == before) << "undo of " << json::to_text(patch) << "\nwith " << json::to_text(inverse)
                              << "\ngave  " << json::to_text(node) << "\nnot   " << json::to_text(before);
  apply_patch(node, redo);
  ASSERT_TRUE(node == after) << "redo of " << json::to_text(patch) << "\nwith " << json::to_text(redo);

  // The JSON forms give back the patch.
  const std::string text = json::to_text(patch);
  auto from_text = json::from_text<Patch>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text() << "\n" << text;
  EXPECT_TRUE(*from_text == patch) << text;
  auto from_tree = json::from_tree<Patch>(json::to_tree(patch));
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().text();
  EXPECT_TRUE(*from_tree == patch) << text;
}

template <class Node>
void check_node_type() {
  using Traits = PatchTraits<Node>;
  SCOPED_TRACE(std::string(Traits::name));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937 rng(static_cast<unsigned>(round) * 7919u + 17u);
    samples::Sampler s{round % 3 != 0};
    Node node{};
    samples::fill(s, node);

    check_patch(node, samples::random_patch(rng, s, node));
    if (::testing::Test::HasFatalFailure()) return;

    const typename Traits::ScopeRecord scope{};
    auto builder = typename BuilderOf<Node>::type(node, scope);
    samples::random_builder_operations(rng, s, builder);
    const bool changed = has_changes(builder.patch());
    std::vector<GenericPatch> patches;
    commit(builder, patches);
    ASSERT_EQ(patches.size(), changed ? 1u : 0u);
    if (patches.empty()) continue;
    const GenericPatch& generic = patches.front();
    ASSERT_EQ(generic.kind.kind(), Traits::kind);
    EXPECT_TRUE(generic.scope == Scope(scope));
    const auto& built = *generic.kind.template get_if<typename Traits::Patch>();
    // Builders write list fields only as a whole.
    const std::string text = json::to_text(built);
    for (const char* op : {"_linsert\"", "_lremove\"", "_lappend\""}) EXPECT_EQ(text.find(op), std::string::npos) << text;
    check_patch(node, built);
    if (::testing::Test::HasFatalFailure()) return;

    // The patch with its scope, and a numbered record of it, read back from their JSON forms.
    auto generic_back = json::from_tree<GenericPatch>(json::parse(json::print(json::to_tree(generic))).value());
    ASSERT_TRUE(generic_back.has_value()) << generic_back.error().text();
    EXPECT_TRUE(*generic_back == generic);
    const GenericPatchRecord record{static_cast<std::uint32_t>(round), std::make_shared<const GenericPatch>(generic)};
    auto record_back = json::from_text<GenericPatchRecord>(json::to_text(record));
    ASSERT_TRUE(record_back.has_value()) << record_back.error().text();
    EXPECT_EQ(record_back->sequence, record.sequence);
    EXPECT_TRUE(*record_back->patch == generic);
  }
}

TEST(PatchProperty, InversesOfRandomPatchesAreExact) {
  // Random list indexes outside their list are skipped with warnings, kept out of the output.
  log::Capture quiet;
  samples::for_each_node_type([](auto type) { check_node_type<typename decltype(type)::type>(); });
}

}  // namespace
}  // namespace ostrel::store
