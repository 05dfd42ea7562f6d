/*
 * Answers page requests by checking their path parameters, looking up media in the store where
 * needed, and running one task for the answer. A handler class picks the request function by name,
 * and that function checks its parameters first, so a malformed request gets its 400 before the
 * store or the task manager is touched. Media requests then take owned copies of the store's
 * values, and the read lock is released before run_task creates and runs the task. Failures travel
 * as ResourceError inside std::expected and are handed up unchanged.
 */
#include "ostrel/pages/pages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/task/kinds/kinds.hpp"

namespace ostrel::pages {

using namespace ostrel::task;
using namespace ostrel::tasks;

// Other leaves the switch instead of returning there, so the final return also covers a kind value
// outside the enum.
int ResourceError::status() const {
  switch (kind) {
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    case Kind::Other: break;
  }
  return 500;
}

// ---- numbers ----------------------------------------------------------------------------------

namespace {

// Shared by the double and float parsers. The sign is taken off by hand because std::from_chars
// accepts a leading minus but not a plus; the rest must then be consumed to its last character.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A second sign after the first one is not a number.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  F value{};
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, value, std::chars_format::general);
  // This test comes before the error code is looked at, so trailing text is refused even after an
  // out-of-range number. "1e" stops after the 1 and "0x10" after the 0, and both are refused here.
  if (ptr != end) return std::nullopt;
  // Out of range: from_chars refuses, the decimal syntax takes the nearest value (0 or infinity).
  if (ec == std::errc::result_out_of_range) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy. For
    // float, "1e39" is a finite double here and becomes infinity in the cast to F.
    std::string copy(rest);
    value = F(std::strtod(copy.c_str(), nullptr));
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign goes on last, so it also reaches infinity and zero: "-inf" gives minus infinity and
  // "-0" gives negative zero.
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_f64_param(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32_param(std::string_view text) { return parse_float<float>(text); }

namespace {

// ---- helpers ----------------------------------------------------------------------------------

std::unexpected<ResourceError> bad_request(std::string message) {
  // Returning std::unexpected rather than a finished outcome lets the same helper serve functions
  // whose success types differ.
  return std::unexpected(ResourceError::bad_request(std::move(message)));
}
std::unexpected<ResourceError> not_found(std::string message) {
  return std::unexpected(ResourceError::not_found(std::move(message)));
}

ResourceResponse text_response(std::string content_type, const std::string& text) {
  return ResourceResponse{std::move(content_type), std::vector<uint8_t>(text.begin(), text.end())};
}

// The view points into the request's own string, so it holds only while that request is alive and
// unmodified. The request functions take the request by value, which keeps it in the coroutine
// frame across their awaits. An empty segment counts as present.
std::optional<std::string_view> param(const ResourceRequest& request, size_t i) {
  if (i < request.params.size()) return std::string_view(request.params[i]);
  return std::nullopt;
}

// A time for the task: parses, finite and not negative.
std::optional<double> valid_time(std::string_view text) {
  // The finite check is needed beside the sign check because NaN < 0 is false. Negative zero
  // passes, since it is not less than 0.
  auto time = parse_f64_param(text);
  if (!time || !std::isfinite(*time) || *time < 0) return std::nullopt;
  return time;
}

// What a media request copies out of the store.
struct MediaCopy {
  // Owned values, not pointers into the store, because they are used after the read guard has been
  // released.
  std::string location;
  // Rotation and mirroring go to the thumbnail task as stored; unset stays unset.
  std::optional<int32_t> rotation;
  std::optional<bool> mirror;
  double time = 0;  // take thumbnails only
};

// The caller must hold the read lock while this runs. The checks go from project to media to
// location, so the message names the first thing that is absent.
std::expected<MediaCopy, ResourceError> find_media(const store::Root& root, const std::string& project_id,
                                                   const std::string& media_id) {
  auto project = root.projects.find(project_id);
  if (project == root.projects.end()) return not_found("Project not found");
  auto media = project->second.medias.find(media_id);
  if (media == project->second.medias.end()) return not_found("Media not found");
  if (!media->second.location) return not_found("Media location not found");
  return MediaCopy{*media->second.location, media->second.rotation, media->second.prefers_mirrored, 0};
}

// The media whose frame stands for a take: its screen recording, else its camera, else
// another visual media; the last one met in each class.
std::expected<MediaCopy, ResourceError> find_take_media(const store::Root& root, const std::string& project_id,
                                                        const std::string& scene_id, const std::string& take_id) {
  // A missing scene gives the same message as a missing take, since the look-up reports both as
  // null.
  const store::Take* take = store::root_get_take(root, project_id, scene_id, take_id);
  if (!take) return not_found("Take not found");
  const store::Media* screen = nullptr;
  const store::Media* camera = nullptr;
  const store::Media* other = nullptr;
  // The pointers kept in this loop aim into the store, so they must not outlive the caller's read
  // lock.
  for (const auto& [clip_id, clip] : take->clips) {
    const store::Media* media = store::root_get_media(root, project_id, clip.media);
    // A clip may name a media that the project does not have; it is skipped and the other clips
    // still count.
    if (!media) continue;
    // One track that is not audio is enough. A media with an empty track list is not visual
    // either, because any_of over nothing is false.
    const bool visual = std::any_of(media->tracks.begin(), media->tracks.end(),
                                    [](store::MediaTrack t) { return t != store::MediaTrack::Audio; });
    if (!visual) continue;
    const store::ProjectSource* source =
        media->project_source ? store::root_get_project_source(root, project_id, *media->project_source) : nullptr;
    // Covers both a media without a project source and one whose source id is not found; either
    // can still serve as the last choice.
    if (!source) {
      other = media;
      continue;
    }
    switch (source->kind.kind()) {
      case store::SourceKind::Kind::Screen: screen = media; break;
      case store::SourceKind::Kind::Camera: camera = media; break;
      default: other = media; break;
    }
  }
  const store::Media* chosen = nullptr;
  // The location is part of the choice, so a screen recording without a file gives way to a camera
  // that has one.
  if (screen && screen->location) {
    chosen = screen;
  } else if (camera && camera->location) {
    chosen = camera;
  } else {
    chosen = other;
  }
  // The last choice was taken without looking at its location, so this check covers that as well
  // as a take with no visual media.
  if (!chosen || !chosen->location) return not_found("Media not found");
  // Longer media show their middle frame: 10 s gives 5 s. A length of exactly 2 s, a shorter one
  // or an unknown one gives the first frame.
  const double time = (chosen->duration && *chosen->duration > 2.0) ? *chosen->duration / 2 : 0.0;
  return MediaCopy{*chosen->location, chosen->rotation, chosen->prefers_mirrored, time};
}

// The guard lives in this coroutine's frame and is released when it finishes, by which time the
// result has been copied out. The ids are taken by value so that they survive the wait for the
// lock.
asio::awaitable<std::expected<MediaCopy, ResourceError>> read_media(store::StoreView view, std::string project_id,
                                                                    std::string media_id) {
  auto guard = co_await view.store->read();
  co_return find_media(guard->root, project_id, media_id);
}

asio::awaitable<std::expected<MediaCopy, ResourceError>> read_take_media(store::StoreView view, std::string project_id,
                                                                         std::string scene_id, std::string take_id) {
  auto guard = co_await view.store->read();
  co_return find_take_media(guard->root, project_id, scene_id, take_id);
}

// create_task_request, then run_task_request (with `on_run`'s record held while it runs); every
// failure is Other with the error's text.
template <TaskKind K>
asio::awaitable<std::expected<std::shared_ptr<const typename K::Result>, ResourceError>> run_task(
    PageTasks tasks, typename K::Args args, TaskPriority priority) {
  // If creation fails, on_run is not called and nothing runs.
  auto request = co_await task_manager_create_request<K>(tasks.manager, std::move(args), priority);
  if (!request) co_return std::unexpected(ResourceError::other(request.error().message));
  // This must come before the run, which moves the request away. The returned record stays in this
  // local across the await.
  std::shared_ptr<void> running = tasks.on_run ? tasks.on_run(*request) : nullptr;
  auto result = co_await task_manager_run<K>(tasks.manager, std::move(*request));
  // Drops the record as soon as the run has ended, for failures as well as results.
  running.reset();
  if (!result) co_return std::unexpected(ResourceError::other(result.error().message));
  // The result is shared and const, so callers copy what they need out of it.
  co_return std::move(*result);
}

}  // namespace

// ---- the requests -----------------------------------------------------------------------------

asio::awaitable<ResourceOutcome> handle_waveform_request(store::StoreView store, PageTasks tasks,
                                                         ResourceRequest request) {
  auto project_id = param(request, 0);
  if (!project_id) co_return bad_request("Missing 'project_id' parameter");
  auto id = param(request, 1);
  if (!id) co_return bad_request("Missing 'id' parameter");
  auto pps_text = param(request, 2);
  if (!pps_text) co_return bad_request("Missing 'pps' parameter");
  // A waveform needs a finite, positive number of points per second.
  auto pps = parse_f32_param(*pps_text);
  // NaN fails the finite check, as "1e39" does after turning into infinity. A value too small for
  // float becomes 0 and is refused by the last comparison.
  if (!pps || !std::isfinite(*pps) || *pps <= 0) co_return bad_request("Invalid 'pps' parameter value");

  std::string project(*project_id), media_id(*id);
  auto media = co_await read_media(store, project, media_id);
  if (!media) co_return std::unexpected(std::move(media.error()));
  ComputeWaveformTaskArgs args{project, {media->location}, *pps};
  auto result = co_await run_task<ComputeWaveformTask>(tasks, std::move(args), TaskPriority::Low);
  if (!result) co_return std::unexpected(std::move(result.error()));

  std::string body;
  body.reserve(128);
  json::TextWriter w(body);
  w.begin_object();
  w.key("waveform");
  // The writer appends to body in call order, so the keys come out as "waveform" and then "pps".
  json::write(w, (*result)->waveform);
  w.key("pps");
  w.f32(*pps);
  w.end_object();
  co_return text_response("application/json", body);
}

asio::awaitable<ResourceOutcome> handle_media_metadata_request(store::StoreView store, PageTasks tasks,
                                                               ResourceRequest request) {
  auto project_id = param(request, 0);
  if (!project_id) co_return bad_request("Missing 'project_id' parameter");
  auto id = param(request, 1);
  if (!id) co_return bad_request("Missing 'id' parameter");
  // A missing time means the first frame, but one that is present and unusable is refused, unlike
  // a screenshot's.
  double time = 0.0;
  if (auto time_text = param(request, 2)) {
    auto parsed = valid_time(*time_text);
    if (!parsed) co_return bad_request("Invalid 'time' parameter value");
    time = *parsed;
  }

  std::string project(*project_id), media_id(*id);
  auto media = co_await read_media(store, project, media_id);
  if (!media) co_return std::unexpected(std::move(media.error()));
  FetchMediaMetadataTaskArgs args{project, {media->location}, time};
  auto result = co_await run_task<FetchMediaMetadataTask>(tasks, std::move(args), TaskPriority::High);
  if (!result) co_return std::unexpected(std::move(result.error()));

  std::string body;
  body.reserve(128);
  json::TextWriter w(body);
  json::write(w, (*result)->metadata);
  co_return text_response("application/json", body);
}

asio::awaitable<ResourceOutcome> handle_thumbnail_request(store::StoreView store, PageTasks tasks,
                                                          ResourceRequest request) {
  auto project_id = param(request, 0);
  if (!project_id) co_return bad_request("Missing 'project_id' parameter");
  // With neither flag set the request is a plain thumbnail, which is also how an unrecognised name
  // would be treated here.
  const bool take = request.name == "take_thumbnail";
  const bool screenshot = request.name == "media_screenshot";

  // A placeholder error that is not sent: both branches below either assign media or return.
  std::expected<MediaCopy, ResourceError> media = std::unexpected(ResourceError::other(""));
  double time = 0.0;
  if (take) {
    auto scene_id = param(request, 1);
    if (!scene_id) co_return bad_request("Missing 'scene_id' parameter");
    auto take_id = param(request, 2);
    if (!take_id) co_return bad_request("Missing 'take_id' parameter");
    std::string project(*project_id), scene(*scene_id), take_name(*take_id);
    media = co_await read_take_media(store, project, scene, take_name);
    // A take's time comes from the chosen media, not from the request, so it is known only after
    // the look-up.
    if (media) time = media->time;
  } else {
    auto id = param(request, 1);
    if (!id) co_return bad_request("Missing 'id' parameter");
    auto time_text = param(request, 2);
    if (screenshot) {
      // Absent, not a number or out of range: the first frame.
      if (time_text) time = valid_time(*time_text).value_or(0.0);
    } else {
      if (!time_text) co_return bad_request("Missing 'time' parameter");
      auto parsed = valid_time(*time_text);
      if (!parsed) co_return bad_request("Invalid 'time' parameter value");
      time = *parsed;
    }
    std::string project(*project_id), media_id(*id);
    media = co_await read_media(store, project, media_id);
  }
  if (!media) co_return std::unexpected(std::move(media.error()));

  // The two trailing empty values are max_width and max_height, which stay unset except for
  // screenshots.
  ComputeThumbnailTaskArgs args{std::string(*project_id), {media->location}, time, media->rotation, media->mirror,
                                std::nullopt, std::nullopt};
  if (screenshot) args.max_width = args.max_height = 1920;
  const TaskPriority priority = screenshot ? TaskPriority::High : TaskPriority::Low;
  auto result = co_await run_task<ComputeThumbnailTask>(tasks, std::move(args), priority);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return ResourceResponse{"image/jpeg", (*result)->thumbnail.bytes};
}

// The request is left unnamed because its parameters play no part.
asio::awaitable<ResourceOutcome> handle_fonts_request(PageTasks tasks, ResourceRequest) {
  ListFontsTaskArgs args;
  auto result = co_await run_task<ListFontsTask>(tasks, std::move(args), TaskPriority::Low);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return text_response("application/json", json::to_text((*result)->fonts));
}

// No store look-up happens here. The id goes to the task as given, so an id the task rejects comes
// back as 500, not 404.
asio::awaitable<ResourceOutcome> handle_source_thumbnail_request(PageTasks tasks, ResourceRequest request) {
  auto source_id = param(request, 0);
  if (!source_id) co_return bad_request("Missing 'source_id' parameter");
  SourceThumbnailTaskArgs args{std::string(*source_id)};
  auto result = co_await run_task<SourceThumbnailTask>(tasks, std::move(args), TaskPriority::Low);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return ResourceResponse{"image/png", (*result)->data};
}

// ---- handlers ---------------------------------------------------------------------------------

bool MediaTaskHandler::matches(std::string_view name) const {
  // A name added here also needs its own branch in handle(), or it ends up in the thumbnail
  // function.
  return name == "waveform" || name == "thumbnail" || name == "take_thumbnail" || name == "media_metadata" ||
         name == "media_screenshot";
}

// The members are copied into the coroutine frame, and matches() is called before the first await,
// so the handler object is not used once the request has suspended.
asio::awaitable<ResourceOutcome> MediaTaskHandler::handle(ResourceRequest request) {
  store::StoreView store = store_;
  PageTasks tasks = tasks_;
  // The message is built while request still holds its name, before a branch moves it away. It
  // remains the answer when no branch applies.
  ResourceOutcome out = std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.name));
  if (request.name == "waveform") {
    out = co_await handle_waveform_request(store, tasks, std::move(request));
  } else if (request.name == "media_metadata") {
    out = co_await handle_media_metadata_request(store, tasks, std::move(request));
  } else if (matches(request.name)) {
    out = co_await handle_thumbnail_request(store, tasks, std::move(request));
  }
  co_return out;
}

asio::awaitable<ResourceOutcome> FontsHandler::handle(ResourceRequest request) {
  PageTasks tasks = tasks_;
  ResourceOutcome out = std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.name));
  // A direct call with a foreign name skips the task and returns the 400 prepared above.
  if (matches(request.name)) out = co_await handle_fonts_request(tasks, std::move(request));
  co_return out;
}

asio::awaitable<ResourceOutcome> SourceThumbnailHandler::handle(ResourceRequest request) {
  PageTasks tasks = tasks_;
  ResourceOutcome out = std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.name));
  if (matches(request.name)) out = co_await handle_source_thumbnail_request(tasks, std::move(request));
  co_return out;
}

}  // namespace ostrel::pages
