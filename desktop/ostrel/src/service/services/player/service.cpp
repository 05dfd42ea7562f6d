/*
 * Runs the media player: it carries out the main process's commands on a playback session and
 * reports the session's state and video frames back. run_player_service builds one decoder worker
 * per medium, hands the workers to the session and then loops over cancellation, main messages and
 * session events. Commands only act on the session; status, time and speed change when the
 * session's own events arrive, and each such change is sent out whole. Messages and events are
 * handled one after the other in a single coroutine, so the shared PlayerHandler needs no lock.
 */
#include "service/services/player/service.hpp"

#include <cmath>

#include "ostrel/async/blocking.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/gpu/gpu.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/playback/session.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "service/services/player/session.hpp"
#include "service/types/select.hpp"

namespace ostrel::service::player {
namespace {

using store::PlayerStatus;

struct PlayerWorkerEntry {
  std::string media_id;
  std::shared_ptr<PlayerDecoderWorker> worker;
  store::PlayerMediaKind kind;
};

// The state both handlers work on. The session is empty until run_player_service has created it,
// and pl_handle_message uses it unchecked, so no message may be handled before that. Status stays
// Loading until the first Playing, Paused or Ended event.
struct PlayerHandler {
  std::vector<PlayerWorkerEntry> workers;
  std::unique_ptr<ostrel::playback::PlaybackSession> session;
  double time = 0;
  double duration = 0;
  double playback_speed = 1;
  PlayerStatus status = PlayerStatus::Loading;
};

app::ContextError pl_error(const sample::MediaError& e) { return app::ContextError{e.message, e.causes}; }

asio::awaitable<ServiceResult> pl_send_update(const PlayerHandler& h, const ipc::IpcClient& client) {
  PlayerServiceMessage message{PlayerServiceMessage::UpdatePlayer{h.status, h.time, h.duration, h.playback_speed}};
  co_return co_await service_send_player(client, std::move(message));
}

// Play, Pause, Seek and SetPlaybackSpeed send nothing back themselves; the main process learns of
// their effect from the updates that pl_handle_event sends. A returned error ends the service.
asio::awaitable<ServiceResult> pl_handle_message(PlayerHandler& h, PlayerMainMessage message,
                                                 const ipc::IpcClient& client) {
  using M = PlayerMainMessage;
  if (message.is<M::Play>()) {
    h.session->play();
  } else if (message.is<M::Pause>()) {
    h.session->pause();
  } else if (auto* seek = message.get_if<M::Seek>()) {
    h.session->seek(seek->time);
  } else if (auto* speed = message.get_if<M::SetPlaybackSpeed>()) {
    h.session->set_playback_speed(speed->playback_speed);
  } else if (auto* update = message.get_if<M::MediaUpdate>()) {
    // The reported duration never shrinks (a NaN difference changes nothing).
    const double length = update->duration - update->start_offset;
    // A duration of 12 with a start offset of 2 counts as 10. One value serves all media, so the
    // longest length reported so far wins: a later update of 8 leaves it at 10.
    if (length > h.duration) h.duration = length;
    // Every worker with this id is opened, and an unknown id opens none; the update below is sent
    // in both cases. While an open is awaited, no other message or event is handled.
    for (const auto& entry : h.workers) {
      if (entry.media_id != update->id) continue;
      auto opened = co_await player_decoder_worker_open(*entry.worker, update->location, update->audio_stats,
                                                        update->can_use_voice_enhancement);
      if (!opened) co_return std::unexpected(pl_error(opened.error()));
    }
    co_return co_await pl_send_update(h, client);
  }
  co_return ServiceResult{};
}

// Only TimeUpdate writes the time and the speed, so a new speed is reported with the next
// TimeUpdate, and the status events repeat the last known time.
asio::awaitable<ServiceResult> pl_handle_event(PlayerHandler& h, ostrel::playback::PlaybackEvent event,
                                               const ipc::IpcClient& client) {
  using K = ostrel::playback::PlaybackEvent::Kind;
  switch (event.kind) {
    case K::Playing:
      h.status = PlayerStatus::Playing;
      co_return co_await pl_send_update(h, client);
    case K::Paused:
      h.status = PlayerStatus::Paused;
      co_return co_await pl_send_update(h, client);
    case K::Ended:
      h.status = PlayerStatus::End;
      co_return co_await pl_send_update(h, client);
    case K::TimeUpdate:
      h.time = event.time;
      h.playback_speed = event.playback_speed;
      co_return co_await pl_send_update(h, client);
    case K::VideoFrame: {
      if (!event.sample) co_return ServiceResult{};
      // Decoded frames are ready samples: the conversion never waits for pixel data.
      PlayerServiceMessage message{
          PlayerServiceMessage::VideoPacket{event.source_id, sample::video_sample_data_to_packet(*event.sample)}};
      co_return co_await service_send_player(client, std::move(message));
    }
    // A session error is logged and counts as handled, so the service keeps running; only a failed
    // send ends it from here.
    case K::Error:
      log::error(kPlayerTarget, "Player error: {}", event.error ? event.error->chain() : std::string("unknown error"));
      co_return ServiceResult{};
  }
  co_return ServiceResult{};
}

}  // namespace

// A missing offset counts as 0. The finite test is needed for NaN, which would pass the comparison
// with 0. The first bad medium stops the check.
ServiceResult check_player_args(const PlayerArgs& args) {
  for (const auto& media : args.medias) {
    const double offset = media.start_offset.value_or(0.0);
    if (!std::isfinite(offset) || offset < 0) {
      return std::unexpected(app::ContextError::of("Invalid start offset for media " + media.id + ": " +
                                                   std::to_string(offset)));
    }
  }
  return {};
}

namespace {

// How long the end of the service waits for the decoder threads.
constexpr std::chrono::seconds kDecoderThreadsEndWait{5};

asio::awaitable<ServiceResult> run_player_service(PlayerArgs args, ServiceContext<PlayerMainMessage> context,
                                                  PlayerEnvironment environment) {
  // Checked first, so that bad arguments fail before a pool, a GPU context or a worker exists.
  if (auto checked = check_player_args(args); !checked) co_return checked;
  auto config = shared_pool::shared_pool_config_default();
  config.scope = "player-" + std::string(scope::scope_word(scope::execution_scope()));
  auto pool = shared_pool::shared_pool_producer_new(std::move(config));
  if (!pool) co_return std::unexpected(app::ContextError::of("Failed to create shared pool for player service"));
  auto gpu = gpu::gpu_context_new(false, true);
  if (!gpu) co_return std::unexpected(app::ContextError::of(gpu.error().message));

  PlayerHandler h;
  std::vector<std::shared_ptr<ostrel::playback::PlaybackVideoSource>> videos;
  std::vector<std::shared_ptr<ostrel::playback::PlaybackAudioSource>> audios;
  for (const auto& media : args.medias) {
    PlayerWorkerOptions options;
    options.media_id = media.id;
    options.is_audio = media.kind == store::PlayerMediaKind::Audio;
    options.offset = media.start_offset.value_or(0.0);
    options.gpu = *gpu;
    options.pool = pool;
    options.hardware_decoding = args.win32_use_hardware_decoding;
    options.enable_voice_enhancement = args.enable_voice_enhancement;
    // No file is named here: the location comes later, in a MediaUpdate with this id.
    auto worker = player_decoder_worker_new(std::move(options));
    if (!worker) co_return std::unexpected(pl_error(worker.error()));
    // The same worker is shared by the session, as a source, and by h.workers, where MediaUpdate
    // finds it by id.
    if (media.kind == store::PlayerMediaKind::Video) {
      videos.push_back(*worker);
    } else {
      audios.push_back(*worker);
    }
    h.workers.push_back({media.id, *worker, media.kind});
  }
  ostrel::playback::PlaybackSessionOptions session_options;
  session_options.override_device_name = args.audio_output_device_override;
  session_options.host = environment.host;
  session_options.clock = environment.clock;
  auto session = co_await ostrel::playback::playback_session_new(std::move(videos), std::move(audios),
                                                                 std::move(session_options));
  if (!session) co_return std::unexpected(pl_error(session.error()));
  h.session = std::move(*session);
  // The loop below waits on this stream, so it is taken before any command can reach the session.
  auto events = h.session->take_events();
  if (!events) co_return std::unexpected(pl_error(events.error()));

  async::CancellationToken token = context.cancellation;
  ServiceResult outcome{};
  // A break inside the switch leaves only the switch, so the flag is what ends the loop.
  // Cancellation and a closed channel leave the outcome a success; a handler's error becomes the
  // result of the service.
  for (bool running = true; running;) {
    auto event = co_await select_player_service_event(token, context.messages, *events);
    switch (event.index()) {
      case 0:
        log::debug(kPlayerTarget, "Player handler cancelled");
        running = false;
        break;
      case 1: {
        auto& message = std::get<1>(event);
        if (!message) {
          log::debug(kPlayerTarget, "Player handler terminated");
          running = false;
          break;
        }
        outcome = co_await pl_handle_message(h, std::move(*message), *context.outgoing);
        if (!outcome) running = false;
        break;
      }
      case 2: {
        auto& item = std::get<2>(event);
        if (!item) {
          log::debug(kPlayerTarget, "Player session terminated");
          running = false;
          break;
        }
        outcome = co_await pl_handle_event(h, std::move(*item), *context.outgoing);
        if (!outcome) running = false;
        break;
      }
    }
  }
  co_return outcome;
}

}  // namespace

// Errors come back from the run as values, so the wait for the threads also happens after a failed
// start, when some workers may already have been created.
asio::awaitable<ServiceResult> player_service_main(PlayerArgs args, ServiceContext<PlayerMainMessage> context,
                                                   PlayerEnvironment environment) {
  // The session, its sources and its workers are gone when this returns.
  ServiceResult outcome = co_await run_player_service(std::move(args), std::move(context), std::move(environment));
  // Their threads end at their next read, or when their sample channel closes: waited for (off
  // this thread, so that the tasks they may still wake can run) before the runtime goes.
  auto wait = [] { return player_decoder_threads_wait_ended(kDecoderThreadsEndWait); };
  auto ended = co_await async::spawn_blocking(std::move(wait));
  // A failed wait task and a wait that ran out are treated alike: a warning is logged and the
  // outcome of the run is returned unchanged.
  if (!ended || !*ended) log::warn(kPlayerTarget, "Decoder threads still running at the end of the player service");
  co_return outcome;
}

}  // namespace ostrel::service::player
