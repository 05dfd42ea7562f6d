/*
 * Runs one decode thread per medium and feeds its samples to the playback session. The session
 * calls a PlayerDecoderWorker, whose coroutines turn each call into a PlayerDecoderRequest on a
 * bounded channel; the thread's loop takes the requests in order and pushes samples back through
 * the senders it was given. Decoding needs both an open file and a registered sample sender, in
 * either order, and is set off by an Open, Seek or Request. Samples leave in player time and carry
 * the id of the last seek, so that those from before a seek can be told apart. A process-wide
 * count of threads lets shutdown wait for the detached ones.
 */
#include "service/services/player/session.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/video_source.hpp"
#include "ostrel/sample/video.hpp"
#include "service/services/player/audio_decoder.hpp"

namespace ostrel::service::player {
namespace {

using ostrel::playback::AudioPayload;
using ostrel::playback::PlaybackItem;
using ostrel::playback::PlaybackSender;
using ostrel::playback::VideoPayload;
using R = PlayerDecoderRequest;

// A zero timescale gives 0 seconds instead of a division by zero.
double ps_seconds(const time::Time& t) { return t.timescale == 0 ? 0.0 : double(t.value) / double(t.timescale); }

std::string ps_id(const std::string& id) { return "(media_id=" + id + ")"; }

sample::MediaError ps_wrap(const sample::MediaError& e, const char* outer) { return e.wrap(outer); }

// The body of a video thread. Only that thread touches its fields, so they need no lock; the
// channels are the link to the rest of the process.
class VideoWorkerLoop {
 public:
  VideoWorkerLoop(PlayerWorkerOptions options, async::Receiver<PlayerDecoderRequest> requests)
      : o_(std::move(options)), requests_(std::move(requests)) {}

  // Handles one request at a time and then decodes until the sample channel is nearly full. It
  // returns without error when the request channel closes, on Terminate, or when the sample
  // channel closes; a failed open, seek or time shift is returned as an error and ends the thread
  // too.
  sample::MediaResult<void> run() {
    for (;;) {
      auto request = requests_.blocking_recv();
      if (!request) {
        log::debug(kPlayerSessionTarget, "Decoder request channel closed, terminating video decoder {}", ps_id(o_.media_id));
        return {};
      }
      // Set only by requests that should lead to decoding. Registering a source does not set it,
      // so the first samples flow with the next Open, Seek or Request.
      bool decode = false;
      if (auto* open = std::get_if<R::Open>(&request->value)) {
        // The old decoder goes before the new one is opened, so the two never hold their resources
        // at the same time.
        decoder_.reset();
        decode::DecoderOptions options;
        options.path = open->location;
        options.video.accepted_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA,
                                          sample::VideoPixelFormat::RGBA};
        options.video.max_dimension = kPlayerVideoMaxDimension;
        options.gpu_context = o_.gpu;
        options.shared_pool = o_.pool;
        options.backend = o_.hardware_decoding ? decode::DecoderBackend::Auto : decode::DecoderBackend::Ffmpeg;
        options.streams = decode::DecodeStreams::Video;
        auto made = decode::open_decoder(std::move(options));
        if (!made) return std::unexpected(ps_wrap(made.error(), "Failed to create decoder for new media"));
        decoder_ = std::move(*made);
        // Player time 0 lies at the offset in the file. With an offset of 2.5 the decoder starts
        // at media time 2.5 s, and a frame from there is sent as player time 0.
        if (auto sought = decoder_->seek(o_.offset); !sought) return sought;
        // An open is not a seek: a frame still owed to the urgent channel from an earlier seek is
        // dropped here.
        urgent_flag_ = false;
        decode = true;
      } else if (auto* reg = std::get_if<R::RegisterVideoSource>(&request->value)) {
        // The first registration wins. Replacing the sender later would cut off the session that
        // reads from the first one.
        if (!samples_) {
          samples_ = std::move(reg->samples);
          if (reg->urgent) urgent_ = std::move(reg->urgent);
        } else {
          log::warn(kPlayerSessionTarget, "Video source already registered, ignoring new registration {}",
                    ps_id(o_.media_id));
        }
      } else if (std::holds_alternative<R::RegisterAudioSource>(request->value)) {
        log::warn(kPlayerSessionTarget, "Requested to register audio source in video decoder, ignoring");
      } else if (auto* seek = std::get_if<R::Seek>(&request->value)) {
        // A seek whose id was already carried out is not repeated. The id starts at 0, so a seek
        // numbered 0 is skipped until another id has been set.
        if (!decoder_ || seek->seek_id == seek_id_) continue;
        // Seeks arrive in player time, so the offset is added back: player time 4 with an offset
        // of 2.5 goes to media time 6.5.
        if (auto sought = decoder_->seek(seek->time + o_.offset); !sought) return sought;
        // Taken over only after the decoder has moved, and before anything is decoded, so the new
        // id never marks a frame from the old position.
        seek_id_ = seek->seek_id;
        urgent_flag_ = true;
        decode = true;
      } else if (std::holds_alternative<R::Request>(request->value)) {
        // A plain buffer request only tops up the channel. Its time is not used for video, and it
        // withdraws a pending urgent frame.
        urgent_flag_ = false;
        decode = decoder_ != nullptr;
      } else {
        log::debug(kPlayerSessionTarget, "Decoder termination request received, terminating video decoder {}",
                   ps_id(o_.media_id));
        return {};
      }
      // Reached with nothing to decode, for example after a registration or a Request that came
      // before Open.
      if (!decode) continue;
      auto ahead = decode_ahead();
      if (!ahead) return std::unexpected(ahead.error());
      if (!*ahead) return {};
    }
  }

 private:
  // False when the sample channel closed (the worker ends normally).
  sample::MediaResult<bool> decode_ahead() {
    // Checked before each read, so the loop stops once fewer than two slots are free. With 5 free
    // slots and no reader it sends four samples and stops at 1. Requests that arrive meanwhile
    // wait until the loop ends.
    while (samples_ && samples_->free_slots() >= kDecodeAheadMinFreeSlots) {
      auto next = decoder_->next_sample();
      if (!next) {
        log::error(kPlayerSessionTarget,
                   "Failed to read sample from video decoder {}, sending EOF to video and audio: {}",
                   ps_id(o_.media_id), next.error().chain());
        // A read error is reported to the session as the end of the stream, and the worker stays
        // alive, so a later seek or open can still bring frames.
        return send_end();
      }
      // An empty result without an error is the regular end of the file.
      if (!*next) return send_end();
      const auto* video = std::get_if<sample::VideoSamplePtr>(&**next);
      if (!video) continue;
      auto player_time = player_time_of((*video)->time(), o_.offset);
      // Unlike a read error this ends the worker, because the offset cannot be expressed in the
      // sample's timescale.
      if (!player_time) return std::unexpected(player_time.error());
      auto retimed = sample::video_sample_retime(*video, *player_time);
      if (urgent_flag_ && urgent_) {
        // The first frame after a seek goes out twice: here on the urgent channel, then on the
        // normal one below. A failure here is only logged, since the normal copy still follows.
        if (!urgent_->send(PlaybackItem<VideoPayload>::sample(seek_id_, VideoPayload{retimed, nullptr}))) {
          log::warn(kPlayerSessionTarget, "Error while sending urgent video sample in player, ignoring");
        }
      }
      // Cleared even when no urgent sender was registered, so at most one frame per seek is
      // urgent.
      urgent_flag_ = false;
      // Blocks this thread if the channel is full; a failed send means that the reader has gone.
      if (!samples_->send_blocking(PlaybackItem<VideoPayload>::sample(seek_id_, VideoPayload{retimed, nullptr}))) {
        log::info(kPlayerSessionTarget, "Video source channel closed, terminating decoder worker {}", ps_id(o_.media_id));
        return false;
      }
    }
    return true;
  }
  // Marks the end under the current seek id. True keeps the worker waiting for requests, as a seek
  // may go back into the file. Callers must have checked that samples_ is set.
  sample::MediaResult<bool> send_end() {
    if (!samples_->send_blocking(PlaybackItem<VideoPayload>::end(seek_id_))) {
      log::info(kPlayerSessionTarget, "Video source channel closed, terminating decoder worker {}", ps_id(o_.media_id));
      return false;
    }
    return true;
  }

  PlayerWorkerOptions o_;
  async::Receiver<PlayerDecoderRequest> requests_;
  decode::DecoderPtr decoder_;
  std::optional<PlaybackSender<VideoPayload>> samples_;
  std::optional<PlaybackSender<VideoPayload>> urgent_;
  // Id of the last seek carried out, put on each item sent, end marks included.
  uint32_t seek_id_ = 0;
  // True from a seek until its first frame is sent, or until an Open or Request clears it.
  bool urgent_flag_ = false;
};

// The body of an audio thread, built like the video loop. It differs in that it counts positions
// in 48 kHz samples and drops chunks that start before the requested time.
class AudioWorkerLoop {
 public:
  AudioWorkerLoop(PlayerWorkerOptions options, async::Receiver<PlayerDecoderRequest> requests)
      : o_(std::move(options)), requests_(std::move(requests)), offset_position_(player_sample_position(o_.offset)) {}

  sample::MediaResult<void> run() {
    for (;;) {
      auto request = requests_.blocking_recv();
      if (!request) {
        log::debug(kPlayerSessionTarget, "Decoder request channel closed, terminating audio decoder {}", ps_id(o_.media_id));
        return {};
      }
      bool decode = false;
      if (auto* open = std::get_if<R::Open>(&request->value)) {
        // Enhancement needs both the file's permission and the worker's option. Without either one
        // the decoder is made without the statistics.
        const bool enhance = open->can_use_voice_enhancement && o_.enable_voice_enhancement;
        auto made = player_audio_decoder_new(open->location, enhance ? open->audio_stats : std::nullopt);
        if (!made) return std::unexpected(ps_wrap(made.error(), "Failed to create audio decoder for new media"));
        // The sample counter has to start where the file does: an offset of 2.5 s is position
        // 120000.
        made->set_next_position(offset_position_);
        if (auto sought = made->file_decoder().seek(o_.offset); !sought) return sought;
        // The new decoder replaces the old one only when it is positioned.
        decoder_.emplace(std::move(*made));
        decode = true;
      } else if (auto* reg = std::get_if<R::RegisterAudioSource>(&request->value)) {
        if (!samples_) {
          samples_ = std::move(reg->samples);
        } else {
          log::warn(kPlayerSessionTarget, "Audio source already registered, ignoring new registration {}",
                    ps_id(o_.media_id));
        }
      } else if (std::holds_alternative<R::RegisterVideoSource>(request->value)) {
        log::warn(kPlayerSessionTarget, "Requested to register video source in audio decoder, ignoring");
      } else if (auto* seek = std::get_if<R::Seek>(&request->value)) {
        if (!decoder_ || seek->seek_id == seek_id_) continue;
        // The sample counter and the file must move to the same media time. Player time 4 with an
        // offset of 2.5 gives position 312000 and a file seek to 6.5 s.
        decoder_->reset(player_sample_position(seek->time + o_.offset));
        if (auto sought = decoder_->file_decoder().seek(seek->time + o_.offset); !sought) return sought;
        seek_id_ = seek->seek_id;
        // Kept in player time, without the offset, because it is compared with times that are
        // already shifted.
        requested_ = seek->time;
        decode = true;
      } else if (auto* req = std::get_if<R::Request>(&request->value)) {
        // For audio the request's time counts: chunks that start before it are dropped from now
        // on.
        requested_ = req->time;
        decode = decoder_.has_value();
      } else {
        log::debug(kPlayerSessionTarget, "Decoder termination request received, terminating audio decoder {}",
                   ps_id(o_.media_id));
        return {};
      }
      if (!decode) continue;
      auto ahead = decode_ahead();
      if (!ahead) return std::unexpected(ahead.error());
      if (!*ahead) return {};
    }
  }

 private:
  sample::MediaResult<bool> decode_ahead() {
    // Skipped chunks take no slot, so one pass may read many chunks before the channel fills.
    while (samples_ && samples_->free_slots() >= kDecodeAheadMinFreeSlots) {
      auto chunk = decoder_->next_chunk();
      if (!chunk) {
        log::error(kPlayerSessionTarget, "Failed to read sample from audio decoder {}, sending EOF to audio: {}",
                   ps_id(o_.media_id), chunk.error().chain());
        return send_end();
      }
      if (!*chunk) return send_end();
      auto player_time = player_time_of((**chunk)->time(), o_.offset);
      if (!player_time) return std::unexpected(player_time.error());
      const double t = ps_seconds(*player_time);
      // Judged by the chunk's start alone. With 4.0 requested, a chunk at 3.98 is dropped even if
      // it reaches past 4.0, and one at exactly 4.0 is kept.
      if (requested_ > t) {
        log::debug(kPlayerSessionTarget, "Skipping audio sample with time {} {}", render::seconds_plain_text(t),
                   ps_id(o_.media_id));
        continue;
      }
      // The samples are copied into a new chunk that carries player time; the decoder's own chunk
      // keeps its media time.
      auto retimed = std::make_shared<const PlayerAudioChunk>(
          std::vector<float>((**chunk)->data().begin(), (**chunk)->data().end()), *player_time);
      if (!samples_->send_blocking(PlaybackItem<AudioPayload>::sample(seek_id_, std::move(retimed)))) {
        log::info(kPlayerSessionTarget, "Audio source channel closed, terminating decoder worker {}", ps_id(o_.media_id));
        return false;
      }
    }
    return true;
  }
  sample::MediaResult<bool> send_end() {
    if (!samples_->send_blocking(PlaybackItem<AudioPayload>::end(seek_id_))) {
      log::info(kPlayerSessionTarget, "Audio source channel closed, terminating decoder worker {}", ps_id(o_.media_id));
      return false;
    }
    return true;
  }

  PlayerWorkerOptions o_;
  async::Receiver<PlayerDecoderRequest> requests_;
  // The start offset as a count of 48 kHz samples, worked out once and used at each Open.
  int64_t offset_position_;
  std::optional<PlayerAudioDecoder> decoder_;
  std::optional<PlaybackSender<AudioPayload>> samples_;
  uint32_t seek_id_ = 0;
  // Player time in seconds before which chunks are dropped. At its initial 0 it removes what the
  // file holds before the offset.
  double requested_ = 0;
};

}  // namespace

sample::MediaResult<time::Time> player_time_of(time::Time media_time, double offset) {
  // Truncation drops the part below one tick: 1.2345 s at timescale 1000 is 1234 ticks, so media
  // value 5000 becomes 3766.
  const long double ticks = std::trunc((long double)offset * (long double)media_time.timescale);
  // Must come before the cast below, since converting an infinite, NaN or out-of-range value to an
  // integer is undefined.
  if (!std::isfinite((double)ticks) || ticks > (long double)std::numeric_limits<int64_t>::max() ||
      ticks < (long double)std::numeric_limits<int64_t>::min()) {
    return std::unexpected(sample::MediaError{"Time offset does not fit the sample's timescale", {}, 0});
  }
  // Subtracted in 128 bits, so two extreme 64-bit values cannot overflow before the range check.
  const __int128 value = __int128(media_time.value) - __int128(int64_t(ticks));
  if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) {
    return std::unexpected(sample::MediaError{"Time offset does not fit the sample's timescale", {}, 0});
  }
  return time::Time{int64_t(value), media_time.timescale};
}

// Fractions of a sample are cut toward zero; 0.5 s gives 24000.
int64_t player_sample_position(double seconds) {
  const double v = seconds * double(kPlayerSampleRate);
  if (std::isnan(v)) return 0;
  // The constant is 2^63. The largest int64_t has no exact double, so the test must include
  // equality to keep the cast below in range.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

PlayerDecoderWorker::PlayerDecoderWorker(std::string media_id, bool is_audio,
                                         async::Sender<PlayerDecoderRequest> requests, std::thread thread)
    : media_id_(std::move(media_id)), is_audio_(is_audio), requests_(std::move(requests)), thread_(std::move(thread)) {}

PlayerDecoderWorker::~PlayerDecoderWorker() {
  // Never waits: Terminate when there is room, and the channel closes with this last sender
  // anyway, which ends the thread at its next read.
  (void)requests_.try_send(PlayerDecoderRequest{R::Terminate{}});
  // Destroying a std::thread that is still joinable ends the process, so it is detached;
  // DecoderThreads keeps count of it from then on.
  if (thread_.joinable()) thread_.detach();
}

// Success means that the request is queued, not that it was carried out. Failures inside the loop
// reach the log, and later sends fail once the thread has let go of its receiver.
asio::awaitable<sample::MediaResult<void>> PlayerDecoderWorker::send(PlayerDecoderRequest request) const {
  auto sent = co_await requests_.send(std::move(request));
  if (!sent) co_return sample::MediaResult<void>(sample::media_fail(std::string(sent.error().text())));
  co_return sample::MediaResult<void>{};
}

// The kind is ignored because a worker decodes only one. The session's generation becomes the seek
// id that comes back on the samples.
asio::awaitable<sample::MediaResult<void>> PlayerDecoderWorker::seek(ostrel::playback::PlaybackSourceKind, double time,
                                                                     uint32_t generation) {
  PlayerDecoderRequest request{R::Seek{time, generation}};
  co_return co_await send(std::move(request));
}

asio::awaitable<sample::MediaResult<void>> PlayerDecoderWorker::request_buffer(ostrel::playback::PlaybackSourceKind,
                                                                               double time) {
  PlayerDecoderRequest request{R::Request{time}};
  co_return co_await send(std::move(request));
}

// Meant for a video worker; an audio loop logs the registration and drops it.
asio::awaitable<sample::MediaResult<void>> PlayerDecoderWorker::start_video(PlaybackSender<VideoPayload> samples,
                                                                            PlaybackSender<VideoPayload> urgent) {
  PlayerDecoderRequest request{R::RegisterVideoSource{std::move(samples), std::move(urgent)}};
  co_return co_await send(std::move(request));
}

// Meant for an audio worker; a video loop logs the registration and drops it.
asio::awaitable<sample::MediaResult<void>> PlayerDecoderWorker::start_audio(PlaybackSender<AudioPayload> samples) {
  PlayerDecoderRequest request{R::RegisterAudioSource{std::move(samples)}};
  co_return co_await send(std::move(request));
}

std::string player_decoder_thread_name(std::string_view media_id, bool is_audio) {
  std::string name = "decoder-";
  name += media_id;
  name += is_audio ? "-Audio" : "-Video";
  return name;
}

namespace {

// The decoder threads of this process that have not ended yet.
class DecoderThreads {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) all_ended_.notify_all();
  }
  // Returns at once when nothing runs. After a timeout the result still reflects the count at that
  // moment.
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return all_ended_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_ended_;
  int running_ = 0;
};

// Never destroyed: a thread may still count itself out while the process ends.
DecoderThreads& decoder_threads() {
  static auto* threads = new DecoderThreads();
  return *threads;
}

}  // namespace

bool player_decoder_threads_wait_ended(std::chrono::milliseconds limit) { return decoder_threads().wait_ended(limit); }

sample::MediaResult<std::shared_ptr<PlayerDecoderWorker>> player_decoder_worker_new(PlayerWorkerOptions options) {
  async::Channel<PlayerDecoderRequest> channel(kDecoderRequestCapacity);
  // Copied first, because the options move into the thread's body while the worker object needs
  // these two as well.
  const std::string media_id = options.media_id;
  const bool is_audio = options.is_audio;
  auto body = [o = std::move(options), rx = std::move(channel.receiver)]() mutable {
    log::set_thread_name(player_decoder_thread_name(o.media_id, o.is_audio));
    // Copied again for the error line below, since o is moved into the loop.
    const std::string id = o.media_id;
    const bool audio = o.is_audio;
    sample::MediaResult<void> outcome =
        audio ? AudioWorkerLoop(std::move(o), std::move(rx)).run() : VideoWorkerLoop(std::move(o), std::move(rx)).run();
    if (!outcome) {
      log::error(kPlayerSessionTarget, "{}: {} {}", audio ? "Failed to run audio decoder" : "Failed to run video decoder",
                 outcome.error().chain(), ps_id(id));
    }
  };
  // Counted before the thread exists; otherwise a waiter could see zero while a thread is just
  // starting.
  decoder_threads().started();
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body)]() mutable {
      {
        // The loop's channels and everything it holds are let go before the thread counts as
        // ended.
        auto run = std::move(body);
        run();
      }
      decoder_threads().ended();
    });
  } catch (const std::system_error& e) {
    // No thread came to life to count itself out, so the count is taken back here.
    decoder_threads().ended();
    return std::unexpected(sample::MediaError{std::string("Failed to start decoder thread: ") + e.what(), {}, 0});
  }
  return std::make_shared<PlayerDecoderWorker>(media_id, is_audio, std::move(channel.sender), std::move(thread));
}

asio::awaitable<sample::MediaResult<void>> player_decoder_worker_open(const PlayerDecoderWorker& worker,
                                                                      std::filesystem::path location,
                                                                      std::optional<store::MediaAudioStats> stats,
                                                                      bool can_use_voice_enhancement) {
  PlayerDecoderRequest request{R::Open{std::move(stats), std::move(location), can_use_voice_enhancement}};
  co_return co_await worker.send(std::move(request));
}

}  // namespace ostrel::service::player
