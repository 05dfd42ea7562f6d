#include "ostrel/render/source_manager.hpp"

#include "ostrel/log/log.hpp"
#include "ostrel/render/gen/debug_text.hpp"

namespace ostrel::render {
namespace {

bool idle_too_long(async::TimePoint now, async::TimePoint last_use) {
  const auto idle = now > last_use ? now - last_use : async::Duration::zero();
  return idle > kSourceIdleLimit;
}

}  // namespace

VideoSourceManager::VideoSourceManager(Options options) : options_(std::move(options)) {
  if (!options_.pictures) options_.pictures = unavailable_still_picture_decoder();
}

RenderResult<VideoSourcePtr> VideoSourceManager::create_media_source(const VideoSegmentKind& kind) const {
  if (const auto* image = kind.get_if<VideoSegmentKind::Image>()) {
    if (!image->path) return VideoSource::black(1, 1);
    auto picture = options_.pictures->load_image_file(*image->path);
    if (!picture) return std::unexpected(picture.error());
    return VideoSource::still(VideoSource::Kind::Image, std::move(*picture));
  }
  const auto& video = *kind.get_if<VideoSegmentKind::Video>();
  if (!video.path) return VideoSource::black(1, 1);
  return VideoSource::video(*video.path, video.cursor_path, video.requires_synthetic_cursor, options_.settings);
}

asio::awaitable<RenderResult<VideoSourcePtr>> VideoSourceManager::get_or_create_source(const VideoSegmentKind& kind) {
  // The time is read under the lock: a request that waited behind a long creation must not stamp
  // the source it finds with the time before it waited.
  auto map = co_await media_.lock();
  const auto now = options_.clock.now();
  for (auto it = map->begin(); it != map->end();) {
    if (idle_too_long(now, it->second.last_use)) {
      log::info(kSourceManagerTarget, "[VideoSourceManager GC] Freed video source after timeout: {}",
                debug_text(it->first));
      it = map->erase(it);
    } else {
      ++it;
    }
  }
  if (auto found = map->find(kind); found != map->end()) {
    found->second.last_use = now;
    co_return found->second.source;
  }
  auto created = create_media_source(kind);
  if (!created) co_return std::unexpected(created.error());
  // A source is idle from when it is ready: stamped with the time before its creation, one that
  // took longer than the idle limit to make (a huge picture on a slow machine) would be freed at
  // its next request and made again, forever.
  map->emplace(kind, Entry{*created, options_.clock.now()});
  co_return *created;
}

asio::awaitable<RenderResult<VideoSourcePtr>> VideoSourceManager::get_or_create_cursor_source(CursorImage image) {
  auto map = co_await cursors_.lock();
  const auto now = options_.clock.now();
  for (auto it = map->begin(); it != map->end();) {
    if (idle_too_long(now, it->second.last_use)) {
      log::info(kSourceManagerTarget, "[VideoSourceManager GC] Freed cursor source after timeout: {}",
                cursor_image_name(it->first));
      it = map->erase(it);
    } else {
      ++it;
    }
  }
  if (auto found = map->find(image); found != map->end()) {
    found->second.last_use = now;
    co_return found->second.source;
  }
  auto picture = options_.pictures->cursor_picture(image);
  if (!picture) co_return std::unexpected(picture.error());
  auto created = VideoSource::still(VideoSource::Kind::Cursor, std::move(*picture));
  if (!created) co_return std::unexpected(created.error());
  map->emplace(image, Entry{*created, options_.clock.now()});
  co_return *created;
}

asio::awaitable<std::size_t> VideoSourceManager::media_source_count() {
  auto map = co_await media_.lock();
  co_return map->size();
}

asio::awaitable<std::size_t> VideoSourceManager::cursor_source_count() {
  auto map = co_await cursors_.lock();
  co_return map->size();
}

}  // namespace ostrel::render
