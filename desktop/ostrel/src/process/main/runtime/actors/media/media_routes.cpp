#include "process/main/runtime/actors/media/media_routes.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <utility>

#include "ostrel/pages/pages.hpp"
#include "process/main/runtime/actors/page_routes/page_routes.hpp"

namespace ostrel::app::actors::media {

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<window::ResourceResponse, window::ResourceError>;

constexpr std::array<std::string_view, 6> kRoutes = {"media",          "waveform",      "thumbnail",
                                                     "take_thumbnail", "media_metadata", "media_screenshot"};

// The medium's location, copied out under the store's read lock.
std::expected<std::string, window::ResourceError> find_location(const store::Root& root, const std::string& project_id,
                                                                const std::string& media_id) {
  auto project = root.projects.find(project_id);
  if (project == root.projects.end()) return std::unexpected(window::ResourceError::not_found("Project not found"));
  // The id is only a key of the project's media: an id such as "../x" finds nothing.
  auto media = project->second.medias.find(media_id);
  if (media == project->second.medias.end()) return std::unexpected(window::ResourceError::not_found("Media not found"));
  if (!media->second.location) return std::unexpected(window::ResourceError::not_found("Media location not found"));
  return *media->second.location;
}

}  // namespace

std::string media_content_type(const fs::path& location) {
  // Phones and cameras name their files in capitals (IMG_0001.MOV): the extension's case does
  // not change what the file is.
  std::string extension = location.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".mp4") return "video/mp4";
  if (extension == ".mov") return "video/quicktime";
  if (extension == ".wav") return "audio/wav";
  if (extension == ".m4a") return "audio/mp4";
  if (extension == ".mp3") return "audio/mpeg";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  return "application/octet-stream";
}

asio::awaitable<Outcome> serve_media_file(store::StoreView store, std::vector<std::string> params) {
  if (params.empty()) co_return std::unexpected(window::ResourceError::bad_request("Missing 'project_id' parameter"));
  if (params.size() < 2) co_return std::unexpected(window::ResourceError::bad_request("Missing 'id' parameter"));
  std::expected<std::string, window::ResourceError> location;
  {
    auto guard = co_await store.store->read();
    location = find_location(guard->root, params[0], params[1]);
  }
  if (!location) co_return std::unexpected(std::move(location.error()));
  // Only a regular file is a medium's file: a folder, a device, a fifo or a link (wherever it
  // leads) is not served. The look costs no probe, so a range request stays cheap.
  fs::path path(*location);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) co_return std::unexpected(window::ResourceError::not_found("Media file not found"));
  if (!S_ISREG(info.st_mode)) {
    co_return std::unexpected(window::ResourceError::not_found("Media file is not a regular file"));
  }
  // The protocol opens the file (refusing a link put in its place meanwhile) and streams the
  // part asked for.
  std::string content_type = media_content_type(path);
  co_return window::ResourceResponse{std::move(content_type),
                                     window::ResourceBody{window::ResourceBody::File{std::move(path), true}}};
}

MediaRouteHandler::MediaRouteHandler(store::StoreView store, std::optional<::ostrel::task::TaskManager> tasks)
    : MediaRouteHandler(std::move(store), pages::PageTasks{tasks ? std::move(*tasks) : ::ostrel::task::task_manager_new(nullptr, {}), nullptr}) {}

MediaRouteHandler::MediaRouteHandler(store::StoreView store, pages::PageTasks tasks)
    : store_(std::move(store)), tasks_(std::move(tasks)) {}

bool MediaRouteHandler::can_handle(std::string_view tag) const {
  for (auto route : kRoutes) {
    if (route == tag) return true;
  }
  return false;
}

asio::awaitable<Outcome> MediaRouteHandler::handle(window::ResourceRequest request) {
  store::StoreView store = store_;
  if (request.tag == "media") co_return co_await serve_media_file(std::move(store), std::move(request.segments));
  if (!can_handle(request.tag)) {
    co_return std::unexpected(window::ResourceError::bad_request("Unhandled service request: " + request.tag));
  }
  pages::MediaTaskHandler tasks(std::move(store), tasks_);
  co_return co_await page_routes::serve_page_request(tasks, std::move(request));
}

}  // namespace ostrel::app::actors::media
