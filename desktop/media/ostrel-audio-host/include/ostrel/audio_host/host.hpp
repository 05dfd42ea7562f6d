#pragma once
// The audio device layer: output devices with their names and the default one, the stream
// configurations a device accepts, and output streams whose own thread asks a data callback for
// every device period. Two back ends: PulseAudio (a server's sinks are the devices) and a null
// host (scripted devices for tests and headless machines). The process chooses one at start:
// OSTREL_AUDIO_HOST=null selects the null host; without a reachable PulseAudio server the null
// host is used too, with a log line.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::audio_host {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat f);
// Bytes of one sample (I24 occupies 4).
uint32_t sample_format_size(SampleFormat f);

struct BufferSize {
  std::optional<uint32_t> fixed_frames;  // none: the back end chooses
  friend bool operator==(const BufferSize&, const BufferSize&) = default;
};

struct SupportedBufferSize {
  std::optional<std::pair<uint32_t, uint32_t>> range;  // inclusive min, max; none: unknown
  friend bool operator==(const SupportedBufferSize&, const SupportedBufferSize&) = default;
};

using Latency = std::chrono::nanoseconds;

struct StreamConfig {
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
  BufferSize buffer_size;
  Latency output_latency{0};
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

struct SupportedStreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SupportedBufferSize buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  Latency output_latency{0};
  // The same rate and channels with the back end's default buffer size.
  StreamConfig config() const { return {channels, sample_rate, {}, output_latency}; }
};

enum class HostErrorKind : uint8_t { DeviceNotAvailable, StreamConfigNotSupported, SampleRateOutOfRange, BackendSpecific };

struct HostError {
  HostErrorKind kind = HostErrorKind::BackendSpecific;
  std::string message;  // the full text
};

template <class T>
using HostResult = std::expected<T, HostError>;

inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kPlayDeviceGone = "the device associated with the stream is no longer available";
inline constexpr std::string_view kConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kSampleRateOutOfRange = "sample rate out of range";

HostError device_gone();
HostError backend_error(std::string description);  // "A backend-specific error has occurred: ..."

struct SupportedStreamConfigRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  SupportedBufferSize buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  Latency output_latency{0};

  // A rate outside min..max is the error "sample rate out of range" (never an abort).
  HostResult<SupportedStreamConfig> with_sample_rate(uint32_t rate) const;
  SupportedStreamConfig with_max_sample_rate() const;
};

// Field-list texts for logs: StreamConfig { channels: 2, sample_rate: SampleRate(48000), ... }.
std::string stream_config_text(const StreamConfig& c);
std::string config_range_text(const SupportedStreamConfigRange& r);
std::string latency_text(Latency l);

// What the data callback fills: `len` samples (frames × channels) of `format`.
struct OutputData {
  void* data = nullptr;
  size_t len = 0;
  SampleFormat format = SampleFormat::F32;
};

struct StreamInstant {
  int64_t secs = 0;
  uint32_t nanos = 0;
};

struct OutputTimestamp {
  StreamInstant callback;  // when the buffer was asked for
  StreamInstant playback;  // callback plus the duration of the buffer
};

using DataCallback = std::move_only_function<void(OutputData&, const OutputTimestamp&)>;
// Called at most once, on the output thread; the stream has ended when it returns.
using ErrorCallback = std::move_only_function<void(const HostError&)>;

// A running stream; destroying it stops its output thread and destroys both callbacks there.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Starts playing; after the stream ended: "the device associated with the stream is no longer
  // available".
  virtual HostResult<void> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The name shown to people; two devices may share it.
  virtual HostResult<std::string> name() const = 0;
  // What tells this device apart from every other one of its host (PulseAudio: the sink's name).
  // A host without such a key uses the shown name.
  virtual HostResult<std::string> id() const { return name(); }
  virtual bool is_output() const = 0;
  // Empty for a capture device.
  virtual HostResult<std::vector<SupportedStreamConfigRange>> supported_output_configs() const = 0;
  // Created, not yet playing.
  virtual HostResult<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                      DataCallback data, ErrorCallback error) = 0;
};

using AudioDevicePtr = std::shared_ptr<AudioDevice>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::string_view name() const = 0;
  virtual HostResult<std::vector<AudioDevicePtr>> devices() = 0;
  virtual std::optional<AudioDevicePtr> default_output_device() = 0;
  // devices() filtered by is_output.
  HostResult<std::vector<AudioDevicePtr>> output_devices();
};

using AudioHostPtr = std::shared_ptr<AudioHost>;

// The host of this process, chosen on first use and kept.
AudioHostPtr default_host();

// The PulseAudio host on `server` (none: the default server, PULSE_SERVER included). Fails when
// no server answers.
HostResult<AudioHostPtr> pulse_host_new(std::optional<std::string> server = std::nullopt);

}  // namespace ostrel::audio_host
