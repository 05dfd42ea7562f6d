/*
 * Plays float samples pulled from a source on an output device, and carries on over the default
 * device when the one in use is lost. audio_sink_new opens a stream first and only then starts the
 * recovery thread. The data callback pulls through a Resampler and converts to the device's
 * format, while the error callback records the loss under the State mutex and wakes the recovery
 * thread. That thread drops the dead stream, tells the owner and reopens until it succeeds or is
 * stopped. The destructor stops and joins the thread before it releases the stream, so no
 * reopening can overlap the teardown.
 */
#include "ostrel/audio_sink/sink.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "ostrel/audio_sink/resampler.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_sink {

namespace {

constexpr std::string_view kSinkTarget = "ostrel_audio_sink::sink";

using audio_host::HostError;
using audio_host::StreamConfig;
using sample::MediaResult;

sample::MediaError host_error(const HostError& e) { return {e.message, {}, 0}; }

// Truncating, saturating float to integer conversion; NaN gives 0.
template <class I>
I saturate(float v) {
  if (std::isnan(v)) return 0;
  constexpr auto lo = float(std::numeric_limits<I>::min());
  // The 32-bit and 64-bit maxima have no exact float: 2147483647 rounds up to 2147483648.
  // Comparing with >= therefore catches that value too, and the cast below never gets a number
  // outside the integer's range, which would be undefined behaviour.
  constexpr auto hi = float(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return I(v);
}

// Writes the i-th value by byte copy, so the device buffer needs no particular alignment for T.
template <class T>
void store(void* out, size_t i, T v) {
  std::memcpy(static_cast<uint8_t*>(out) + i * sizeof(T), &v, sizeof(T));
}

// NaN has to be caught first, because clamp passes it through and casting it to an integer is
// undefined. Scaling by 128 and clamping maps -1.0 to -128 and 1.0 to 127; the cast truncates
// toward zero.
int8_t to_i8(float x) { return std::isnan(x) ? 0 : int8_t(std::clamp(x * 128.0f, -128.0f, 127.0f)); }
int16_t to_i16(float x) { return std::isnan(x) ? 0 : int16_t(std::clamp(x * 32768.0f, -32768.0f, 32767.0f)); }
int32_t to_i32(float x) { return saturate<int32_t>(x * 2147483648.0f); }
int64_t to_i64(float x) { return saturate<int64_t>(x * 9223372036854775808.0f); }

}  // namespace

// count is a number of single values, not frames or bytes. Unsigned formats rest at their
// midpoint, so zero bytes there would be full negative deflection; for the signed and float
// formats zero bytes are silence.
void write_silence(void* out, size_t count, SampleFormat format) {
  for (size_t i = 0; i < count; ++i) {
    switch (format) {
      case SampleFormat::U8: store<uint8_t>(out, i, 128); break;
      case SampleFormat::U16: store<uint16_t>(out, i, 32768); break;
      case SampleFormat::U32: store<uint32_t>(out, i, 2147483648u); break;
      case SampleFormat::U64: store<uint64_t>(out, i, 9223372036854775808ull); break;
      default: std::memset(static_cast<uint8_t*>(out) + i * audio_host::sample_format_size(format), 0,
                           audio_host::sample_format_size(format));
    }
  }
}

// Writes in.size() values from the start of out, which must have room for them; whatever follows
// keeps its content.
void convert_samples(std::span<const float> in, void* out, SampleFormat format) {
  for (size_t i = 0; i < in.size(); ++i) {
    const float x = in[i];
    switch (format) {
      case SampleFormat::F32: store<float>(out, i, x); break;
      case SampleFormat::F64: store<double>(out, i, double(x)); break;
      case SampleFormat::I8: store<int8_t>(out, i, to_i8(x)); break;
      // The unsigned formats are the signed result moved up by half the range: -1.0 gives -128 +
      // 128 = 0, 0.0 gives 128 and 1.0 gives 255.
      case SampleFormat::U8: store<uint8_t>(out, i, uint8_t(int(to_i8(x)) + 128)); break;
      case SampleFormat::I16: store<int16_t>(out, i, to_i16(x)); break;
      case SampleFormat::U16: store<uint16_t>(out, i, uint16_t(int(to_i16(x)) + 32768)); break;
      case SampleFormat::I24:
      case SampleFormat::I32: store<int32_t>(out, i, to_i32(x)); break;
      // Flipping the top bit adds half the range without signed overflow: -1.0 becomes 0x80000000
      // and then 0, and silence becomes 0x80000000.
      case SampleFormat::U32: store<uint32_t>(out, i, uint32_t(to_i32(x)) ^ 0x80000000u); break;
      case SampleFormat::I64: store<int64_t>(out, i, to_i64(x)); break;
      case SampleFormat::U64: store<uint64_t>(out, i, uint64_t(to_i64(x)) ^ 0x8000000000000000ull); break;
    }
  }
}

// Finds the best configuration for one sample format. An empty optional means that the device has
// no range in this format, which lets the caller try the next one; an error means that the host
// query itself failed.
MediaResult<std::optional<StreamConfig>> choose_stream_config(const audio_host::AudioDevice& device,
                                                              SampleFormat format) {
  struct Pass {
    std::optional<uint16_t> channels;
    std::optional<uint32_t> rate;  // none: the range's maximum
  };
  // Passes run from most to least wanted, and within a pass the device's own order decides. A
  // stereo range of 8000 to 22050 Hz fails the first four passes and is taken by the fifth at
  // 22050. The last pass accepts whatever range has the right format.
  static constexpr Pass kPasses[] = {{2, 44100}, {2, 48000}, {1, 44100}, {1, 48000},           {2, std::nullopt},
                                     {1, std::nullopt}, {std::nullopt, 44100}, {std::nullopt, 48000}, {std::nullopt, std::nullopt}};
  for (const auto& pass : kPasses) {
    auto ranges = device.supported_output_configs();
    if (!ranges) return std::unexpected(host_error(ranges.error()));
    for (const auto& r : *ranges) {
      if (r.sample_format != format) continue;
      if (pass.channels && r.channels != *pass.channels) continue;
      if (!pass.rate) return r.with_max_sample_rate().config();
      if (r.min_sample_rate <= *pass.rate && *pass.rate <= r.max_sample_rate) {
        auto c = r.with_sample_rate(*pass.rate);
        if (!c) return std::unexpected(host_error(c.error()));
        return c->config();
      }
    }
  }
  return std::nullopt;
}

// Shared by the sink's owner, the host's callbacks and the recovery thread. The mutex guards the
// fields that change after start-up; cfg and host are set before the recovery thread exists and
// are read without it.
struct AudioSink::State {
  AudioSinkConfig cfg;
  audio_host::AudioHostPtr host;
  mutable std::mutex mutex;
  std::condition_variable changed;
  audio_host::AudioDevicePtr device;
  std::string device_name;
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  std::unique_ptr<audio_host::OutputStream> stream;
  // Number of the latest open attempt; an error callback carrying an older number is ignored.
  uint64_t stream_id = 0;
  std::optional<HostError> lost;
  uint64_t losses = 0, reopens = 0;
  bool stop = false;
  std::thread recovery;

  MediaResult<audio_host::AudioDevicePtr> choose_device(bool use_override);
  MediaResult<void> open(bool use_override);
  void recover();
};

MediaResult<audio_host::AudioDevicePtr> AudioSink::State::choose_device(bool use_override) {
  if (use_override && cfg.override_device_name) {
    auto devices = host->output_devices();
    if (!devices) return std::unexpected(host_error(devices.error()));
    // The override names a device by its id, or by its shown name as stored before ids told
    // devices of one name apart; an id match wins.
    audio_host::AudioDevicePtr chosen;
    for (auto& d : *devices) {
      if (auto id = d->id(); id && *id == *cfg.override_device_name) {
        chosen = d;
        break;
      }
      // The first name match is kept, but the search goes on because a later device may still
      // match by id.
      if (auto name = d->name(); !chosen && name && *name == *cfg.override_device_name) chosen = d;
    }
    if (chosen) {
      if (log::enabled(log::Level::Info)) {
        auto again = chosen->name();
        log::info(kSinkTarget, "Using override audio output device: {}", again ? *again : std::string("Unknown"));
      }
      return chosen;
    }
    log::warn(kSinkTarget, "Override audio output device not found: {}, falling back to default",
              *cfg.override_device_name);
  }
  auto def = host->default_output_device();
  if (!def) return sample::media_fail(std::string(kNoDefaultDevice));
  return *def;
}

// Picks a device and configuration, then builds and starts the stream; the device, stream and
// format fields change only once it is playing. It takes the mutex itself, so the caller must not
// hold it. It runs first from audio_sink_new and afterwards only on the recovery thread, so two
// calls never overlap.
MediaResult<void> AudioSink::State::open(bool use_override) {
  auto dev = choose_device(use_override);
  if (!dev) return std::unexpected(dev.error());
  std::optional<StreamConfig> chosen;
  SampleFormat fmt = SampleFormat::F32;
  // Format outranks layout: a six-channel F32 range is preferred to a stereo I16 one.
  for (auto f : kFormatPreference) {
    auto c = choose_stream_config(**dev, f);
    if (!c) return std::unexpected(c.error());
    if (*c) {
      chosen = *c;
      fmt = f;
      break;
    }
  }
  if (!chosen) {
    log::warn(kSinkTarget, "No suitable audio output configuration found. Dumping supported configs:");
    auto ranges = (*dev)->supported_output_configs();
    if (!ranges) return std::unexpected(host_error(ranges.error()));
    for (const auto& r : *ranges) log::warn(kSinkTarget, "Supported config: {}", audio_host::config_range_text(r));
    return sample::media_fail(std::string(kNoSuitableConfig));
  }
  log::info(kSinkTarget, "Using audio output configuration: {} with format: {}",
            audio_host::stream_config_text(*chosen), audio_host::sample_format_name(fmt));

  struct CallbackState {
    std::vector<float> scratch = std::vector<float>(1024, 0.0f);
    Resampler resampler;
    SampleFormat format;
  };
  // Each stream gets its own resampler, made for that stream's rate and channels, while the source
  // is shared by successive streams. The callback's shared pointer keeps this state alive as long
  // as the callback itself.
  auto cb = std::make_shared<CallbackState>(
      CallbackState{std::vector<float>(1024, 0.0f), Resampler(chosen->sample_rate, chosen->channels, cfg.source), fmt});
  auto data = [cb](audio_host::OutputData& out, const audio_host::OutputTimestamp&) {
    if (out.format != cb->format) {
      log::error(kSinkTarget, "host supplied incorrect sample type");
      return;
    }
    // The whole buffer is silenced first, so that a failed, empty or short read leaves silence
    // after the converted values.
    write_silence(out.data, out.len, out.format);
    if (cb->scratch.size() < out.len) cb->scratch = std::vector<float>(out.len, 0.0f);
    auto n = cb->resampler.read(std::span<float>(cb->scratch.data(), out.len));
    if (!n) {
      log::error(kSinkTarget, "error while reading samples for audio playback: {}", n.error().chain());
      return;
    }
    if (*n == 0) return;
    convert_samples(std::span<const float>(cb->scratch.data(), *n), out.data, out.format);
  };
  uint64_t id;
  {
    std::lock_guard lock(mutex);
    // The number is taken before the stream is built because the error callback needs it from its
    // first call.
    id = ++stream_id;
  }
  auto on_error = [this, id](const HostError& e) {
    std::lock_guard lock(mutex);
    if (id != stream_id) return;
    lost = e;
    changed.notify_all();
  };
  auto built = (*dev)->build_output_stream(*chosen, fmt, std::move(data), std::move(on_error));
  if (!built) return std::unexpected(host_error(built.error()));
  auto played = (*built)->play();
  if (!played) return std::unexpected(host_error(played.error()));
  auto name = (*dev)->name();
  std::lock_guard lock(mutex);
  device = *dev;
  device_name = name ? *name : std::string();
  config = *chosen;
  format = fmt;
  // The pointer is empty here, since recover() has already moved the old stream out, so no stream
  // is destroyed under the lock.
  stream = std::move(*built);
  return {};
}

void AudioSink::State::recover() {
  std::unique_lock lock(mutex);
  for (;;) {
    // The predicate also catches a loss reported before this thread began to wait, or while the
    // previous reopening was still finishing.
    changed.wait(lock, [&] { return stop || lost.has_value(); });
    if (stop) return;
    const HostError err = *lost;
    lost.reset();
    ++losses;
    // Taken out under the lock but destroyed after unlocking: the error callback needs the same
    // mutex, so a teardown that waited for it would otherwise deadlock.
    auto old = std::move(stream);
    lock.unlock();
    log::error(kSinkTarget, "Error building output sound stream: {}", err.message);
    old.reset();
    // Runs on the recovery thread without the lock, so the handler may call the sink's getters.
    // Reopening waits until it returns. It must not destroy the sink, whose destructor joins this
    // very thread.
    if (cfg.on_device_lost) cfg.on_device_lost(err);
    // Reopen on the default device; when there is none yet, try again every second.
    for (;;) {
      auto reopened = open(false);
      lock.lock();
      // On success the loop is left with the lock held, as the outer wait requires.
      if (reopened) {
        ++reopens;
        log::info(kSinkTarget, "Audio output reopened on the default device: {}", device_name);
        changed.notify_all();
        break;
      }
      log::error(kSinkTarget, "Could not reopen the audio output: {}", reopened.error().chain());
      // Waiting on the condition instead of sleeping lets the destructor end the pause at once;
      // the result is true only when stop is set.
      if (changed.wait_for(lock, std::chrono::seconds(1), [&] { return stop; })) return;
      lock.unlock();
    }
  }
}

MediaResult<std::unique_ptr<AudioSink>> audio_sink_new(AudioSinkConfig config) {
  auto state = std::make_shared<AudioSink::State>();
  state->host = config.host ? config.host : audio_host::default_host();
  state->cfg = std::move(config);
  auto opened = state->open(true);
  if (!opened) return std::unexpected(opened.error());
  // Started only after a successful open, so the error return above never destroys a joinable
  // thread, which would terminate the program. The raw pointer stays valid because the destructor
  // joins the thread before the state is released.
  state->recovery = std::thread([s = state.get()] { s->recover(); });
  return std::unique_ptr<AudioSink>(new AudioSink(std::move(state)));
}

AudioSink::~AudioSink() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that the recovery thread cannot miss the wake-up between testing stop
    // and going to sleep.
    state_->stop = true;
    state_->changed.notify_all();
  }
  state_->recovery.join();
  std::unique_ptr<audio_host::OutputStream> stream;
  {
    std::lock_guard lock(state_->mutex);
    // After the join nothing else replaces the stream; it is moved out so that its destruction
    // happens without the lock.
    stream = std::move(state_->stream);
  }
  stream.reset();
}

// Returns a copy under the lock, because a reopening may change the configuration. Separate getter
// calls may fall on either side of one.
StreamConfig AudioSink::config() const {
  std::lock_guard lock(state_->mutex);
  return state_->config;
}
SampleFormat AudioSink::format() const {
  std::lock_guard lock(state_->mutex);
  return state_->format;
}
std::string AudioSink::device_name() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_name;
}
uint64_t AudioSink::device_losses() const {
  std::lock_guard lock(state_->mutex);
  return state_->losses;
}
uint64_t AudioSink::reopened() const {
  std::lock_guard lock(state_->mutex);
  return state_->reopens;
}

}  // namespace ostrel::audio_sink
