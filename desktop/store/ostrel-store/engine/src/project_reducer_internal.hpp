#pragma once
// The project reducer is split by families of cases. `project_handle_command` (project_reducer.cpp)
// builds one context per command and offers it to each family in turn; the first family that
// knows the command kind handles it and the others are not asked. Afterwards the command goes on
// to the project's children (`project_dispatch_command`).
#include <optional>
#include <string>

#include "ostrel/store/reducers.hpp"

namespace ostrel::store {

// What every case of the project reducer reads, and the list it appends to.
struct ProjectCtx {
  const Project& project;
  const Root& root;
  const std::string& project_id;
  const GenericCommand& command;
  Patches& patches;
  // Set by a case that ends the command early with success: the sub-dispatch is then skipped.
  bool ended_early = false;
};

// Each family answers nullopt for a command kind it does not handle, otherwise the outcome of
// its case.

// Project-level setters, selection and range, timeline edits (trims, cut, split, delete, moves,
// clip speed, transcript text) and control segments over a range: project_reducer*.cpp,
// project_timeline*.cpp.
std::optional<ReduceResult> project_timeline_cases(ProjectCtx& ctx);

// Project sources and render target, adding and removing takes, segment properties, paste,
// scenes, scene split and merge, takes, media and contents, dialogs and wallpapers:
// project_structure*.cpp.
std::optional<ReduceResult> project_structure_cases(ProjectCtx& ctx);

}  // namespace ostrel::store
