#pragma once
// The player's decoder workers: one thread per medium ("decoder-<id>-Video" / "-Audio") that
// opens the file when told where it is, decodes ahead of the playback position while the
// session's sample channel has at least two free slots, and shifts every sample by the medium's
// start offset (player time = media time - offset; seeks go the other way). To the playback
// session each worker is a source; the last reference to it tells its thread to end.
#include <asio/awaitable.hpp>

#include <chrono>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "ostrel/async/channel.hpp"
#include "ostrel/gpu/gpu.hpp"
#include "ostrel/playback/session.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/store/gen/project.hpp"

namespace ostrel::service::player {

inline constexpr std::string_view kPlayerSessionTarget = "ostrel::service::services::player::session";
inline constexpr size_t kDecoderRequestCapacity = 8;
inline constexpr size_t kDecodeAheadMinFreeSlots = 2;
inline constexpr uint32_t kPlayerVideoMaxDimension = 1920;

struct PlayerDecoderRequest {
  struct Open {
    std::optional<store::MediaAudioStats> audio_stats;
    std::filesystem::path location;
    bool can_use_voice_enhancement = false;
  };
  struct RegisterVideoSource {
    ostrel::playback::PlaybackSender<ostrel::playback::VideoPayload> samples;
    std::optional<ostrel::playback::PlaybackSender<ostrel::playback::VideoPayload>> urgent;
  };
  struct RegisterAudioSource {
    ostrel::playback::PlaybackSender<ostrel::playback::AudioPayload> samples;
  };
  struct Seek {
    double time = 0;
    uint32_t seek_id = 0;
  };
  struct Request {
    double time = 0;
  };
  struct Terminate {};
  std::variant<Open, RegisterVideoSource, RegisterAudioSource, Seek, Request, Terminate> value;
};

// The name of a decoder worker's thread: "decoder-", the medium's id, then "-Video" or "-Audio".
// The whole name is the thread's name in log lines and fault messages; the kernel keeps its first
// 15 bytes.
std::string player_decoder_thread_name(std::string_view media_id, bool is_audio);

struct PlayerWorkerOptions {
  std::string media_id;
  bool is_audio = false;
  double offset = 0;  // seconds, finite and not negative
  std::optional<gpu::GpuContext> gpu;
  std::shared_ptr<shared_pool::SharedPoolProducer> pool;
  bool hardware_decoding = false;
  bool enable_voice_enhancement = false;
};

// Player time of a media time: the offset truncated to the time's timescale and subtracted;
// fails when the offset does not fit that timescale's 64-bit range.
sample::MediaResult<time::Time> player_time_of(time::Time media_time, double offset);
// Seconds * 48000 as a saturated 64-bit count (NaN gives 0).
int64_t player_sample_position(double seconds);

class PlayerDecoderWorker final : public ostrel::playback::PlaybackVideoSource,
                                  public ostrel::playback::PlaybackAudioSource {
 public:
  PlayerDecoderWorker(std::string media_id, bool is_audio, async::Sender<PlayerDecoderRequest> requests,
                      std::thread thread);
  ~PlayerDecoderWorker() override;

  std::string id() const override { return media_id_ + (is_audio_ ? "-audio" : "-video"); }
  const std::string& media_id() const { return media_id_; }
  bool is_audio() const { return is_audio_; }

  asio::awaitable<sample::MediaResult<void>> seek(ostrel::playback::PlaybackSourceKind kind, double time,
                                                  uint32_t generation) override;
  asio::awaitable<sample::MediaResult<void>> request_buffer(ostrel::playback::PlaybackSourceKind kind,
                                                            double time) override;
  asio::awaitable<sample::MediaResult<void>> start_video(
      ostrel::playback::PlaybackSender<ostrel::playback::VideoPayload> samples,
      ostrel::playback::PlaybackSender<ostrel::playback::VideoPayload> urgent) override;
  asio::awaitable<sample::MediaResult<void>> start_audio(
      ostrel::playback::PlaybackSender<ostrel::playback::AudioPayload> samples) override;

  // Waits for room; fails when the worker has ended.
  asio::awaitable<sample::MediaResult<void>> send(PlayerDecoderRequest request) const;

 private:
  std::string media_id_;
  bool is_audio_;
  async::Sender<PlayerDecoderRequest> requests_;
  std::thread thread_;
};

sample::MediaResult<std::shared_ptr<PlayerDecoderWorker>> player_decoder_worker_new(PlayerWorkerOptions options);

// Waits, for `limit` at the most, until every decoder thread this process started has ended (with
// its channels let go); true when they all have. A worker's thread goes on after the worker is
// released, until its next read; the service waits for it before its runtime goes, since the
// thread's last channel operations may still wake tasks of that runtime.
bool player_decoder_threads_wait_ended(std::chrono::milliseconds limit);

// Open with the update's file, statistics and voice-enhancement flag.
asio::awaitable<sample::MediaResult<void>> player_decoder_worker_open(const PlayerDecoderWorker& worker,
                                                                      std::filesystem::path location,
                                                                      std::optional<store::MediaAudioStats> stats,
                                                                      bool can_use_voice_enhancement);

}  // namespace ostrel::service::player
