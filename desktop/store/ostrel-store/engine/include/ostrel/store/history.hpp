#pragma once
// The undo and redo history of one project: the recorded commands with the inverse patches that
// take them back, and the error of an undo or redo that cannot run.
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/store_error.hpp"

namespace ostrel::store {

// One recorded command: the command as it was applied and the inverse patches that take its
// change back, in the order in which they are to be applied (possibly none).
struct HistoryEntry {
  GenericCommand command;
  std::vector<std::shared_ptr<const GenericPatch>> patches;
};

// The undo and redo lists of one project; in both the back holds the newest entry. A new
// history has both lists empty.
struct History {
  std::deque<HistoryEntry> undo;
  std::deque<HistoryEntry> redo;
};

// Undo or redo refused because the command's scope names no project.
struct NoProjectScope {
  bool redo = false;

  friend bool operator==(const NoProjectScope&, const NoProjectScope&) = default;
};

struct HistoryError {
  std::variant<NoProjectScope, StoreError> value;

  friend bool operator==(const HistoryError&, const HistoryError&) = default;
};

// "No project scope in undo command", "No project scope in redo command", or the store error.
std::string history_error_display(const HistoryError& error);

}  // namespace ostrel::store
