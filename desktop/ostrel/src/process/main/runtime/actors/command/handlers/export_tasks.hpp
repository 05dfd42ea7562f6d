#pragma once
// The export handlers around the export actor's tasks: the cancel buttons of the exports, the
// export of a project's recordings into a folder, and the development export of the render
// timeline.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "process/main/runtime/actors/command/handlers/handlers.hpp"

namespace ostrel::app::actors::command::handlers {

// Both cancel buttons: the id must fit the task ids (no negative number).
asio::awaitable<HandlerResult> handle_export_cancel(export_::ExportKind kind, std::int32_t task_id,
                                                    export_::ExportActorHandle export_);

asio::awaitable<HandlerResult> handle_project_export_recordings(std::string project_id,
                                                                store::ExportRecordingsOptions options,
                                                                dialog::DialogActorHandle dialog,
                                                                export_::ExportActorHandle export_,
                                                                runtime::CommandSender sender);

asio::awaitable<HandlerResult> handle_dev_export_render_timeline(std::string project_id,
                                                                 dialog::DialogActorHandle dialog,
                                                                 export_::ExportActorHandle export_);

}  // namespace ostrel::app::actors::command::handlers
