/*
 * Turns commands into numbered patch records, applies them to a store and steps through a
 * project's undo and redo lists. Handling a command only computes patches; they are then numbered
 * from the store's current sequence and applied, which yields the inverses that a history entry
 * keeps. Undo and redo share one step: it pops a group of entries, applies their patches as new
 * records and files the inverses in the opposite list. The sequence therefore moves forward on
 * undo too. Nothing here takes a lock, so the caller must hold the store and the history
 * exclusively while they change.
 */
#include "ostrel/store/store_engine.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/store/reducers.hpp"

namespace ostrel::store {

namespace {

constexpr std::string_view kEngineTarget = "ostrel_store::store";

// Asks whichever patch type the variant holds. Used on inverses, so that a patch that altered
// nothing leaves no empty step behind.
bool patch_changes_something(const GenericPatch& patch) {
  return std::visit([](const auto& p) { return has_changes(p); }, patch.kind.value);
}

// Applies records in order, appending each kept inverse to `inverses` in the order of
// application. On a gap the store stays at the last record applied.
std::expected<void, StoreError> apply_records_into(Store& store, const std::vector<GenericPatchRecord>& records,
                                                   SharedPatches& inverses) {
  for (const GenericPatchRecord& record : records) {
    // With the store at 5, a record numbered 5 or less is skipped, 6 is applied and 7 is a gap
    // that ends the run. Receiving the same records twice is therefore harmless.
    if (record.sequence <= store.patch_sequence) {
      log::warn(kEngineTarget,
                "Received patch with sequence number less than or equal to the current patch sequence number, "
                "ignoring it. Current: {}, received: {}",
                store.patch_sequence, record.sequence);
      continue;
    }
    if (record.sequence != store.patch_sequence + 1) return std::unexpected(PatchSequenceNotContiguous{});
    // A record may come without a patch. It still uses up its number, so the sequence advances
    // below.
    if (record.patch) {
      std::optional<GenericPatch> inverse = apply_generic_patch(store.root, *record.patch);
      if (inverse && patch_changes_something(*inverse)) {
        inverses.push_back(std::make_shared<const GenericPatch>(std::move(*inverse)));
      }
    }
    // Moved on after each record, not once at the end, so that the number matches the state when a
    // later record fails.
    store.patch_sequence = record.sequence;
  }
  return {};
}

// Takes back the changes whose inverses are listed in order of application and puts the
// sequence back. The inverses address nodes that the changes found, so nothing fails.
void roll_back(Store& store, const SharedPatches& inverses, std::uint32_t sequence) {
  // Must run backwards. If a field went 1, 2, 3, the inverses are listed as "2", "1"; the reverse
  // order ends at 1, the listed order would end at 2.
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) apply_generic_patch(store.root, **it);
  store.patch_sequence = sequence;
}

// Takes the newest entry and the older ones directly before it that share its transaction or its
// interaction, and returns them newest first. All are compared with the newest entry, not with
// their neighbour. If the newest entry has neither id, it forms a group alone.
std::vector<HistoryEntry> pop_group(std::deque<HistoryEntry>& list) {
  std::vector<HistoryEntry> group;
  if (list.empty()) return group;
  group.push_back(std::move(list.back()));
  list.pop_back();
  // Copies: the group grows below, which moves its entries.
  const auto transaction = group.front().command.transaction;
  const auto interaction = group.front().command.interaction;
  while (!list.empty()) {
    const GenericCommand& older = list.back().command;
    const bool same_transaction = transaction && older.transaction && *transaction == *older.transaction;
    const bool same_interaction = interaction && older.interaction && *interaction == *older.interaction;
    // Stops at the first stranger, even if matching entries lie further back, because changes must
    // be taken back without skipping one in between.
    if (!same_transaction && !same_interaction) break;
    group.push_back(std::move(list.back()));
    list.pop_back();
  }
  return group;
}

void push_in_order(std::deque<HistoryEntry>& list, std::vector<HistoryEntry> entries) {
  for (HistoryEntry& entry : entries) list.push_back(std::move(entry));
}

// Undoes the order of a popped group: from [a, b, c] the group c, b is popped, and pushing it
// reversed gives [a, b, c] again.
void push_reversed(std::deque<HistoryEntry>& list, std::vector<HistoryEntry> entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) list.push_back(std::move(*it));
}

std::expected<HistoryStep, StoreError> history_step(Store& store, History& history, bool redo) {
  std::deque<HistoryEntry>& from = redo ? history.redo : history.undo;
  std::deque<HistoryEntry>& to = redo ? history.undo : history.redo;
  std::vector<HistoryEntry> group = pop_group(from);
  // Having nothing to undo or redo is no error: the default step is returned and nothing has
  // changed.
  if (group.empty()) return HistoryStep{};

  const std::uint32_t start = store.patch_sequence;
  SharedPatches applied;  // every inverse obtained, in order of application, for a roll back
  std::vector<HistoryEntry> moved;
  moved.reserve(group.size());
  HistoryStep step{true, {}};
  for (const HistoryEntry& entry : group) {
    // Numbered entry by entry, because the previous entry has moved the sequence: at 7, an entry
    // with two patches gets 8 and 9, and the next one starts at 10.
    auto records = number_shared_patch_records(store.patch_sequence, entry.patches);
    std::expected<void, StoreError> result;
    SharedPatches inverses;
    if (records) {
      result = apply_records_into(store, *records, inverses);
      // Done before the result is checked, so that a roll back also covers the part of an entry
      // that was applied before it failed, and before the reversal below, since roll_back expects
      // the order of application.
      applied.insert(applied.end(), inverses.begin(), inverses.end());
    } else {
      result = std::unexpected(records.error());
    }
    if (!result) {
      // The group goes back where it was and the store to where it started: pages and replicas
      // never see a part of the group, and the next step finds the history unchanged.
      roll_back(store, applied, start);
      push_reversed(from, std::move(group));
      return std::unexpected(result.error());
    }
    // An entry's patches are applied front to back, so the inverse of its last change must come
    // first.
    std::reverse(inverses.begin(), inverses.end());
    moved.push_back(HistoryEntry{entry.command, std::move(inverses)});
    step.records.insert(step.records.end(), records->begin(), records->end());
  }
  // Keeps the order in which the group was applied. Undoing c, then b leaves b last in the redo
  // list, so redo starts with b and the undo list ends as b, c again.
  push_in_order(to, std::move(moved));
  return step;
}

}  // namespace

// Only reads the store. If the reducer fails, the patches gathered so far are dropped with the
// local list.
std::expected<Patches, StoreError> store_handle_command(const Store& store, const GenericCommand& command) {
  Patches patches;
  ReduceResult result = root_handle_command(store.root, command, patches);
  if (!result) return std::unexpected(StoreError(std::move(result.error())));
  return patches;
}

std::expected<std::vector<GenericPatchRecord>, StoreError> number_patch_records(std::uint32_t sequence,
                                                                                 Patches patches) {
  // Compares with the numbers still free instead of adding, which could wrap. At 4294967290 there
  // are 5 left: 5 patches fit, 6 fail.
  if (patches.size() > std::numeric_limits<std::uint32_t>::max() - sequence) {
    return std::unexpected(PatchSequenceNotContiguous{});
  }
  std::vector<GenericPatchRecord> records;
  records.reserve(patches.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    records.push_back({static_cast<std::uint32_t>(sequence + i + 1),
                       std::make_shared<const GenericPatch>(std::move(patches[i]))});
  }
  return records;
}

// Same numbering, but the records share the given patches instead of taking them over, so a
// history entry keeps its patches while they are applied.
std::expected<std::vector<GenericPatchRecord>, StoreError> number_shared_patch_records(
    std::uint32_t sequence, const SharedPatches& patches) {
  if (patches.size() > std::numeric_limits<std::uint32_t>::max() - sequence) {
    return std::unexpected(PatchSequenceNotContiguous{});
  }
  std::vector<GenericPatchRecord> records;
  records.reserve(patches.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    records.push_back({static_cast<std::uint32_t>(sequence + i + 1), patches[i]});
  }
  return records;
}

// On a gap the records before it stay applied and their inverses are not returned. On success the
// inverses come latest first, ready to be applied in order.
std::expected<SharedPatches, StoreError> store_apply_patch_records(Store& store,
                                                                   const std::vector<GenericPatchRecord>& records) {
  SharedPatches inverses;
  auto result = apply_records_into(store, records, inverses);
  if (!result) return std::unexpected(result.error());
  std::reverse(inverses.begin(), inverses.end());
  return inverses;
}

std::expected<SharedPatches, StoreError> store_apply_patch_records_atomic(
    Store& store, const std::vector<GenericPatchRecord>& records) {
  const std::uint32_t start = store.patch_sequence;
  SharedPatches inverses;
  auto result = apply_records_into(store, records, inverses);
  if (!result) {
    // Takes back what was applied before the gap, so a failure leaves both the content and the
    // sequence as they were.
    roll_back(store, inverses, start);
    return std::unexpected(result.error());
  }
  std::reverse(inverses.begin(), inverses.end());
  return inverses;
}

// Null when the command has no scope. The result is a pointer, not a copy, so use it only while
// the command lives.
const std::string* command_project_id(const GenericCommand& command) noexcept {
  return command.scope ? scope_project_id(*command.scope) : nullptr;
}

void history_push_undo(History& history, std::vector<HistoryEntry> entries) {
  push_in_order(history.undo, std::move(entries));
}
void history_push_redo(History& history, std::vector<HistoryEntry> entries) {
  push_in_order(history.redo, std::move(entries));
}
// For a group as the pop functions return it, newest first; the plain push is for entries listed
// oldest first.
void history_push_undo_reversed(History& history, std::vector<HistoryEntry> entries) {
  push_reversed(history.undo, std::move(entries));
}
void history_push_redo_reversed(History& history, std::vector<HistoryEntry> entries) {
  push_reversed(history.redo, std::move(entries));
}

std::vector<HistoryEntry> history_pop_undo_group(History& history) { return pop_group(history.undo); }
std::vector<HistoryEntry> history_pop_redo_group(History& history) { return pop_group(history.redo); }

void history_record(History& history, HistoryEntry entry) {
  history.undo.push_back(std::move(entry));
  // The redo patches were made for the state before this change, so they must not be applied on
  // top of it.
  history.redo.clear();
}

std::expected<HistoryStep, StoreError> history_undo(Store& store, History& history) {
  return history_step(store, history, false);
}
std::expected<HistoryStep, StoreError> history_redo(Store& store, History& history) {
  return history_step(store, history, true);
}

std::string history_error_display(const HistoryError& error) {
  if (const auto* scope = std::get_if<NoProjectScope>(&error.value)) {
    return scope->redo ? "No project scope in redo command" : "No project scope in undo command";
  }
  // Relies on the variant having no third alternative: std::get throws for one, so a new error
  // type needs its own branch above.
  return store_error_display(std::get<StoreError>(error.value));
}

}  // namespace ostrel::store
