#pragma once
// The playback session: plays video and audio sources together against one clock, stepped every
// 5 ms. Sources feed it over playback channels; the caller steers it with play, pause, seek and
// speed commands and reads its events (playing, paused, ended, frames due, time updates,
// errors). One audio sink per audio source plays the audio through an audio channel and a tempo
// stage.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/audio_host/host.hpp"
#include "ostrel/audio_sink/sink.hpp"
#include "ostrel/playback/audio.hpp"
#include "ostrel/playback/channel.hpp"

namespace ostrel::playback {

inline constexpr size_t kVideoChannelCapacity = 30;
inline constexpr size_t kAudioChannelCapacity = 15;
inline constexpr size_t kCommandCapacity = 16;
inline constexpr size_t kEventCapacity = 16;
inline constexpr auto kStepPeriod = std::chrono::milliseconds(5);

enum class PlaybackSourceKind : uint8_t { Video, Audio };

class PlaybackSourceBase {
 public:
  virtual ~PlaybackSourceBase() = default;
  virtual std::string id() const = 0;
  // From now on the source produces data from `time` on, marked with `generation`.
  virtual asio::awaitable<MediaResult<void>> seek(PlaybackSourceKind kind, double time, uint32_t generation) = 0;
  // The session wants more data around `time`.
  virtual asio::awaitable<MediaResult<void>> request_buffer(PlaybackSourceKind kind, double time) = 0;
};

class PlaybackVideoSource : public virtual PlaybackSourceBase {
 public:
  virtual asio::awaitable<MediaResult<void>> start_video(PlaybackSender<VideoPayload> samples,
                                                         PlaybackSender<VideoPayload> urgent) = 0;
};

class PlaybackAudioSource : public virtual PlaybackSourceBase {
 public:
  virtual asio::awaitable<MediaResult<void>> start_audio(PlaybackSender<AudioPayload> samples) = 0;
};

struct PlaybackCommand {
  enum class Kind : uint8_t { Play, Pause, Seek, SetPlaybackSpeed } kind;
  double value = 0.0;  // seconds for Seek, the speed for SetPlaybackSpeed
};

// Keeps only the last command of each class (play/pause, seek, speed), in order.
void coalesce_commands(std::vector<PlaybackCommand>& queue);

struct PlaybackEvent {
  enum class Kind : uint8_t { Playing, Paused, Ended, VideoFrame, TimeUpdate, Error } kind;
  // VideoFrame
  std::string source_id;
  sample::VideoSamplePtr sample;
  std::shared_ptr<const void> attachment;
  // TimeUpdate
  double time = 0.0;
  double playback_speed = 1.0;
  // Error
  std::optional<MediaError> error;
};

struct PlaybackSessionOptions {
  std::optional<std::string> override_device_name;
  audio_host::AudioHostPtr host;  // none: the process's host
  async::Clock clock;             // paces the steps and times the clock
  // Called when a sink lost its device (it reopens on the default one); also sent as an Error.
  std::function<void(const audio_host::HostError&)> on_device_lost;
};

class PlaybackSession {
 public:
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;

  MediaResult<async::Receiver<PlaybackEvent>> take_events();
  void play();
  void pause();
  void seek(double time);
  void set_playback_speed(double speed);

  const std::vector<std::unique_ptr<audio_sink::AudioSink>>& sinks() const { return sinks_; }

  struct Parts;
  explicit PlaybackSession(Parts parts);

 private:
  void queue(PlaybackCommand c);
  std::vector<std::unique_ptr<audio_sink::AudioSink>> sinks_;
  async::CancellationToken cancel_;
  async::Sender<PlaybackCommand> commands_;
  std::optional<async::Receiver<PlaybackEvent>> events_;
};

asio::awaitable<MediaResult<std::unique_ptr<PlaybackSession>>> playback_session_new(
    std::vector<std::shared_ptr<PlaybackVideoSource>> video_sources,
    std::vector<std::shared_ptr<PlaybackAudioSource>> audio_sources, PlaybackSessionOptions options);

}  // namespace ostrel::playback
