#pragma once
// The start of a video export: the save dialog, with a file in the user's Videos folder when the
// dialog cannot be shown, then the export actor's start.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::handlers {

// The user's Videos folder, when the user folders name one that exists.
std::optional<std::filesystem::path> videos_folder();

struct ExportVideoInput {
  std::string project_id;
  double resolution_multiplier = 1.0;
  std::uint32_t fps = 60;
  std::optional<store::ExportVideoRange> range;
};

asio::awaitable<HandlerResult> handle_project_export_video(ExportVideoInput input, runtime::StoreView store_view,
                                                           export_::ExportActorHandle export_,
                                                           dialog::DialogActorHandle dialog);

}  // namespace ostrel::app::actors::command::handlers
