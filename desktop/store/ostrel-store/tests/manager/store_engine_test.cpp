// Command handling, record numbering and application, and the undo and redo history on the
// store and through the store manager.
#include "ostrel/store/store_engine.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/command_kind.hpp"
#include "ostrel/store/manager.hpp"

namespace ostrel::store {
namespace {

// Sequence numbers are 32 bits wide. The tests start close to this value to reach the point where
// no further number can be given.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The optional parts are left unset by default. A command without an interaction is applied but
// not recorded in a history, so tests of undo have to pass one.
GenericCommand command(CommandKind kind, std::optional<Scope> scope = std::nullopt,
                       std::optional<std::uint32_t> transaction = std::nullopt,
                       std::optional<std::uint32_t> interaction = std::nullopt) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  c.transaction = transaction;
  c.interaction = interaction;
  return c;
}

// A new store has the font size 16, so any other size given here changes exactly one value and the
// result is easy to follow through undo and redo.
GenericCommand font_size(double size, std::optional<Scope> scope = std::nullopt,
                         std::optional<std::uint32_t> transaction = std::nullopt,
                         std::optional<std::uint32_t> interaction = std::nullopt) {
  return command(cmd::TeleprompterFontSizeUpdate{size}, std::move(scope), transaction, interaction);
}

// The patches of a command, shared (failing the test on an error).
SharedPatches shared_patches_of(const Store& store, const GenericCommand& c) {
  // The patches are worked out against `store`, which stays as it is, so two calls in a row both
  // start from the same state. On an error the result is an empty list, since a function returning
  // a value cannot use a fatal assertion.
  auto patches = store_handle_command(store, c);
  EXPECT_TRUE(patches.has_value());
  SharedPatches out;
  if (patches) {
    for (auto& p : *patches) out.push_back(std::make_shared<const GenericPatch>(std::move(p)));
  }
  return out;
}

// Patches are reused in turn when there are more numbers than patches: {5, 6, 7} with one patch
// gives three records sharing it. `patches` must not be empty unless `sequences` is, because its
// size is the divisor.
std::vector<GenericPatchRecord> records_at(std::vector<std::uint32_t> sequences, const SharedPatches& patches) {
  std::vector<GenericPatchRecord> out;
  for (std::size_t i = 0; i < sequences.size(); ++i) out.push_back({sequences[i], patches.at(i % patches.size())});
  return out;
}

// Handles, numbers and applies a command on a store, recording it when it has an interaction.
void apply(Store& store, History& history, const GenericCommand& c) {
  // The order of steps is fixed by what each needs: patches come from the current store, numbers
  // follow its sequence, and the history entry needs the inverses that only applying the records
  // gives. A failed assertion leaves this helper early but does not stop the calling test.
  auto patches = store_handle_command(store, c);
  ASSERT_TRUE(patches.has_value());
  auto records = number_patch_records(store.patch_sequence, std::move(*patches));
  ASSERT_TRUE(records.has_value());
  auto inverses = store_apply_patch_records_atomic(store, *records);
  ASSERT_TRUE(inverses.has_value());
  // The entry keeps the command for its transaction and interaction, which decide the undo group,
  // and the inverses for the undo itself.
  if (c.interaction) history_record(history, HistoryEntry{c, std::move(*inverses)});
}

// Runs one coroutine to its end on an io_context of its own, so each call is complete before the
// test goes on. The handler may capture locals by reference because io.run returns before they go
// out of scope.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // When the coroutine throws, Asio passes a default-made value beside the exception, so the
    // value is kept only if there is no exception.
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Everything a receiver holds, as debug text.
std::vector<std::string> drain_updates(async::BroadcastReceiver<StoreUpdate>& rx) {
  // The loop ends at the first error of any kind, so an empty channel and a lag look the same
  // here. The tests below publish only a handful of updates and stay far under the channel's
  // capacity.
  std::vector<std::string> out;
  while (auto next = rx.try_recv()) out.push_back(debug_text(*next));
  return out;
}

std::string history_text(const std::string& project, int undo, int redo) {
  return "History(HistoryUpdate { project_id: \"" + project + "\", undo: " + std::to_string(undo) +
         ", redo: " + std::to_string(redo) + " })";
}

// ---------------------------------------------------------------------------------------------
// Commands and numbering

TEST(StoreHandleCommand, GivesThePatchesWithoutChangingTheStore) {
  const Store store{store_new(), 4};
  // The store is const, but the comparison with this copy also covers a change made behind the
  // const reference.
  const Store before = store;
  auto patches = store_handle_command(store, font_size(30));
  ASSERT_TRUE(patches.has_value());
  EXPECT_EQ(patches->size(), 1u);
  EXPECT_EQ(store, before);
  // A command no reducer answers gives no patch.
  auto none = store_handle_command(store, command(cmd::RequestRecorderStartRecording{}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(NumberPatchRecords, NumbersFromTheSequenceAndRefusesToPassTheLargestNumber) {
  struct Case {
    std::uint32_t sequence;
    std::size_t count;
    std::vector<std::uint32_t> expected;  // empty with `fails`
    bool fails;
  };
  // The first number given is the sequence plus one, so 41 with one patch gives 42. From kMax - 2
  // two patches just fit; from kMax - 1 the second would have to wrap round to 0, and the whole
  // batch is refused instead of numbering the first. No patches at all is a success with no
  // records.
  const Case cases[] = {
      {0, 3, {1, 2, 3}, false},
      {41, 1, {42}, false},
      {7, 0, {}, false},
      {kMax - 2, 2, {kMax - 1, kMax}, false},
      {kMax - 1, 2, {}, true},
      {kMax, 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequence);
    // Default patches are enough, because numbering does not depend on what a patch contains.
    Patches patches(c.count);
    SharedPatches shared(c.count, std::make_shared<const GenericPatch>());
    auto records = number_patch_records(c.sequence, patches);
    auto shared_records = number_shared_patch_records(c.sequence, shared);
    if (c.fails) {
      // Running out of numbers is reported with the same error as a gap in the sequence, so
      // callers cannot tell the two apart by the error alone.
      EXPECT_EQ(records.error(), StoreError(PatchSequenceNotContiguous{}));
      EXPECT_EQ(shared_records.error(), StoreError(PatchSequenceNotContiguous{}));
      continue;
    }
    ASSERT_TRUE(records && shared_records);
    std::vector<std::uint32_t> got, got_shared;
    for (const auto& r : *records) got.push_back(r.sequence);
    for (std::size_t i = 0; i < shared_records->size(); ++i) {
      got_shared.push_back((*shared_records)[i].sequence);
      // Numbering shared patches must pass the pointers on, since the history and the published
      // records can then refer to the same objects.
      EXPECT_EQ((*shared_records)[i].patch.get(), shared[i].get()) << "the patch was copied";
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got_shared, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Applying records

TEST(StoreApplyPatchRecords, SkipsWhatWasAppliedWithAWarningAndAppliesTheNext) {
  log::Capture capture;
  Store store{store_new(), 6};
  const auto patches = shared_patches_of(store, font_size(40));
  // The store is at 6, so records 5 and 6 count as applied already and only 7 is next. All three
  // carry the same patch, and the single inverse below shows that it was applied once.
  auto inverses = store_apply_patch_records(store, records_at({5, 6, 7}, patches));
  ASSERT_TRUE(inverses.has_value());
  EXPECT_EQ(inverses->size(), 1u);
  EXPECT_EQ(store.patch_sequence, 7u);
  EXPECT_EQ(store.root.teleprompter.font_size, 40.0);
  // Both warnings name 6 as the current sequence, because a skipped record does not move it.
  const auto logged = capture.records();
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logged[i].level, log::Level::Warn);
    EXPECT_EQ(logged[i].target, "ostrel_store::store");
    EXPECT_EQ(logged[i].message,
              "Received patch with sequence number less than or equal to the current patch sequence number, "
              "ignoring it. Current: 6, received: " + std::to_string(5 + i));
  }
}

TEST(StoreApplyPatchRecords, AGapStopsAfterTheContiguousRecordsUnlessAllOrNothing) {
  const Store start{store_new(), 7};
  const auto patches = shared_patches_of(start, font_size(50));
  // From sequence 7, record 8 follows on but 10 leaves 9 out, so the same list is partly usable
  // for one function and useless for the other.
  const auto gap = records_at({8, 10}, patches);

  Store replica = start;
  // The plain function applies each record as it reaches it. The error therefore comes with record
  // 8 already in place, and a caller has to expect a changed store after a failure.
  auto result = store_apply_patch_records(replica, gap);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(store_error_display(result.error()), "Patch sequence is not contiguous");
  EXPECT_EQ(replica.patch_sequence, 8u);
  EXPECT_EQ(replica.root.teleprompter.font_size, 50.0);

  Store main = start;
  // The atomic function must leave the store as it was when any record fails, including the font
  // size and the sequence that record 8 alone would have changed.
  auto atomic = store_apply_patch_records_atomic(main, gap);
  ASSERT_FALSE(atomic.has_value());
  EXPECT_EQ(atomic.error(), StoreError(PatchSequenceNotContiguous{}));
  EXPECT_EQ(main, start);
}

TEST(StoreApplyPatchRecords, EmptyAndUnchangingRecordsLeaveNoInverse) {
  Store store{store_new(), 3};
  auto none = store_apply_patch_records(store, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(store.patch_sequence, 3u);

  // A patch addressing a project the store does not hold, and an empty patch: the sequence
  // moves on, no inverse is kept.
  const Store with_project = [] {
    // Indexing creates the project under the key "p", and the id is set to match it.
    Store s{store_new(), 0};
    s.root.projects["p"].id = "p";
    return s;
  }();
  GenericCommand rename = command(cmd::ProjectClose{}, ProjectScope{"p"});
  // The patch is worked out on a store that holds "p" and applied below to one that does not. This
  // is how a patch can address something absent without being malformed.
  auto close = shared_patches_of(with_project, rename);
  ASSERT_EQ(close.size(), 1u);
  // The record has no effect but still uses up number 4. If the sequence stayed at 3, the
  // following record 5 would be refused as a gap.
  auto changed_nothing = store_apply_patch_records(store, records_at({4}, close));
  ASSERT_TRUE(changed_nothing.has_value());
  EXPECT_TRUE(changed_nothing->empty());
  auto empty = store_apply_patch_records(
      store, {GenericPatchRecord{5, std::make_shared<const GenericPatch>(GenericPatch{PatchKind(TeleprompterPatch{}), TeleprompterScope{}})}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(store.patch_sequence, 5u);
}

TEST(StoreApplyPatchRecords, InversesComeNewestFirstAndRestoreTwoWritesToOneField) {
  Store store{store_new(), 0};
  SharedPatches patches = shared_patches_of(store, font_size(20));
  // Both patches are made against the unchanged store at size 16; they overwrite each other only
  // when applied as records 1 and 2.
  const auto second = shared_patches_of(store, font_size(24));
  patches.insert(patches.end(), second.begin(), second.end());
  auto inverses = store_apply_patch_records(store, records_at({1, 2}, patches));
  ASSERT_TRUE(inverses.has_value());
  ASSERT_EQ(inverses->size(), 2u);
  EXPECT_EQ(store.root.teleprompter.font_size, 24.0);

  // The inverses can be numbered in the order they come. The newest goes first and takes 24 back
  // to 20, then the older one takes 20 back to 16; the other way round the size would end at 20.
  auto undo = number_shared_patch_records(store.patch_sequence, *inverses);
  ASSERT_TRUE(undo.has_value());
  ASSERT_TRUE(store_apply_patch_records(store, *undo).has_value());
  EXPECT_EQ(store.root.teleprompter.font_size, 16.0);
  // Undoing is more records and not a step back: the two inverses took the numbers 3 and 4.
  EXPECT_EQ(store.patch_sequence, 4u);
}

// ---------------------------------------------------------------------------------------------
// History groups

HistoryEntry entry(std::optional<std::uint32_t> transaction, std::optional<std::uint32_t> interaction) {
  // The entry has no patches, because grouping looks only at the transaction and the interaction
  // of the command.
  return HistoryEntry{font_size(1, ProjectScope{"p"}, transaction, interaction), {}};
}

TEST(HistoryPopGroup, TakesWhatSharesATransactionOrInteractionWithTheNewest) {
  using Ids = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  constexpr std::nullopt_t no = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Ids> entries;         // oldest first
    std::vector<std::size_t> groups;  // sizes of successive pops
  };
  // Entries are compared with the newest one and not with their neighbour. For {1, 5}, {2, 5}, {2,
  // 6} the newest has transaction 2, which takes in the middle entry; the oldest shares
  // interaction 5 with the middle one but nothing with the newest, so it stays behind. That gives
  // groups of 2 and then 1.
  const Case cases[] = {
      {"interactions 3 3 4", {{no, 3}, {no, 3}, {no, 4}}, {1, 2}},
      {"transaction wins over a shared interaction", {{1, 5}, {2, 5}, {2, 6}}, {2, 1}},
      {"unset never matches unset", {{no, no}, {no, no}}, {1, 1}},
      {"a non-matching entry ends the group", {{no, 7}, {no, 8}, {no, 7}}, {1, 1, 1}},
      {"neither id shared stops at once", {{1, 9}, {2, 9}, {1, 3}}, {1, 2}},
      {"one transaction", {{4, 1}, {4, 2}, {4, 3}}, {3}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History history;
    for (const auto& [t, i] : c.entries) history.undo.push_back(entry(t, i));
    for (std::size_t size : c.groups) {
      auto group = history_pop_undo_group(history);
      ASSERT_EQ(group.size(), size);
      // Newest first: the tail of the list, reversed.
      for (std::size_t k = 0; k < size; ++k) {
        // The popped entries were the tail, so what is left in the history gives the index where
        // the group began. With three entries and two popped, one remains: k = 0 points at index 2
        // and k = 1 at index 1.
        const Ids& ids = c.entries[history.undo.size() + size - 1 - k];
        EXPECT_EQ(group[k].command.transaction, ids.first);
        EXPECT_EQ(group[k].command.interaction, ids.second);
      }
      // Pushed back reversed, the group is where it was.
      History copy;
      // A popped group is newest first while the list is oldest first, so pushing has to reverse
      // it; a repeated undo and redo would otherwise swap the entries of a group.
      history_push_undo_reversed(copy, group);
      for (std::size_t k = 0; k < size; ++k) EXPECT_EQ(copy.undo[k].command, group[size - 1 - k].command);
    }
    EXPECT_TRUE(history.undo.empty());
    // Popping from an empty history is allowed and gives an empty group.
    EXPECT_TRUE(history_pop_undo_group(history).empty());
  }
}

TEST(HistoryRecord, ANewEditClearsRedo) {
  Store store{store_new(), 0};
  History history;
  apply(store, history, font_size(20, ProjectScope{"p"}, std::nullopt, 1));
  apply(store, history, font_size(22, ProjectScope{"p"}, std::nullopt, 2));
  // The two edits have different interactions, so only the newer one moves to redo.
  ASSERT_TRUE(history_undo(store, history)->moved);
  EXPECT_EQ(history.redo.size(), 1u);
  apply(store, history, font_size(30, ProjectScope{"p"}, std::nullopt, 3));
  EXPECT_TRUE(history.redo.empty());
  // These are the edits to 20 and 30; the undone edit to 22 is gone from both lists.
  EXPECT_EQ(history.undo.size(), 2u);
  auto redo = history_redo(store, history);
  ASSERT_TRUE(redo.has_value());
  // Having nothing to redo is a success with `moved` false and not an error, and the font size
  // stays at 30.
  EXPECT_FALSE(redo->moved);
  EXPECT_EQ(store.root.teleprompter.font_size, 30.0);
}

TEST(HistoryUndo, AFailingGroupLeavesStoreAndHistoryUnchanged) {
  // Two entries of one interaction, one change each; the second can no longer be numbered.
  Store store{store_new(), kMax - 4};
  History history;
  apply(store, history, font_size(20, ProjectScope{"p"}, std::nullopt, 1));
  apply(store, history, command(cmd::LogsDialogOpen{std::string("s")}, ProjectScope{"p"}, std::nullopt, 1));
  apply(store, history, font_size(22, ProjectScope{"p"}, std::nullopt, 1));
  // The three commands used one number each, which leaves only kMax free. Their entries share
  // interaction 1 and are undone as one group needing three numbers, so the undo must fail as a
  // whole.
  ASSERT_EQ(store.patch_sequence, kMax - 1);
  const Store before = store;
  // The text lists the entries of both lists with their patches, so comparing it shows whether an
  // entry was lost, moved or put back in another order.
  const std::string history_before = debug_text(history);

  auto undo = history_undo(store, history);
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(undo.error(), StoreError(PatchSequenceNotContiguous{}));
  EXPECT_EQ(store, before);
  EXPECT_EQ(debug_text(history), history_before);
}

TEST(HistoryUndo, AnEntryWithoutPatchesStillMoves) {
  Store store{store_new(), 0};
  History history;
  history.undo.push_back(entry(std::nullopt, 1));
  auto undo = history_undo(store, history);
  ASSERT_TRUE(undo.has_value());
  // `moved` tells whether a group changed lists and not whether the store changed. With no patches
  // there are no records and the sequence stays at 0, yet the entry must still be available for
  // redo.
  EXPECT_TRUE(undo->moved);
  EXPECT_TRUE(undo->records.empty());
  EXPECT_EQ(history.redo.size(), 1u);
  EXPECT_EQ(store.patch_sequence, 0u);
}

// Random commands of the kinds the reducers answer, then undo all and redo all.
GenericCommand random_command(std::mt19937& rng) {
  // Gives a number from 0 to n - 1. The raw generator output is used because the standard fixes it
  // for a given seed, which it does not do for the results of its distributions.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Only four different ids are possible, so commands often meet: a project is created over an
  // existing one, or a task is removed that may or may not be there.
  const std::string n = std::to_string(pick(4));
  CommandKind kind;
  switch (pick(9)) {
    case 0: {
      Project project;
      project.id = "q" + n;
      project.name = "Project " + std::to_string(pick(100));
      kind = cmd::ProjectCreate{project};
      break;
    }
    case 1: kind = cmd::LogsDialogOpen{pick(2) ? std::optional<std::string>("s" + n) : std::nullopt}; break;
    case 2: kind = cmd::LogsDialogClose{}; break;
    case 3: kind = cmd::RunningTaskCreate{RunningTask{"t" + n, "kind" + std::to_string(pick(3))}}; break;
    case 4: kind = cmd::RunningTaskRemove{"t" + n}; break;
    case 5: {
      Settings settings = settings_new();
      settings.show_timeline_diagnostics = pick(2) == 1;
      settings.enable_preview_snapping = pick(2) == 1;
      kind = cmd::SettingsUpdate{settings};
      break;
    }
    case 6: kind = cmd::RecorderCountdownUpdate{pick(2) ? std::optional<std::int32_t>(pick(10)) : std::nullopt}; break;
    case 7: kind = cmd::TeleprompterFontSizeUpdate{static_cast<double>(10 + pick(20))}; break;
    // Reached only for 8, since pick(9) gives 0 to 8 and the other values have cases of their own.
    default:
      kind = cmd::PlayerUpdate{static_cast<double>(pick(50)), 60.0, 1.0 + pick(2), PlayerStatus{}};
      break;
  }
  // About one command in three gets a transaction, numbered 0 to 2; the rest have none.
  const std::optional<std::uint32_t> transaction =
      pick(3) ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(pick(3)));
  // An interaction from 1 to 4 is always set, so `apply` records every command. The small range
  // makes neighbouring commands share ids now and then, which gives undo groups of different
  // sizes.
  return command(std::move(kind), ProjectScope{"p"}, transaction, static_cast<std::uint32_t>(1 + pick(4)));
}

TEST(HistoryProperty, UndoAllRestoresTheStartAndRedoAllTheEnd) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Store store{store_new(), 0};
    History history;
    // Roots are compared and not whole stores, because the sequence goes on growing through undo
    // and redo and would not match.
    const Root start = store.root;
    const int count = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < count; ++i) apply(store, history, random_command(rng));
    const Root end = store.root;
    const std::size_t entries = history.undo.size();

    std::uint32_t sequence = store.patch_sequence;
    // The number of undo steps is not known in advance, as one step takes a whole group, so the
    // loop runs until the list is empty.
    while (!history.undo.empty()) {
      auto step = history_undo(store, history);
      ASSERT_TRUE(step.has_value());
      ASSERT_TRUE(step->moved);
      // The expected number carries over from one step to the next, so a gap or a repeat between
      // two undo steps is caught as well as one inside a step.
      for (const auto& r : step->records) EXPECT_EQ(r.sequence, ++sequence);
    }
    EXPECT_EQ(store.root, start);
    // Groups move several entries at a time, but every entry has to arrive in the other list.
    EXPECT_EQ(history.redo.size(), entries);
    while (!history.redo.empty()) ASSERT_TRUE(history_redo(store, history).has_value());
    EXPECT_EQ(store.root, end);
    EXPECT_EQ(history.undo.size(), entries);
  }
}

// ---------------------------------------------------------------------------------------------
// Through the store manager

TEST(StoreManagerHistory, RecordsPublishesAndUndoesAndRedoesATransaction) {
  auto manager = store_manager_new();
  auto rx = store_manager_subscribe(manager);
  // Each command is published on its own, but all three share transaction 9, so one undo takes
  // them back together.
  for (double size : {20.0, 22.0, 24.0}) {
    ASSERT_TRUE(run(store_manager_apply_command(manager, font_size(size, ProjectScope{"p"}, 9, 1))).has_value());
  }
  auto got = drain_updates(rx);
  // Each of the three commands gives two updates, the history counts and then the records, so
  // index 4 holds the counts of the third.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], history_text("p", 1, 0));  // history first, then the command's records
  EXPECT_EQ(got[1].rfind("Patch([GenericPatchRecord { sequence: 1,", 0), 0u) << got[1];
  EXPECT_EQ(got[4], history_text("p", 3, 0));

  ASSERT_TRUE(run(store_manager_undo(manager, command(cmd::RequestUndo{}, ProjectScope{"p"}))).has_value());
  got = drain_updates(rx);
  // The whole group gives one batch of records, starting at sequence 4 after the three edits. Here
  // the records come before the counts, the reverse of the order for a new command.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("Patch([GenericPatchRecord { sequence: 4,", 0), 0u) << got[0];
  EXPECT_EQ(got[1], history_text("p", 0, 3));
  EXPECT_EQ((*manager->store->try_read())->root.teleprompter.font_size, 16.0);

  // The redo names a scene inside the project, and the history is still found, because only the
  // project part of the scope selects it.
  ASSERT_TRUE(run(store_manager_redo(manager, command(cmd::RequestRedo{}, SceneScope{"p", "s"}))).has_value());
  got = drain_updates(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], history_text("p", 3, 0));
  // Redo has to repeat the edits in their original order, 20, 22 and then 24; any other order
  // would end on a smaller size.
  EXPECT_EQ((*manager->store->try_read())->root.teleprompter.font_size, 24.0);
}

TEST(StoreManagerHistory, NothingToUndoPublishesNothingAndAMissingScopeFails) {
  auto manager = store_manager_new();
  auto rx = store_manager_subscribe(manager);
  // A project that never saw a command, then one whose only command was not recorded.
  EXPECT_TRUE(run(store_manager_undo(manager, command(cmd::RequestUndo{}, ProjectScope{"p"}))).has_value());
  // This command has a project scope but no interaction, so it changes the store without becoming
  // something to undo.
  ASSERT_TRUE(run(store_manager_apply_command(manager, font_size(20, ProjectScope{"p"}))).has_value());
  EXPECT_EQ(drain_updates(rx).size(), 1u);  // only the records
  EXPECT_TRUE(run(store_manager_redo(manager, command(cmd::RequestRedo{}, ProjectScope{"p"}))).has_value());
  EXPECT_TRUE(run(store_manager_undo(manager, command(cmd::RequestUndo{}, ProjectScope{"p"}))).has_value());
  EXPECT_TRUE(drain_updates(rx).empty());
  EXPECT_EQ((*manager->store->try_read())->root.teleprompter.font_size, 20.0);
  // A project can have an entry in the map and still nothing to undo, so the presence of the key
  // says nothing about recorded edits.
  EXPECT_EQ((*manager->history->try_read())->count("p"), 1u);

  // A command without a scope and one with the root scope both fail, since neither names a project
  // whose history could be used.
  auto undo = run(store_manager_undo(manager, command(cmd::RequestUndo{})));
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(history_error_display(undo.error()), "No project scope in undo command");
  auto redo = run(store_manager_redo(manager, command(cmd::RequestRedo{}, RootScope{})));
  ASSERT_FALSE(redo.has_value());
  EXPECT_EQ(history_error_display(redo.error()), "No project scope in redo command");
  EXPECT_TRUE(drain_updates(rx).empty());
}

// A project's history ends with the project: closing it drops the history, and a project loaded
// again (with or without a close in between) never gets the inverses recorded against the state
// it replaced. Each session loads "p" with its own saved range and sets another.
TEST(StoreManagerHistory, UndoEndsWithItsProject) {
  auto seconds = [](double end) {
    return TimelineRange{TimelinePosition::Absolute{0.0}, TimelinePosition::Absolute{end}, std::nullopt};
  };
  // Loading is sent without an interaction, so it does not become an undo step itself. The saved
  // end of the range tells the sessions apart: 1 for the first and 3 for the second.
  auto load = [&](double end) {
    Project project;
    project.id = "p";
    project.timeline_range = seconds(end);
    return command(cmd::ProjectCreate{std::move(project)});
  };
  // Unlike loading, this edit is recorded, and its inverse puts back the end that was there
  // before.
  auto set_range = [&](double end, std::uint32_t interaction) {
    return command(cmd::ProjectTimelineRangeUpdate{seconds(end)}, ProjectScope{"p"}, std::nullopt, interaction);
  };
  // The interaction makes closing look like a recordable edit, so the test also shows that it
  // leaves no entry behind.
  const GenericCommand close = command(cmd::ProjectClose{}, ProjectScope{"p"}, std::nullopt, 7);
  const GenericCommand undo = command(cmd::RequestUndo{}, ProjectScope{"p"});
  auto range_end = [](const StoreManagerHandle& manager) -> std::optional<double> {
    const Store& store = **manager->store->try_read();
    const auto project = store.root.projects.find("p");
    // An absent project and a project without a range both give no value; the closed case below
    // expects the first of these.
    if (project == store.root.projects.end() || !project->second.timeline_range) return std::nullopt;
    return project->second.timeline_range->end.get_if<TimelinePosition::Absolute>()->project_time;
  };

  struct Case {
    const char* name;
    bool close_first;
    bool load_again;
    std::optional<double> end_after_undo;
  };
  // The last column is the end after an undo that must do nothing: no project in the first case,
  // and the freshly loaded 3 in the others. A surviving inverse from the first session would give
  // 1.
  const Case cases[] = {
      {"closed", true, false, std::nullopt},
      {"closed and loaded again", true, true, 3.0},
      {"loaded again without a close", false, true, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = store_manager_new();
    ASSERT_TRUE(run(store_manager_apply_command(manager, load(1))).has_value());
    ASSERT_TRUE(run(store_manager_apply_command(manager, set_range(2, 1))).has_value());
    // Subscribing only now keeps the updates of the set-up out of the list that is checked after
    // the close.
    auto rx = store_manager_subscribe(manager);
    if (c.close_first) {
      ASSERT_TRUE(run(store_manager_apply_command(manager, close)).has_value());
      auto got = drain_updates(rx);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], history_text("p", 0, 0));  // nothing left to undo, then the close itself
      EXPECT_EQ(got[1].rfind("Patch(", 0), 0u) << got[1];
    }
    if (c.load_again) {
      ASSERT_TRUE(run(store_manager_apply_command(manager, load(3))).has_value());
    }
    // The history has to be removed from the map and not just emptied, even where the project is
    // loaded again without a close.
    EXPECT_FALSE((*manager->history->try_read())->contains("p"));
    // The updates of the close and the load are thrown away, so that the next check sees only what
    // the undo publishes.
    drain_updates(rx);

    ASSERT_TRUE(run(store_manager_undo(manager, undo)).has_value());
    EXPECT_TRUE(drain_updates(rx).empty());
    EXPECT_EQ(range_end(manager), c.end_after_undo);
    // Without a second load there is no project left to edit, so the remaining steps do not apply.
    if (!c.load_again) continue;

    // The new session's own edits undo as usual, and only they do.
    ASSERT_TRUE(run(store_manager_apply_command(manager, set_range(4, 2))).has_value());
    ASSERT_TRUE(run(store_manager_undo(manager, undo)).has_value());
    EXPECT_EQ(range_end(manager), 3.0);
    // The first undo took the end from 4 back to the loaded 3. A second one finds nothing more and
    // must leave 3 in place, because going on to 1 would mean reaching into the earlier session.
    ASSERT_TRUE(run(store_manager_undo(manager, undo)).has_value());
    EXPECT_EQ(range_end(manager), 3.0);
  }
}

}  // namespace
}  // namespace ostrel::store
