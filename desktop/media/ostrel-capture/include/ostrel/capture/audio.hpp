#pragma once
// Microphones and the system sound on PulseAudio: the source listing with its configurations,
// the choice of a configuration and the conversion to 32-bit float, the capture session of a
// microphone, and the system sound from the default output's monitor with a silent keep-alive
// stream.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/capture/types.hpp"

namespace ostrel::capture {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat f);
uint32_t sample_format_bytes(SampleFormat f);
uint32_t sample_format_score(SampleFormat f);

struct SupportedConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  // "SupportedConfig { channels: 2, sample_rate: 48000, sample_format: F32 }".
  std::string debug() const;
  friend bool operator==(const SupportedConfig&, const SupportedConfig&) = default;
};

// Best first by format score, rate, channels (stable); F32 at 48000 or 44100 wins when present.
Result<SupportedConfig> select_best_supported_config(const std::vector<SupportedConfig>& configs);
// Little-endian interleaved samples of the format into floats.
Result<void> convert_samples_to_f32(SampleFormat format, std::span<const uint8_t> src, std::span<float> dst);

// The configurations the capture offers for a source of the given channel count and rate: the
// standard rates and the native one, in the formats the sound server converts to.
std::vector<SupportedConfig> microphone_configurations(uint32_t channels, uint32_t native_rate);

// The transport from a device's properties ("device.bus", "device.api"); none without either.
std::optional<SourceTransport> transport_from_properties(const char* bus, const char* api);

// A microphone with its configurations.
class PulseMicrophoneSource final : public NativeSource {
 public:
  PulseMicrophoneSource(std::string id, std::string name, bool is_default, std::optional<SourceTransport> transport,
                        std::vector<SupportedConfig> configs)
      : id_(std::move(id)), name_(std::move(name)), default_(is_default), transport_(transport),
        configs_(std::move(configs)) {}
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  NativeSourceKind kind() const override { return NativeSourceKind::Microphone; }
  bool is_default() const override { return default_; }
  std::optional<SourceTransport> transport() const override { return transport_; }
  const std::vector<SupportedConfig>& configs() const { return configs_; }

 private:
  std::string id_, name_;
  bool default_;
  std::optional<SourceTransport> transport_;
  std::vector<SupportedConfig> configs_;
};

// Every input of the sound server except the monitors of outputs, or an error when the server
// cannot be reached.
Result<std::vector<SharedSource>> list_microphones();

// The start/stop signals of a capture thread: false starts, true stops.
class ControlChannel {
 public:
  bool send(bool stop);
  // Blocks for the next signal; none when closed.
  std::optional<bool> recv();
  std::optional<bool> try_recv();
  // As recv, giving up at the deadline (none then, the channel still open: see closed()).
  std::optional<bool> recv_until(std::chrono::steady_clock::time_point deadline);
  bool closed();
  void close();
  // Called after every send and the close, for a receiver that waits on something else.
  void set_waker(std::function<void()> waker);

 private:
  void wake(std::unique_lock<std::mutex>& lock);
  std::function<void()> waker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<bool> queue_;
  bool closed_ = false;
};

// One PulseAudio record stream captured on its own thread. A microphone session reads its
// source; a loopback session reads the default output's monitor.
class AudioCaptureSession {
 public:
  enum class Kind : uint8_t { Microphone, Loopback };
  // The stream is opened before this returns, so device problems fail the creation.
  static Result<std::unique_ptr<AudioCaptureSession>> create(Kind kind, const SharedSource& source, bool native_dsp,
                                                             SharedPool pool, PacketSender audio, ErrorSender errors);
  // Stops and waits for the thread.
  ~AudioCaptureSession();
  Result<void> start();
  void stop();

  struct Shared;

 private:
  AudioCaptureSession() = default;
  std::shared_ptr<ControlChannel> control_;
  std::thread thread_;
};

// A playback stream of zeros to the default output, so its monitor runs while nothing plays.
class SilenceGenerator {
 public:
  static Result<std::unique_ptr<SilenceGenerator>> create();
  ~SilenceGenerator();
  void start();

 private:
  SilenceGenerator() = default;
  std::shared_ptr<ControlChannel> control_;
  std::thread thread_;
};

struct SystemSoundCapture {
  std::vector<std::unique_ptr<AudioCaptureSession>> sessions;
  std::unique_ptr<SilenceGenerator> silence;  // present when there is a session
};

Result<SystemSoundCapture> create_system_sound_capture(const CaptureOptions& options, SharedPool pool, PacketSender audio,
                                                       ErrorSender errors);

}  // namespace ostrel::capture
