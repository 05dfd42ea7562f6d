#pragma once
// The playback service: renders one project's timeline for the editor's preview.
//
// It keeps its own copy of the store (the snapshot the main process sends first, then the patch
// records it forwards), builds the project's render timeline from it and rebuilds it when a
// timeline-relevant record or the project's timeline selection changes. Two renderer threads
// (render.hpp) draw video at 30 frames a second and mono 48 kHz audio on demand; a playback
// session clocks the playback, plays the audio and reports frames, which go to the main process
// as VideoPacket (pixels stay in the shared-memory pool "playback-<scope>") together with an
// UpdatePlayback after every change of the playback state.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/audio_host/host.hpp"
#include "ostrel/render/build.hpp"
#include "ostrel/store/gen/root.hpp"
#include "service/services/context.hpp"
#include "service/services/playback/render.hpp"
#include "service/types/send.hpp"

namespace ostrel::service::playback {

// The store copy and the id of the played project, behind one asynchronous lock.
class StoreTimelineProvider final : public render::TimelineProvider {
 public:
  StoreTimelineProvider(store::Store store, std::string project_id);

  asio::awaitable<std::expected<std::unique_ptr<render::ProjectGuard>, render::TimelineBuildError>> get_project()
      override;
  // Drops the copy for a new snapshot (the project id stays).
  asio::awaitable<void> replace(store::Store store);
  // Applies the records; gives whether the project's timeline selection changed.
  asio::awaitable<std::expected<bool, app::ContextError>> apply_patches(
      const std::vector<store::GenericPatchRecord>& records);
  asio::awaitable<uint32_t> patch_sequence();

 private:
  struct State {
    store::Store store;
    std::string project_id;
  };
  async::AsyncMutex<State> state_;
};

// The debug text of the timeline's statistics, which the service logs after building a render
// timeline: "TimelineStats { duration: 12.5 }" (a whole number keeps its ".0").
std::string timeline_stats_debug_text(double duration);

// Whether a record changes what the timeline is built from (media, scene timelines and their
// segments, the project's timeline, background and wallpapers).
bool is_timeline_relevant(const store::GenericPatchRecord& record);
bool has_timeline_relevant_record(const std::vector<store::GenericPatchRecord>& records);

// The store of the first main message: "Expected StoreSnapshot message" for any other message,
// "Playback service terminated before sending StoreSnapshot message" when the channel closes.
asio::awaitable<std::expected<store::Store, app::ContextError>> wait_for_store_snapshot(
    async::Receiver<PlaybackMainMessage>& messages);

// The renderer options of the two threads.
render::RendererOptions video_renderer_options(const PlaybackArgs& args,
                                               std::shared_ptr<shared_pool::SharedPoolProducer> pool);
// Without the noise models (not shipped beside the executable) the noise-cancelling filter has
// no model to load; the preview still plays.
render::RendererOptions audio_renderer_options(std::shared_ptr<shared_pool::SharedPoolProducer> pool,
                                               std::optional<std::filesystem::path> deepfilternet,
                                               std::optional<std::filesystem::path> nnnoiseless);

struct PlaybackEnvironment {
  // The drawing back end of the video renderer (the CPU back end when empty).
  std::shared_ptr<render::RenderBackend> backend;
  // The audio half of the audio renderer; without one the audio renderer fails with "Audio
  // renderer is not available".
  render::AudioRendererFactory audio;
  // The session's audio host (the process's host when empty).
  audio_host::AudioHostPtr host;
  async::Clock clock = async::Clock::steady();
};

PlaybackEnvironment default_playback_environment();

asio::awaitable<ServiceResult> playback_service_main(PlaybackArgs args, ServiceContext<PlaybackMainMessage> context,
                                                     PlaybackEnvironment environment);

}  // namespace ostrel::service::playback
