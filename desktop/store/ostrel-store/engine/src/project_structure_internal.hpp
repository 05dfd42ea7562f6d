#pragma once
// The families of the project reducer's structure cases (sources and render target, takes,
// segment properties and paste, scenes, media and dialogs), each in its project_structure_*.cpp,
// and what they share.
#include <expected>
#include <optional>
#include <string_view>

#include "project_reducer_internal.hpp"
#include "reducer_support.hpp"

namespace ostrel::store {

// The log target of the project reducer.
inline constexpr std::string_view kProjectLogTarget = "ostrel_store::store::project";

// Each answers nullopt for a command kind it does not handle.
std::optional<ReduceResult> project_source_cases(ProjectCtx& ctx);   // sources, bindings, render target
std::optional<ReduceResult> project_take_cases(ProjectCtx& ctx);     // takes on timelines, take commands
std::optional<ReduceResult> project_segment_cases(ProjectCtx& ctx);  // segment properties, paste
std::optional<ReduceResult> project_scene_cases(ProjectCtx& ctx);    // scenes, split and merge
std::optional<ReduceResult> project_media_cases(ProjectCtx& ctx);    // media, contents, dialogs, wallpapers

// The command's scope when it is a Scene scope (not a take, clip or timeline scope), else null.
const SceneScope* command_scene_scope(const GenericCommand& command) noexcept;

}  // namespace ostrel::store
