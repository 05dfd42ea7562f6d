/*
 * Copies the selected timeline segments of a project to the clipboard and turns clipboard text
 * back into a paste command. A copy resolves the selection under a store read, then hands the
 * segments and any transcript text to the main thread in one write. A paste goes the other way:
 * main thread read, JSON parsing, value checks, filtering against the target project, then the
 * send. Neither direction holds the store guard while it waits for the main thread or for a send.
 * The value checks come before the filter, so one bad value refuses the paste, whereas a missing
 * clip costs just its own segment.
 */
#include "process/main/runtime/actors/command/handlers/clipboard.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/clipboard/selection_transcript.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/main_process/gen/json.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::app::actors::command::handlers {

namespace {

using timeline_ops::tick_seconds;

// The placed segment `segment_id` of scene `scene_id`, with its absolute times, or null.
const store::ResolvedSegment* find_in(const std::vector<store::ResolvedSegment>& list, const std::string& scene_id,
                                      const std::string& segment_id) {
  // Both pointers are tested before their ids are read, as a placed entry may lack either. The
  // result points into the list and is valid as long as the timeline is.
  for (const auto& placed : list)
    if (placed.segment && placed.scene && placed.segment->id == segment_id && placed.scene->id == scene_id)
      return &placed;
  return nullptr;
}

// Searches zooms, blurs, video layers, audio layers and then layouts, and the first match wins. An
// id found nowhere gives an empty result, which makes the copy leave that segment out.
std::optional<runtime::TimelineSegmentPayload> find_segment(const store::ResolvedTimeline& timeline,
                                                            const std::string& scene_id,
                                                            const std::string& segment_id) {
  // Generic over the time type; both absolute times pass through tick_seconds, and the segment is
  // copied, so the payload does not depend on the timeline afterwards.
  auto payload_of = [&](const store::SceneTimelineSegment& s, auto start, auto end) {
    return runtime::TimelineSegmentPayload{scene_id, s, tick_seconds(start), tick_seconds(end)};
  };
  const store::ResolvedSegment* found = find_in(timeline.screen_zooms, scene_id, segment_id);
  if (!found) found = find_in(timeline.screen_blurs, scene_id, segment_id);
  // The inner test on found keeps the first match: the loops run on to their end but stop
  // searching.
  if (!found)
    for (const auto& [kind, layers] : timeline.video_layers)
      for (const auto& layer : layers)
        if (!found) found = find_in(layer, scene_id, segment_id);
  if (!found)
    for (const auto& [kind, layers] : timeline.audio_layers)
      for (const auto& layer : layers)
        if (!found) found = find_in(layer, scene_id, segment_id);
  if (found) return payload_of(*found->segment, found->absolute_start_time, found->absolute_end_time);
  // Layouts keep their segment under model and not under segment, so find_in cannot search them.
  for (const auto& layout : timeline.layouts)
    if (layout.model && layout.scene && layout.model->id == segment_id && layout.scene->id == scene_id)
      return payload_of(*layout.model, layout.absolute_start_time, layout.absolute_end_time);
  return std::nullopt;
}

std::unexpected<ContextError> json_failure(const json::Error& error) {
  std::string text = error.message;
  if (error.line > 0) text += " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  return std::unexpected(ContextError::of(std::move(text)));
}

// A clip segment may only name a clip of the target project.
bool references_exist(const store::SceneTimelineSegmentKind& kind, const store::Root& root,
                      const std::string& project_id) {
  // Serves video and audio clips alike, since both carry the scene, take and clip ids. The lookup
  // uses the target project's id, not the one written in the payload.
  auto clip_exists = [&](const auto& clip) {
    return store::root_get_clip(root, project_id, clip.scene_id, clip.take_id, clip.clip_id) != nullptr;
  };
  if (const auto* video = kind.get_if<store::SceneTimelineSegmentKind::VideoClip>()) return clip_exists(*video);
  if (const auto* audio = kind.get_if<store::SceneTimelineSegmentKind::AudioClip>()) return clip_exists(*audio);
  // The other kinds are not tied to a clip by this check and pass.
  return true;
}

// Counted in bytes, not characters: an id of 256 bytes passes, one of 257 is refused.
constexpr size_t kMaxPastedIdBytes = 256;

// Infinity would pass the comparison with zero, hence the separate test for finiteness. Zero
// itself is accepted.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

// Another program may have written the private format: numbers that no copy produces (NaN,
// infinities, negative durations or times, an end before the start) and empty or oversized ids
// refuse the whole paste before any command is made from it.
std::expected<void, ContextError> check_pasted(const runtime::ClipboardPayload& payload) {
  auto refuse = [](std::string why) {
    return std::unexpected(ContextError::of("Invalid clipboard content: " + std::move(why)));
  };
  auto id_ok = [](const std::string& id) { return !id.empty() && id.size() <= kMaxPastedIdBytes; };
  if (!id_ok(payload.project_id)) return refuse("bad project id");
  // Looks at every segment, including those the project filter would drop later.
  for (const auto& item : runtime::clipboard_payload_segments(payload)) {
    const auto& s = item.segment;
    if (!id_ok(item.scene_id) || !id_ok(s.id)) return refuse("bad segment id");
    // A missing group is fine, but one that is present must be a valid id, so an empty string is
    // refused.
    if (s.group && !id_ok(*s.group)) return refuse("bad segment group");
    if (!finite_non_negative(s.start) || !finite_non_negative(s.duration)) return refuse("bad segment time");
    // An end equal to the start passes: 4.0 to 4.0 is accepted, 4.0 to 3.5 is not.
    if (!finite_non_negative(item.absolute_start_time) || !finite_non_negative(item.absolute_end_time) ||
        item.absolute_end_time < item.absolute_start_time)
      return refuse("bad timeline position");
    // Speed and collapse group may be absent. A speed that is given must be above zero, so 0 is
    // refused here although it is a valid time.
    auto clip_ok = [&](const auto& clip) {
      return id_ok(clip.scene_id) && id_ok(clip.take_id) && id_ok(clip.clip_id) && finite_non_negative(clip.clip_start) &&
             (!clip.speed || (std::isfinite(*clip.speed) && *clip.speed > 0)) &&
             (!clip.collapse_group_id || id_ok(*clip.collapse_group_id));
    };
    if (const auto* video = s.kind.get_if<store::SceneTimelineSegmentKind::VideoClip>(); video && !clip_ok(*video))
      return refuse("bad clip");
    if (const auto* audio = s.kind.get_if<store::SceneTimelineSegmentKind::AudioClip>(); audio && !clip_ok(*audio))
      return refuse("bad clip");
  }
  return {};
}

// Kinds that may move to another project. They are the ones references_exist accepts without a
// clip lookup, so they mean the same in any target.
bool portable(const store::SceneTimelineSegmentKind& kind) {
  return kind.is<store::SceneTimelineSegmentKind::Layout>() || kind.is<store::SceneTimelineSegmentKind::ScreenZoom>() ||
         kind.is<store::SceneTimelineSegmentKind::ScreenBlur>();
}

}  // namespace

std::expected<std::optional<runtime::ClipboardPayload>, ContextError> build_clipboard_payload(
    const store::Project& project, const store::ResolvedTimeline& timeline) {
  if (project.active_tool != store::ActiveProjectTool::Edit) return std::nullopt;
  std::vector<const store::TimelineSelection::Segment*> selected;
  for (const auto& selection : project.timeline_selection) {
    const auto* segment = selection.get_if<store::TimelineSelection::Segment>();
    // One selected item of another sort stops the whole copy; the segments beside it are not
    // copied on their own.
    if (!segment) return std::nullopt;
    selected.push_back(segment);
  }
  std::vector<runtime::TimelineSegmentPayload> segments;
  // A selected segment that is no longer on the resolved timeline is left out silently. The
  // payload keeps the order of the selection, not that of the timeline.
  for (const auto* segment : selected)
    if (auto found = find_segment(timeline, segment->scene_id, segment->segment_id))
      segments.push_back(std::move(*found));
  if (segments.empty()) return std::nullopt;
  return runtime::clipboard_payload_of(project.id, std::move(segments));
}

std::expected<runtime::ClipboardPayload, ContextError> clipboard_payload_from_json(std::string_view text) {
  auto read = json::from_text<runtime::ClipboardPayload>(text);
  if (!read) return json_failure(read.error());
  return std::move(*read);
}

// Checks all values, keeps the segments the target can hold and rebases their starts. The store
// root is needed beside the target for the clip lookup.
std::expected<std::vector<store::CommandKind>, ContextError> clipboard_payload_to_commands(
    const runtime::ClipboardPayload& payload, const store::Project& target, const store::Root& root) {
  if (auto checked = check_pasted(payload); !checked) return std::unexpected(std::move(checked.error()));
  const bool same_project = payload.project_id == target.id;
  std::vector<const runtime::TimelineSegmentPayload*> kept;
  for (const auto& item : runtime::clipboard_payload_segments(payload)) {
    const auto& kind = item.segment.kind;
    if (!same_project && !portable(kind)) continue;
    // Applies to a paste within the same project too, because the clip may have been deleted since
    // the copy.
    if (!references_exist(kind, root, target.id)) {
      log::warn(kCommandTarget, "Pasted segment refers to a clip that is not in project {}: skipped", target.id);
      continue;
    }
    kept.push_back(&item);
  }
  // Also guards the front() below, which needs at least one entry.
  if (kept.empty()) return std::unexpected(ContextError::of("No valid segments found"));
  // Places on the project timeline: segments of several scenes keep their distances.
  double earliest = kept.front()->absolute_start_time;
  // Finds the start that becomes zero. Segments at 12.5 and 15 are pasted with starts 0 and 2.5.
  for (const auto* item : kept) earliest = std::min(earliest, item->absolute_start_time);
  store::cmd::ProjectTimelinePasteSegments paste;
  for (const auto* item : kept) {
    const auto& s = item->segment;
    // The segment's own id and its start within the scene are not passed on; the offset takes the
    // place of the start.
    paste.segments.push_back({item->absolute_start_time - earliest, s.duration, s.kind, s.group});
  }
  // All segments travel in a single command, so the list holds exactly one entry on success.
  std::vector<store::CommandKind> out;
  out.emplace_back(std::move(paste));
  return out;
}

asio::awaitable<HandlerResult> handle_project_copy(std::string project_id, clipboard::ClipboardActor clipboard) {
  if (!clipboard.built || !clipboard.window) co_return handler_error(std::string(not_available("Clipboard").message));
  std::optional<runtime::ClipboardPayload> payload;
  std::optional<std::string> text;
  {
    // The guard has to cover the whole block: project is a reference into the store, and the
    // timeline is resolved from it. What leaves the block, payload and text, is owned by this
    // coroutine.
    auto store = co_await clipboard.store_manager->store->read();
    auto found = store->root.projects.find(project_id);
    if (found == store->root.projects.end()) co_return handler_error("Project not found for clipboard copy");
    const store::Project& project = found->second;
    const store::ResolvedTimeline timeline = store::project_timeline_resolve(project);
    auto built = build_clipboard_payload(project, timeline);
    if (!built) co_return std::unexpected(std::move(built.error()));
    payload = std::move(*built);
    // The transcript depends on the selected range and the segments on the selection, so either
    // can be present without the other. With neither, the write still runs with two empty values.
    if (project.active_tool == store::ActiveProjectTool::Edit && project.timeline_range) {
      auto transcript = ostrel::clipboard::selection_transcript_text(project, timeline);
      if (!transcript) co_return handler_error(transcript.error().message);
      text = std::move(*transcript);
    }
  }
  // Named locals: g++ 12 destroys class temporaries of a co_await expression twice.
  auto write = [text = std::move(text), payload = std::move(payload)] {
    return runtime::main_runner_write_clipboard(text, payload);
  };
  ::ostrel::window::WindowHandle main_thread = *clipboard.window;
  // The outer result tells whether the main thread replied, the inner one whether the write
  // worked; each has its own error.
  auto written = co_await runtime::run_on_main(std::move(main_thread), std::move(write));
  if (!written) co_return handler_error("Failed to receive the clipboard write result from the main thread");
  if (!*written) co_return handler_error(written->error().text());
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> handle_project_paste(std::string project_id, clipboard::ClipboardActor clipboard,
                                                    Interaction interaction) {
  // A paste needs the command sender as well, which a copy does without.
  if (!clipboard.built || !clipboard.window || !clipboard.command_sender)
    co_return handler_error(std::string(not_available("Clipboard").message));
  auto job = [] { return runtime::main_runner_read_clipboard(); };
  ::ostrel::window::WindowHandle main_thread = *clipboard.window;
  auto read = co_await runtime::run_on_main(std::move(main_thread), std::move(job));
  if (!read) co_return handler_error("Failed to receive the clipboard content from the main thread");
  // Nothing to read from the clipboard is not an error: the paste ends quietly, before any
  // parsing.
  if (!*read) co_return HandlerResult{};
  auto payload = clipboard_payload_from_json(**read);
  if (!payload) co_return std::unexpected(std::move(payload.error()));

  // Starts out as the not-found error and is replaced when the project is in the store, so a
  // missing project and refused content leave through the same check below.
  std::expected<std::vector<store::CommandKind>, ContextError> kinds =
      std::unexpected(ContextError::of("Project not found for clipboard paste"));
  {
    auto store = co_await clipboard.store_manager->store->read();
    auto found = store->root.projects.find(project_id);
    if (found != store->root.projects.end()) kinds = clipboard_payload_to_commands(*payload, found->second, store->root);
  }
  if (!kinds) co_return std::unexpected(std::move(kinds.error()));
  if (kinds->empty())
    log::warn(clipboard::kClipboardTarget, "Tried to execute paste operation, but no commands were created");
  // Each command gets the target project's scope and the user's interaction. The id is copied, not
  // moved, so that it serves every round, and a failed send ends the loop.
  for (auto& kind : *kinds) {
    store::GenericCommand command = runtime::command_of(std::move(kind));
    command.scope = store::Scope(store::ProjectScope{project_id});
    command.interaction = interaction;
    auto sent = co_await send_command(*clipboard.command_sender, std::move(command));
    if (!sent) co_return sent;
  }
  co_return HandlerResult{};
}

}  // namespace ostrel::app::actors::command::handlers
