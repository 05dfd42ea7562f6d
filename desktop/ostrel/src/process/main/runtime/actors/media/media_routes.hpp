#pragma once
// The pages' media routes of the resource protocol, answered by the media actor's handle:
//
//   media/<project_id>/<id>                   the medium's file
//   waveform/<project_id>/<id>/<pps>          compute_waveform task, JSON {"waveform":[...],"pps":...}
//   thumbnail/<project_id>/<id>/<time>        compute_thumbnail task, JPEG
//   take_thumbnail/<project_id>/<scene>/<take> the thumbnail of the take's screen, camera or other medium
//   media_metadata/<project_id>/<id>[/<time>] fetch_media_metadata task, JSON
//   media_screenshot/<project_id>/<id>[/<time>] compute_thumbnail task, at most 1920 x 1920, JPEG
//
// Every request runs on the resource protocol's own thread, holds the store's read lock only for
// its look-ups and never passes through the actor's queue. Parameters beyond those a route reads
// are ignored.
//
// "media" never reads the file into memory: it answers with the file itself, which the protocol
// streams from an open descriptor, honouring a "Range: bytes=..." header (206 with Content-Range,
// 416 when no byte of it exists). The content type follows the location's extension, compared
// with its letter case.
//
// The task routes refuse numbers that are not finite, a pps that is not positive and a negative
// time with 400 and the parameter's text (a screenshot's time falls back to 0, as a time that
// does not parse).
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/pages/pages.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/window/resource.hpp"

namespace ostrel::app::actors::media {

// The content type of a media file by its extension: "video/mp4" for "mp4", "video/quicktime",
// "audio/wav", "audio/mp4" ("m4a"), "audio/mpeg" ("mp3"), "image/jpeg" ("jpg", "jpeg"),
// "image/png"; "application/octet-stream" for anything else (also "MP4").
std::string media_content_type(const std::filesystem::path& location);

// The file of medium `params[1]` of project `params[0]`.
asio::awaitable<std::expected<window::ResourceResponse, window::ResourceError>> serve_media_file(
    store::StoreView store, std::vector<std::string> params);

// The resource handler of the six media routes.
class MediaRouteHandler final : public window::ResourceHandler {
 public:
  // Without a task manager the task routes answer 500 once their checks and look-ups have passed.
  MediaRouteHandler(store::StoreView store, std::optional<::ostrel::task::TaskManager> tasks);
  // With what the task routes run their tasks with (page_routes.hpp's page_tasks).
  MediaRouteHandler(store::StoreView store, ::ostrel::pages::PageTasks tasks);
  bool can_handle(std::string_view tag) const override;
  asio::awaitable<std::expected<window::ResourceResponse, window::ResourceError>> handle(
      window::ResourceRequest request) override;

 private:
  store::StoreView store_;
  ::ostrel::pages::PageTasks tasks_;
};

}  // namespace ostrel::app::actors::media
