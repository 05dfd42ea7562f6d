// Microphones and the system sound on PulseAudio.
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ostrel/capture/audio.hpp"
#include "ostrel/capture/audio_clock.hpp"
#include "ostrel/log/log.hpp"
#include "thread_name.hpp"

namespace ostrel::capture {

namespace {

constexpr std::string_view kMicTarget = "ostrel_capture::linux::capture::microphone::session";
constexpr std::string_view kLoopTarget = "ostrel_capture::linux::capture::system_sound::session";
constexpr std::string_view kSilenceTarget = "ostrel_capture::linux::capture::system_sound::silence_generator";

struct FormatInfo {
  std::string_view name;
  uint32_t bytes;
  uint32_t score;
};
constexpr FormatInfo kFormats[] = {{"I8", 1, 0},  {"I16", 2, 4}, {"I24", 3, 6}, {"I32", 4, 8},  {"I64", 8, 0},  {"U8", 1, 1},
                                   {"U16", 2, 2}, {"U24", 3, 6}, {"U32", 4, 7}, {"U64", 8, 0}, {"F32", 4, 10}, {"F64", 8, 0}};

// The sound server's encoding of a format; none for the formats it does not deliver.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I24: return PA_SAMPLE_S24LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

using detail::name_thread;

}  // namespace

std::string_view sample_format_name(SampleFormat f) { return kFormats[size_t(f)].name; }
uint32_t sample_format_bytes(SampleFormat f) { return kFormats[size_t(f)].bytes; }
uint32_t sample_format_score(SampleFormat f) { return kFormats[size_t(f)].score; }

std::string SupportedConfig::debug() const {
  return fmt::format("SupportedConfig {{ channels: {}, sample_rate: {}, sample_format: {} }}", channels, sample_rate,
                     sample_format_name(sample_format));
}

Result<SupportedConfig> select_best_supported_config(const std::vector<SupportedConfig>& configs) {
  if (configs.empty()) return fail("No supported configs found");
  auto sorted = configs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const SupportedConfig& a, const SupportedConfig& b) {
    const auto sa = sample_format_score(a.sample_format), sb = sample_format_score(b.sample_format);
    if (sa != sb) return sa > sb;
    if (a.sample_rate != b.sample_rate) return a.sample_rate > b.sample_rate;
    return a.channels > b.channels;
  });
  for (const auto& c : sorted) {
    if (c.sample_format == SampleFormat::F32 && (c.sample_rate == 48000 || c.sample_rate == 44100)) return c;
  }
  return sorted.front();
}

Result<void> convert_samples_to_f32(SampleFormat format, std::span<const uint8_t> src, std::span<float> dst) {
  const uint32_t size = sample_format_bytes(format);
  if (src.size() % size != 0) return fail("Data buffer length is not a multiple of sample size");
  if (dst.size() != src.size() / size) return fail("Input and output buffers have different number of samples");
  auto le = [&](size_t i) {
    uint64_t v = 0;
    for (uint32_t b = 0; b < size; ++b) v |= uint64_t(src[i * size + b]) << (8 * b);
    return v;
  };
  for (size_t i = 0; i < dst.size(); ++i) {
    const uint64_t v = le(i);
    float out = 0;
    switch (format) {
      case SampleFormat::I8: out = float(int8_t(v)) / 127.0f; break;
      case SampleFormat::I16: out = float(int16_t(v)) / 32767.0f; break;
      case SampleFormat::I24: {
        const int32_t x = int32_t(uint32_t(v) << 8) >> 8;
        out = float(double(x) * 0x1p-23);
        break;
      }
      case SampleFormat::I32: out = float(double(int32_t(v)) * 0x1p-31); break;
      case SampleFormat::I64: out = float(double(int64_t(v)) * 0x1p-63); break;
      case SampleFormat::U8: out = float((double(v) - 128.0) * 0x1p-7); break;
      case SampleFormat::U16: out = float((double(v) - 32768.0) * 0x1p-15); break;
      case SampleFormat::U24: out = float((double(v) - 8388608.0) * 0x1p-23); break;
      case SampleFormat::U32: out = float((double(v) - 2147483648.0) * 0x1p-31); break;
      case SampleFormat::U64: out = float((double(v) - 9223372036854775808.0) * 0x1p-63); break;
      case SampleFormat::F32: {
        uint32_t bits = uint32_t(v);
        std::memcpy(&out, &bits, 4);
        break;
      }
      case SampleFormat::F64: {
        double d;
        std::memcpy(&d, &v, 8);
        out = float(d);
        break;
      }
    }
    dst[i] = out;
  }
  return {};
}

std::vector<SupportedConfig> microphone_configurations(uint32_t channels, uint32_t native_rate) {
  std::vector<uint32_t> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
  if (native_rate && std::find(rates.begin(), rates.end(), native_rate) == rates.end()) rates.push_back(native_rate);
  const uint16_t ch = uint16_t(std::clamp<uint32_t>(channels, 1, 8));
  std::vector<SupportedConfig> out;
  for (SampleFormat f : {SampleFormat::U8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::F32}) {
    for (uint32_t r : rates) out.push_back({ch, r, f});
  }
  return out;
}

std::optional<SourceTransport> transport_from_properties(const char* bus, const char* api) {
  if (!bus && !api) return std::nullopt;
  const std::string_view b = bus ? bus : "", a = api ? api : "";
  if (b == "bluetooth" || a == "bluez5" || a == "bluez") return SourceTransport::Bluetooth;
  if (b == "usb") return SourceTransport::USB;
  return SourceTransport::BuiltIn;
}

namespace {

// A blocking round of requests to the sound server on a private main loop.
class PulseQuery {
 public:
  PulseQuery() : loop_(pa_mainloop_new()) {
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "ostrel-capture");
  }
  ~PulseQuery() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_mainloop_free(loop_);
  }
  Result<void> connect() {
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("Failed to connect to the sound server");
    }
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(s)) return fail("Failed to connect to the sound server: " + std::string(pa_strerror(pa_context_errno(ctx_))));
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return fail("Failed to connect to the sound server");
    }
  }
  Result<void> wait(pa_operation* op) {
    if (!op) return fail("Sound server request failed: " + std::string(pa_strerror(pa_context_errno(ctx_))));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        pa_operation_unref(op);
        return fail("Sound server connection lost");
      }
    }
    pa_operation_unref(op);
    return {};
  }
  pa_context* ctx() { return ctx_; }

 private:
  pa_mainloop* loop_;
  pa_context* ctx_ = nullptr;
};

struct ListState {
  std::string default_source;
  std::string default_sink;
  struct Entry {
    std::string name, description;
    uint32_t channels, rate;
    std::optional<SourceTransport> transport;
  };
  std::vector<Entry> entries;
};

}  // namespace

Result<std::vector<SharedSource>> list_microphones() {
  PulseQuery q;
  if (auto c = q.connect(); !c) return std::unexpected(c.error());
  ListState st;
  auto server_cb = [](pa_context*, const pa_server_info* i, void* u) {
    auto* s = static_cast<ListState*>(u);
    if (i && i->default_source_name) s->default_source = i->default_source_name;
    if (i && i->default_sink_name) s->default_sink = i->default_sink_name;
  };
  if (auto r = q.wait(pa_context_get_server_info(q.ctx(), server_cb, &st)); !r) return std::unexpected(r.error());
  auto source_cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
    if (eol || !i) return;
    // Monitors of outputs are not microphones; the system sound source stands for them.
    if (i->monitor_of_sink != PA_INVALID_INDEX) return;
    auto* s = static_cast<ListState*>(u);
    s->entries.push_back({i->name ? i->name : "", i->description ? i->description : "", i->sample_spec.channels,
                          i->sample_spec.rate,
                          transport_from_properties(pa_proplist_gets(i->proplist, "device.bus"),
                                                    pa_proplist_gets(i->proplist, "device.api"))});
  };
  if (auto r = q.wait(pa_context_get_source_info_list(q.ctx(), source_cb, &st)); !r) return std::unexpected(r.error());
  std::vector<SharedSource> out;
  for (auto& e : st.entries) {
    if (e.name.empty()) continue;
    out.push_back(std::make_shared<PulseMicrophoneSource>(e.name, e.description.empty() ? e.name : e.description,
                                                          e.name == st.default_source, e.transport,
                                                          microphone_configurations(e.channels, e.rate)));
  }
  return out;
}

// ---- control channel ---------------------------------------------------------------------------

bool ControlChannel::send(bool stop) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(stop);
  wake(lock);
  return true;
}
void ControlChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}
void ControlChannel::wake(std::unique_lock<std::mutex>&) {
  cv_.notify_all();
  // Under the lock: set_waker(nullptr) cannot return while a wake-up is running.
  if (waker_) waker_();
}
std::optional<bool> ControlChannel::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  bool v = queue_.front();
  queue_.pop_front();
  return v;
}
std::optional<bool> ControlChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  bool v = queue_.front();
  queue_.pop_front();
  return v;
}
std::optional<bool> ControlChannel::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  bool v = queue_.front();
  queue_.pop_front();
  return v;
}
bool ControlChannel::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}
void ControlChannel::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  waker_ = nullptr;  // the receiver is going; its loop may be gone
  wake(lock);
}

// ---- capture sessions --------------------------------------------------------------------------

namespace {

struct PulseStream {
  pa_simple* s = nullptr;
  ~PulseStream() {
    if (s) pa_simple_free(s);
  }
};

// A record stream on a private main loop. Reads wait for data, for the stream's end or for a
// wake-up from another thread, so a stop never waits on a source that delivers nothing.
class RecordStream {
 public:
  RecordStream() : loop_(pa_mainloop_new()) {}
  ~RecordStream() {
    if (update_) pa_operation_unref(update_);
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_mainloop_free(loop_);
  }
  pa_mainloop* loop() { return loop_; }

  // With `fixed_device`, a stream that the server moves elsewhere (its source was removed and the
  // server rescued the stream onto another one) counts as ended.
  Result<void> open(const std::string& device, const pa_sample_spec& spec, uint32_t fragment, const char* name,
                    bool fixed_device) {
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Ostrel");
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("Failed to connect to the sound server");
    }
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        return fail(std::string("Failed to connect to the sound server: ") + pa_strerror(pa_context_errno(ctx_)));
      }
    }
    stream_ = pa_stream_new(ctx_, name, &spec, nullptr);
    if (!stream_) return fail(std::string("Failed to create the stream: ") + pa_strerror(pa_context_errno(ctx_)));
    if (fixed_device) {
      pa_stream_set_moved_callback(stream_, [](pa_stream*, void* self) { static_cast<RecordStream*>(self)->moved_ = true; }, this);
    }
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = fragment;
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                         PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return fail(std::string("Failed to open the stream: ") + pa_strerror(pa_context_errno(ctx_)));
    }
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        return fail(std::string("Failed to open the stream: ") + pa_strerror(pa_context_errno(ctx_)));
      }
    }
    return {};
  }

  Result<void> uncork() {
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    uncorked_real_ = int64_t(real.tv_sec) * 1'000'000'000 + real.tv_nsec;
    pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    return {};
  }

  // Fills `out` completely. False when woken (see pa_mainloop_wakeup) before that; an error when
  // the stream ended (its device went away) or the server connection broke.
  Result<bool> read(std::span<uint8_t> out, const std::function<bool()>& stop) {
    size_t filled = 0;
    while (filled < out.size()) {
      if (!pending_.empty()) {
        const size_t n = std::min(pending_.size(), out.size() - filled);
        std::memcpy(out.data() + filled, pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(n));
        filled += n;
        consumed_ += n;
        continue;
      }
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_get_state(stream_) != PA_STREAM_READY || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
        return fail("the stream ended");
      }
      if (moved_) return fail("the source went away");
      if (pa_stream_readable_size(stream_) > 0 && pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) {
        if (data) {
          pending_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        } else {
          pending_.assign(bytes, 0);  // a hole: silence
        }
        pa_stream_drop(stream_);
        continue;
      }
      if (stop()) return false;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return fail("the sound server connection broke");
    }
    return true;
  }

  // When (monotonic nanoseconds) the stream's byte `index` (counted from its start, as reads
  // count) was captured, from the server's latest timing report itself: when the report was
  // current the server's write position lay `source_usec` behind the device, and each byte
  // between it and `index` one byte's duration further. Only reports made after the stream was
  // uncorked and the server wrote its first byte count (an earlier one places the start where
  // capture had not begun). The stream's interpolated latency (pa_stream_get_latency)
  // passes the reports through a smoother and, in a stream just started, was seen 65 to 200 ms
  // off for seconds. Nothing before such a report.
  std::optional<int64_t> capture_time_ns(uint64_t index, uint64_t bytes_per_second) {
    // One report asked for at a time, the next as soon as it has come: each chunk's reading then
    // comes from a report at most a chunk or two old (the automatic ones come every 1.5 s, and
    // the readings between two of them would all repeat one report's error).
    if (!update_ || pa_operation_get_state(update_) != PA_OPERATION_RUNNING) {
      if (update_) pa_operation_unref(update_);
      update_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
    }
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info || info->write_index < 0 || bytes_per_second == 0) return std::nullopt;
    const int64_t report_real = int64_t(info->timestamp.tv_sec) * 1'000'000'000 + int64_t(info->timestamp.tv_usec) * 1000;
    // A report from before the uncork, or from before the server wrote the stream's first byte
    // (its capture had not begun), does not place it.
    if (report_real <= uncorked_real_ || info->write_index == 0) return std::nullopt;
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    // The report's time is the wall clock's; moved onto the monotonic one.
    const int64_t report = report_real + (int64_t(mono.tv_sec) - int64_t(real.tv_sec)) * 1'000'000'000 +
                           (int64_t(mono.tv_nsec) - int64_t(real.tv_nsec));
    const int64_t written_at = report - int64_t(info->source_usec) * 1000;
    const int64_t ahead = info->write_index - int64_t(index);
    return written_at - int64_t(__int128(ahead) * 1'000'000'000 / int64_t(bytes_per_second));
  }
  // Bytes handed out by read so far.
  uint64_t consumed() const { return consumed_; }

 private:
  pa_mainloop* loop_;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;
  uint64_t consumed_ = 0;  // bytes handed out by read, from the stream's start
  int64_t uncorked_real_ = 0;  // wall-clock nanoseconds
  pa_operation* update_ = nullptr;  // the timing report last asked for
  bool moved_ = false;
};

struct SetupSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<void>> result;
  void set(Result<void> r) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
  Result<void> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
};

Result<void> run_capture(AudioCaptureSession::Kind kind, const SharedSource& source, const SupportedConfig& config,
                         SharedPool& pool, PacketSender& audio, ControlChannel& control, SetupSignal& setup) {
  const bool mic = kind == AudioCaptureSession::Kind::Microphone;
  const auto target = mic ? kMicTarget : kLoopTarget;
  const auto encoding = pulse_format(config.sample_format);
  if (!encoding) return fail("Stream configuration not supported");
  pa_sample_spec spec{};
  spec.format = *encoding;
  spec.rate = config.sample_rate;
  spec.channels = uint8_t(config.channels);
  if (!pa_sample_spec_valid(&spec)) return fail("Stream configuration not supported");
  const uint32_t frame_bytes = uint32_t(pa_frame_size(&spec));
  const uint32_t chunk_frames = std::max<uint32_t>(config.sample_rate / 100, 1);  // 10 ms
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.fragsize = chunk_frames * frame_bytes;
  const std::string device = mic ? source->id() : std::string("@DEFAULT_MONITOR@");
  RecordStream stream;
  if (auto r = stream.open(device, spec, attr.fragsize, mic ? "microphone" : "system sound", mic); !r) {
    return fail(fmt::format("Failed to open the {}: {}", mic ? "microphone" : "system sound", r.error().message));
  }
  control.set_waker([loop = stream.loop()] { pa_mainloop_wakeup(loop); });
  struct ClearWaker {
    ControlChannel& c;
    ~ClearWaker() { c.set_waker(nullptr); }
  } clear_waker{control};
  setup.set({});

  auto signal = control.recv();
  if (!signal) return fail("receiving on a closed channel");
  if (*signal) return {};
  stream.uncork();

  std::vector<uint8_t> chunk(size_t(chunk_frames) * frame_bytes);
  AudioCaptureClock clock(config.sample_rate);
  const size_t values = size_t(chunk_frames) * config.channels;
  bool stop_requested = false;
  auto stop = [&] {
    if (auto s = control.try_recv(); s && *s) stop_requested = true;
    return stop_requested || control.closed();
  };
  // One chunk of `frames` frames read into `bytes`, sent as a sample whose first frame was
  // captured at `first_frame` (monotonic nanoseconds).
  auto send_chunk = [&](std::span<const uint8_t> bytes, int64_t first_frame) -> Result<void> {
    auto time = time::time_from_nanos_i128(first_frame);
    if (!time) return fail(time.error().message);
    auto buffer = shared_pool::shared_pool_allocate(pool, values * 4);
    if (!buffer) return std::unexpected(Error(buffer.error().message).context("Failed to allocate shared buffer"));
    std::span<float> out(reinterpret_cast<float*>(buffer->data_mut().data()), values);
    if (config.sample_format == SampleFormat::F32) {
      std::memcpy(out.data(), bytes.data(), values * 4);
    } else if (auto c = convert_samples_to_f32(config.sample_format, bytes, out); !c) {
      return std::unexpected(c.error());
    }
    std::shared_ptr<const sample::AudioSample> sample;
    if (mic) {
      sample = std::make_shared<const MicrophoneAudioSample>(source->id(), std::move(*buffer), *time, chunk_frames,
                                                             config.channels, config.sample_rate);
    } else {
      sample = std::make_shared<const SystemSoundAudioSample>(source->id(), std::move(*buffer), *time, chunk_frames,
                                                              config.channels, config.sample_rate);
    }
    if (auto sent = audio.send(CapturePacket{source, CaptureSample{std::move(sample)}}); !sent) {
      log::error(target, "Error sending sample packet: {}", sent.error().text());
    }
    return {};
  };
  // The chunks of the stream's first half second wait (as bytes, with the index of their first
  // frame) until the clock has set its anchor from them: the server's first latency report can be
  // far off, and the stream's start is placed where its first frame was captured.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> held;
  size_t timed = 0;  // of the held chunks, those the clock has been given
  bool started = false;
  auto release_held = [&]() -> Result<void> {
    const int64_t step = clock.anchor_correction_ns();
    if (step > AudioCaptureClock::kAnchorNs || step < -AudioCaptureClock::kAnchorNs) {
      log::info(target, "{} stream {} starts {} ms from the sound server's first report (its first half second's median)",
                mic ? "Microphone" : "Loopback", source->name(), step / 1000000);
    }
    for (const auto& [frame, bytes] : held) {
      if (auto sent = send_chunk(bytes, clock.time_at(frame)); !sent) return sent;
    }
    held.clear();
    started = true;
    return {};
  };
  for (;;) {
    auto read = stream.read(chunk, stop);
    if (!read) {
      // The device went away (unplugged, its module unloaded) or the server stopped.
      return fail(fmt::format("Error reading {} data: {}", mic ? "microphone" : "system sound", read.error().message));
    }
    if (!*read) {
      if (auto sent = release_held(); !sent) return sent;
      log::info(target, "{} capture session stop requested, exiting loop.", mic ? "Microphone" : "Loopback");
      return {};
    }
    auto now = time::time_now();
    if (!now) return fail(now.error().message);
    // Chunks are timed by the frames counted since the first one; the server's timing reports
    // only anchor and correct that count (see AudioCaptureClock). The clock is given, for each
    // chunk, how long before now its last frame was captured by the latest report.
    const uint64_t byte_rate = uint64_t(config.sample_rate) * frame_bytes;
    const int64_t chunk_ns = int64_t(uint64_t(chunk_frames) * 1'000'000'000 / config.sample_rate);
    auto time_chunk = [&](uint64_t frame) -> std::optional<int64_t> {
      const auto captured = stream.capture_time_ns(frame * frame_bytes, byte_rate);
      if (!captured) return std::nullopt;
      const uint32_t gaps = clock.gaps();
      const int64_t t = clock.chunk_time(chunk_frames, now->value, now->value - (*captured + chunk_ns));
      if (clock.gaps() != gaps) {
        log::warn(target, "{} stream {} lost frames: its times follow the sound server's clock again ({} ms from the frame count)",
                  mic ? "Microphone" : "Loopback", source->name(), clock.correction_ns() / 1000000);
      }
      return t;
    };
    const uint64_t first_index = stream.consumed() / frame_bytes - chunk_frames;
    if (!started) {
      // Held until a report of the running stream has come and the clock's first half second
      // has set its anchor; the chunks held before the report are given to the clock with it.
      held.emplace_back(first_index, chunk);
      while (timed < held.size()) {
        if (!time_chunk(held[timed].first)) break;
        ++timed;
      }
      if (!clock.settled()) continue;
      timed = 0;
      if (auto sent = release_held(); !sent) return sent;
      continue;
    }
    const auto first_frame = time_chunk(first_index);
    if (auto sent = send_chunk(chunk, first_frame.value_or(clock.time_at(first_index))); !sent) return sent;
  }
}

}  // namespace

Result<std::unique_ptr<AudioCaptureSession>> AudioCaptureSession::create(Kind kind, const SharedSource& source,
                                                                         bool native_dsp, SharedPool pool,
                                                                         PacketSender audio, ErrorSender errors) {
  SupportedConfig config{2, 48000, SampleFormat::F32};
  if (kind == Kind::Microphone) {
    auto* mic = dynamic_cast<const PulseMicrophoneSource*>(source.get());
    if (!mic) return fail("Failed to downcast source to NativeMicrophoneSource");
    auto chosen = select_best_supported_config(mic->configs());
    if (!chosen) return std::unexpected(chosen.error().context("Failed to get the best supported configuration for the microphone source"));
    config = *chosen;
    log::info(kMicTarget, "Using config {} for microphone source {}", config.debug(), source->name());
    // The sound server has no per-stream switch for the device's own processing; the flag is kept for the log.
    log::info(kMicTarget, "Attempting to set client properties with native DSP {}", native_dsp ? "enabled" : "disabled");
  } else if (!dynamic_cast<const NativeSystemSoundSource*>(source.get())) {
    return fail("Failed to downcast source to NativeSystemSoundSource");
  }
  std::unique_ptr<AudioCaptureSession> session(new AudioCaptureSession());
  session->control_ = std::make_shared<ControlChannel>();
  auto setup = std::make_shared<SetupSignal>();
  session->thread_ = std::thread([kind, source, config, pool = std::move(pool), audio = std::move(audio),
                                  errors = std::move(errors), control = session->control_, setup]() mutable {
    const bool mic = kind == Kind::Microphone;
    name_thread((mic ? "microphone-session-" : "loopback-session-") + source->name());
    auto r = run_capture(kind, source, config, pool, audio, *control, *setup);
    if (!r) {
      report_thread_error(mic ? kMicTarget : kLoopTarget,
                          (mic ? "Error running microphone capture: " : "Error running loopback capture: ") + r.error().with_causes(),
                          &errors, source, r.error(), "Error sending error packet: ");
      setup->set(std::unexpected(r.error()));
    }
    control->close();  // a later start fails: the session has ended
  });
  if (auto ready = setup->wait(); !ready) {
    return std::unexpected(ready.error());
  }
  return session;
}

AudioCaptureSession::~AudioCaptureSession() {
  control_->send(true);
  if (thread_.joinable()) thread_.join();
}

Result<void> AudioCaptureSession::start() {
  if (!control_->send(false)) return fail("sending on a closed channel");
  return {};
}

void AudioCaptureSession::stop() {
  if (!control_->send(true)) log::error(kMicTarget, "Error sending stop request to microphone session: SendError {{ .. }}");
}

Result<std::unique_ptr<SilenceGenerator>> SilenceGenerator::create() {
  std::unique_ptr<SilenceGenerator> g(new SilenceGenerator());
  g->control_ = std::make_shared<ControlChannel>();
  g->thread_ = std::thread([control = g->control_] {
    name_thread("silence-generator");
    auto signal = control->recv();
    if (!signal || *signal) return;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int err = 0;
    PulseStream stream;
    stream.s = pa_simple_new(nullptr, "Ostrel", PA_STREAM_PLAYBACK, nullptr, "silence", &spec, nullptr, nullptr, &err);
    if (!stream.s) {
      log::error(kSilenceTarget, "SilenceGenerator thread failed: Failed to open the output: {}", pa_strerror(err));
      return;
    }
    std::vector<float> zeros(480 * 2, 0.0f);
    while (!control->try_recv().value_or(false)) {
      // Each write waits until the server has room, which paces the loop at the output's rate.
      if (pa_simple_write(stream.s, zeros.data(), zeros.size() * 4, &err) < 0) {
        log::error(kSilenceTarget, "SilenceGenerator thread failed: {}", pa_strerror(err));
        return;
      }
    }
  });
  return g;
}

SilenceGenerator::~SilenceGenerator() {
  control_->send(true);
  if (thread_.joinable()) thread_.join();
}

void SilenceGenerator::start() { control_->send(false); }

Result<SystemSoundCapture> create_system_sound_capture(const CaptureOptions& options, SharedPool pool, PacketSender audio,
                                                       ErrorSender errors) {
  SystemSoundCapture out;
  for (const auto& s : options.system_sounds) {
    auto session = AudioCaptureSession::create(AudioCaptureSession::Kind::Loopback, s.source, false, pool, audio, errors);
    if (!session) return std::unexpected(session.error());
    out.sessions.push_back(std::move(*session));
  }
  if (!out.sessions.empty()) {
    auto g = SilenceGenerator::create();
    if (!g) return std::unexpected(g.error());
    out.silence = std::move(*g);
  }
  return out;
}

}  // namespace ostrel::capture
