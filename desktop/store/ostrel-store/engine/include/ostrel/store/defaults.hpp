#pragma once
// The state that a new store starts from.
#include <vector>

#include "ostrel/store/gen/root.hpp"

namespace ostrel::store {

// The root of a new store: the default application state, a recorder that is initialising,
// empty capture state, a teleprompter at font size 16, an idle player at speed 1, the default
// settings, no projects, sessions, running tasks or disk figures, and every dialog closed.
// The store that holds it starts at patch sequence 0.
Root store_new();

// The application state of a new store: the new-project screen, no sources, devices,
// notifications, advices or framebuffers, every permission denied and not yet loaded, a fresh
// activity, recent projects still loading, the builtin layout and captions presets.
App app_new();

// The settings of a new store.
Settings settings_new();

// The project that the loader and project creation start from: no id or name, no scenes,
// sources, media, advices or wallpapers, the default timeline and render target, a paused
// playback at speed 1, the script tool, the transcript panel active, storage status New, an
// empty selection, the selection tool and every dialog closed. Needs no clock or randomness.
Project project_new_default();

// The twelve builtin layout presets and the six builtin captions presets, in their order; each
// call builds new values.
std::vector<LayoutKind> builtin_layout_presets();
std::vector<CaptionsStyle> builtin_captions_presets();

}  // namespace ostrel::store
