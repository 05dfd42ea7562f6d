#pragma once
// Whether a patch changes what a project is (its scenes, takes, clips, media, sources,
// segments, timeline, render target, tool) rather than only how it is shown (the selection,
// the playhead, panels and dialogs). The project actor saves a project after such changes.
#include "ostrel/store/gen/patches.hpp"

namespace ostrel::store {

// Looks only at which entries the node patch sets (a value, a whole collection, or a non-empty
// operation), never at the values. Patches of kinds outside a project's content answer false.
bool patch_changes_project_content(const PatchKind& kind);

}  // namespace ostrel::store
