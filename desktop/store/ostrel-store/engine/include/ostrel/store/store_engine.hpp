#pragma once
// The top level of the store: running a command through the reducers into node patches,
// numbering those patches into records, applying records in sequence order with the inverse of
// every change, and the per-project undo and redo history built on those inverses.
//
//   auto patches = store_handle_command(store, command);          // reads the store only
//   auto records = number_patch_records(store.patch_sequence, *patches);
//   auto inverses = store_apply_patch_records(store, *records);   // changes the store
//
// The same record application serves replicas of the store (a replica brings its copy up to
// date with the batches that the main store publishes). In the main process the
// `store_manager_*` coroutines of manager.hpp run the whole road for one command, undo or redo
// under the manager's locks.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/gen/root.hpp"
#include "ostrel/store/history.hpp"
#include "ostrel/store/patch_list.hpp"
#include "ostrel/store/store_error.hpp"

namespace ostrel::store {

using SharedPatch = std::shared_ptr<const GenericPatch>;
using SharedPatches = std::vector<SharedPatch>;

// ---------------------------------------------------------------------------------------------
// Commands and records

// The patches that `command` causes, in the order the reducers appended them, without changing
// the store. A reducer error drops every patch built so far and is returned unchanged.
std::expected<Patches, StoreError> store_handle_command(const Store& store, const GenericCommand& command);

// Numbers patches from `sequence`: the patch at position i becomes record sequence + i + 1.
// Numbers past the largest 32-bit value cannot follow on contiguously and fail with
// PatchSequenceNotContiguous; nothing is numbered then.
std::expected<std::vector<GenericPatchRecord>, StoreError> number_patch_records(std::uint32_t sequence,
                                                                                 Patches patches);
// The same for patches that are already shared (stored inverses); the records share them.
std::expected<std::vector<GenericPatchRecord>, StoreError> number_shared_patch_records(
    std::uint32_t sequence, const SharedPatches& patches);

// Applies `records` in order. A record at or below the store's patch sequence was applied
// before: it is skipped with a warning. A record that does not follow on from the sequence
// stops the application with PatchSequenceNotContiguous; records before it stay applied. On
// success gives one inverse per record that changed something, newest change first.
std::expected<SharedPatches, StoreError> store_apply_patch_records(Store& store,
                                                                   const std::vector<GenericPatchRecord>& records);

// Like store_apply_patch_records, but all or nothing: on an error every change made so far is
// rolled back and the store is exactly as it was, patch sequence included.
std::expected<SharedPatches, StoreError> store_apply_patch_records_atomic(
    Store& store, const std::vector<GenericPatchRecord>& records);

// The project that a command's scope names, or null (no scope, or a scope outside projects).
const std::string* command_project_id(const GenericCommand& command) noexcept;

// ---------------------------------------------------------------------------------------------
// History lists (the caller holds the history's write lock)

// Appends the entries to the back of `undo` (resp. `redo`) in the given order.
void history_push_undo(History& history, std::vector<HistoryEntry> entries);
void history_push_redo(History& history, std::vector<HistoryEntry> entries);
// Appends the entries to the back of `undo` in reverse order: puts a popped group back.
void history_push_undo_reversed(History& history, std::vector<HistoryEntry> entries);
void history_push_redo_reversed(History& history, std::vector<HistoryEntry> entries);

// Removes the newest entry and, behind it, every entry that shares its transaction or (failing
// that) its interaction with that newest entry, up to the first that does not. Unset ids never
// match. Newest first; empty for an empty list.
std::vector<HistoryEntry> history_pop_undo_group(History& history);
std::vector<HistoryEntry> history_pop_redo_group(History& history);

// Records an applied edit: appends it to `undo` and clears `redo`, whose entries were made
// against a state that this edit has moved away from.
void history_record(History& history, HistoryEntry entry);

// What one undo or redo step did: whether a group was taken, and the records it applied.
struct HistoryStep {
  bool moved = false;
  std::vector<GenericPatchRecord> records;
};

// Undoes (resp. redoes) the newest group of `history` against `store`: applies each entry's
// patches as records numbered from the current sequence and moves the entry, with the patches
// that take the step back again, to the other list. All or nothing: on an error the store is
// rolled back and the group is put back where it was.
std::expected<HistoryStep, StoreError> history_undo(Store& store, History& history);
std::expected<HistoryStep, StoreError> history_redo(Store& store, History& history);

}  // namespace ostrel::store
