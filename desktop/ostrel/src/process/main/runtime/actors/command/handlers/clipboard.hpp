#pragma once
// Copy and paste of a project's editing selection through the clipboard, which only the main
// thread touches.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/store/gen/types.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/main_runner.hpp"

namespace ostrel::app::actors::command::handlers {

// The copied segments of a project: none unless the Edit tool is active and the selection holds
// segments only; or an error of the timeline lookups.
std::expected<std::optional<runtime::ClipboardPayload>, ContextError> build_clipboard_payload(
    const store::Project& project, const store::ResolvedTimeline& timeline);

// The private clipboard bytes read back: exactly one payload value, then only white space.
std::expected<runtime::ClipboardPayload, ContextError> clipboard_payload_from_json(std::string_view text);

// The commands that paste `payload` into `target`. From the same project every segment may be
// kept, from another only the Layout, ScreenZoom and ScreenBlur segments. Any program can write
// the private format, so a clip segment is kept only when its scene, take and clip are in
// `target`. "No valid segments found" when nothing is left. Content that no copy makes (times
// that are not finite or negative, empty or oversized ids) fails with "Invalid clipboard
// content: ..." before anything is kept. Starts are the distances from the earliest segment's
// start on the project timeline.
std::expected<std::vector<store::CommandKind>, ContextError> clipboard_payload_to_commands(
    const runtime::ClipboardPayload& payload, const store::Project& target, const store::Root& root);

asio::awaitable<HandlerResult> handle_project_copy(std::string project_id, clipboard::ClipboardActor clipboard);
asio::awaitable<HandlerResult> handle_project_paste(std::string project_id, clipboard::ClipboardActor clipboard,
                                                    Interaction interaction);

}  // namespace ostrel::app::actors::command::handlers
