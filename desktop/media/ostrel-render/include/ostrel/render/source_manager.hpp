#pragma once
// The video sources of one renderer: a source is made on the first request for an input, the
// same shared source answers every later request for it, and a source nobody asked for during
// more than 30 seconds is released at the next request of its map.
//
//   VideoSourceManager manager({.settings = decoder_settings, .pictures = pictures});
//   auto source = co_await manager.get_or_create_source(segment.kind);
//   auto cursor = co_await manager.get_or_create_cursor_source(CursorImage::MacArrow);
//
// Media sources and cursor pictures have maps of their own, each behind an async mutex held for
// the whole request (a creation included), so a cursor request never waits for a media one.
// Collection reads the manager's clock (the machine's steady clock unless a test injects a
// virtual one); nothing runs on a timer.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <unordered_map>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/render/timeline.hpp"
#include "ostrel/render/video_source.hpp"

namespace ostrel::render {

inline constexpr std::string_view kSourceManagerTarget = "ostrel_render::video::pipeline::source::manager";
inline constexpr std::chrono::seconds kSourceIdleLimit{30};

class VideoSourceManager {
 public:
  struct Options {
    DecoderSettings settings;
    std::shared_ptr<const StillPictureDecoder> pictures = unavailable_still_picture_decoder();
    async::Clock clock = async::Clock::steady();
  };
  explicit VideoSourceManager(Options options);

  // Image with a path: the decoded image file; Image or Video without a path: a 1 x 1 black
  // source; Video with a path: a video source with the decoder settings. A failed creation stores
  // nothing, so the next request tries again.
  asio::awaitable<RenderResult<VideoSourcePtr>> get_or_create_source(const VideoSegmentKind& kind);
  asio::awaitable<RenderResult<VideoSourcePtr>> get_or_create_cursor_source(CursorImage image);

  // For tests: entries held now (taken under the maps' locks).
  asio::awaitable<std::size_t> media_source_count();
  asio::awaitable<std::size_t> cursor_source_count();

 private:
  struct Entry {
    VideoSourcePtr source;
    async::TimePoint last_use;
  };
  using MediaMap = std::unordered_map<VideoSegmentKind, Entry, VideoSegmentKindHash>;
  using CursorMap = std::unordered_map<CursorImage, Entry>;

  RenderResult<VideoSourcePtr> create_media_source(const VideoSegmentKind& kind) const;

  Options options_;
  async::AsyncMutex<MediaMap> media_;
  async::AsyncMutex<CursorMap> cursors_;
};

}  // namespace ostrel::render
