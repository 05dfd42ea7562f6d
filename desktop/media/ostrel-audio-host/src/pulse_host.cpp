// The PulseAudio back end. Every connection runs its own threaded main loop: short-lived ones
// answer device questions; each output stream keeps one whose thread is the stream's output
// thread (the server's write requests call the data callback there).
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ostrel/audio_host/host.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_host {

namespace {

constexpr std::string_view kPulseHostTarget = "ostrel_audio_host::pulse";
// Offered for every sink whatever rate it runs at, because the PulseAudio server resamples.
constexpr uint32_t kCommonRates[] = {5512, 8000, 11025, 16000, 22050, 32000, 44100,
                                     48000, 64000, 88200, 96000, 176400, 192000, 384000};
// Each entry needs a mapping in pa_format(), or a configuration offered by a device would be
// refused when building the stream.
constexpr SampleFormat kProbedFormats[] = {SampleFormat::U8, SampleFormat::I16, SampleFormat::I32, SampleFormat::F32};
// Stands in when the server reports a configured latency of zero.
constexpr auto kDefaultLatency = std::chrono::milliseconds(10);

// An empty result marks a format this back end does not take. build_output_stream() tests for it,
// and connect() relies on that when it dereferences the value.
std::optional<pa_sample_format_t> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

// A context on its own threaded main loop, connected and ready.
class Connection {
 public:
  // Failing at any step just returns: the destructor releases whatever exists by then, with
  // `started_` telling it whether a loop thread must be stopped. A missing server name selects the
  // default server.
  static HostResult<std::unique_ptr<Connection>> open(const std::optional<std::string>& server, const char* name) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(backend_error("could not create the PulseAudio main loop"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name);
    if (!c->context_) return std::unexpected(backend_error("could not create the PulseAudio context"));
    // Runs on the loop thread and wakes the wait below. The pointer stays valid when the
    // unique_ptr is moved, as the object itself does not move.
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0); },
        c.get());
    // Made before the loop starts, so no lock is needed yet. NOAUTOSPAWN makes an absent server an
    // error instead of launching one, which lets default_host() fall back.
    if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(backend_error(pa_strerror(pa_context_errno(c->context_))));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(backend_error("could not start the main loop"));
    c->started_ = true;
    // The state is read under the lock, and the wait releases it while sleeping. Intermediate
    // states signal too, hence the loop.
    pa_threaded_mainloop_lock(c->loop_);
    for (;;) {
      const auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        // The error text is fetched while still locked. The unlock has to precede the return,
        // because the destructor stops the loop thread, which cannot finish while another thread
        // holds the lock.
        auto err = backend_error(pa_strerror(pa_context_errno(c->context_)));
        pa_threaded_mainloop_unlock(c->loop_);
        return std::unexpected(err);
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    return c;
  }
  // Disconnecting needs the lock, stopping needs it free. The stop joins the loop thread, so no
  // callback runs after it; this must therefore not be called from a callback. The context is
  // released before the loop it was built on.
  ~Connection() {
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_disconnect(context_);
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Runs `op` under the loop lock and waits for `done` to be set by the callbacks.
  template <class Start>
  bool run(Start start, const bool& done) {
    // The lock is held from starting the operation until the wait, so its callback cannot slip in
    // between and have its signal missed.
    pa_threaded_mainloop_lock(loop_);
    pa_operation* o = start();
    // Nothing was started; the caller reads the reason from the context.
    if (!o) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    while (!done && pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    // The wait also ends when the operation is cancelled, for instance by a lost connection, so a
    // true result does not promise that `done` was set.
    pa_operation_unref(o);
    pa_threaded_mainloop_unlock(loop_);
    return true;
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct SinkInfo {
  std::string name;
  std::string description;
  uint8_t channels = 2;
  uint32_t rate = 48000;
  Latency latency{0};
};

// Lives on the stack of list_sinks() and is filled by on_sink() on the loop thread, which holds
// the loop lock during callbacks.
struct SinkQuery {
  pa_threaded_mainloop* loop;
  std::vector<SinkInfo> sinks;
  bool done = false;
};

// Called once per sink and a last time with a nonzero `eol`. A negative value there means failure,
// for example an unknown sink name, and is treated like the end of the list, so such a query
// yields an empty list rather than an error.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* q = static_cast<SinkQuery*>(user);
  if (eol != 0 || !info) {
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
    return;
  }
  SinkInfo s;
  s.name = info->name ? info->name : "";
  s.description = info->description ? info->description : "";
  s.channels = info->sample_spec.channels;
  s.rate = info->sample_spec.rate;
  // The server counts in microseconds: 25000 becomes 25 ms.
  s.latency = info->configured_latency > 0 ? std::chrono::microseconds(info->configured_latency)
                                           : std::chrono::duration_cast<Latency>(kDefaultLatency);
  q->sinks.push_back(std::move(s));
}

// Opens a connection for this one question and closes it on return. With `only` set the list holds
// at most that sink.
HostResult<std::vector<SinkInfo>> list_sinks(const std::optional<std::string>& server, const std::optional<std::string>& only) {
  auto c = Connection::open(server, "ostrel-devices");
  if (!c) return std::unexpected(c.error());
  SinkQuery q{(*c)->loop(), {}, false};
  const bool ok = (*c)->run(
      [&] {
        return only ? pa_context_get_sink_info_by_name((*c)->context(), only->c_str(), on_sink, &q)
                    : pa_context_get_sink_info_list((*c)->context(), on_sink, &q);
      },
      q.done);
  if (!ok) return std::unexpected(backend_error(pa_strerror(pa_context_errno((*c)->context()))));
  return std::move(q.sinks);
}

// Every failure, from connecting to a server without a default, comes out as an empty result.
std::optional<std::string> default_sink_name(const std::optional<std::string>& server) {
  auto c = Connection::open(server, "ostrel-devices");
  if (!c) return std::nullopt;
  struct Q {
    pa_threaded_mainloop* loop;
    std::optional<std::string> name;
    bool done = false;
  } q{(*c)->loop(), std::nullopt, false};
  (*c)->run(
      [&] {
        return pa_context_get_server_info(
            (*c)->context(),
            [](pa_context*, const pa_server_info* info, void* user) {
              auto* q = static_cast<Q*>(user);
              // Copied into a string because the server's structure is only valid during the
              // callback.
              if (info && info->default_sink_name) q->name = info->default_sink_name;
              q->done = true;
              pa_threaded_mainloop_signal(q->loop, 0);
            },
            &q);
      },
      q.done);
  return q.name;
}

// Used in the order connect(), play(), destruction. Failures inside connect() are its return
// value; once `connected_` is set they go to the error callback, at most once. Both callbacks run
// on the loop thread with its lock held, so they must not destroy the stream, and a slow one
// delays play().
class PulseStream final : public OutputStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, StreamConfig config, SampleFormat format, DataCallback data,
              ErrorCallback error)
      : connection_(std::move(connection)), config_(config), format_(format), data_(std::move(data)),
        error_(std::move(error)) {}

  HostResult<void> connect(const std::string& sink) {
    pa_sample_spec spec{*pa_format(format_), config_.sample_rate, uint8_t(config_.channels)};
    pa_channel_map map;
    // Fills in auxiliary positions when the default layout does not cover the channel count.
    pa_channel_map_init_extend(&map, config_.channels, PA_CHANNEL_MAP_DEFAULT);
    auto* loop = connection_->loop();
    pa_threaded_mainloop_lock(loop);
    stream_ = pa_stream_new(connection_->context(), "ostrel playback", &spec, &map);
    if (!stream_) {
      auto err = backend_error(pa_strerror(pa_context_errno(connection_->context())));
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(err);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    // Replaces the callback set in Connection::open(), so this one has to signal the loop as well.
    pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);
    const uint32_t frame_bytes = sample_format_size(format_) * config_.channels;
    // Without a fixed buffer size a period is 10 ms: 480 frames at 48000 Hz. With 8-byte frames,
    // `minreq` is then 3840 bytes and `tlength`, four periods, 15360 bytes or 40 ms. Fields set to
    // -1 are left to the server.
    const uint32_t period = config_.buffer_size.fixed_frames.value_or(config_.sample_rate / 100);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = period * 4 * frame_bytes;
    attr.prebuf = uint32_t(-1);
    attr.minreq = period * frame_bytes;
    attr.fragsize = uint32_t(-1);
    // The stream ends with the sink instead of moving to another one: the owner hears of the loss.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    // The stream is created corked and stays silent until play() uncorks it.
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      auto err = connect_error();
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(err);
    }
    // Both state callbacks signal the loop, so each change leads to another look at the state.
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        auto err = connect_error();
        pa_threaded_mainloop_unlock(loop);
        return std::unexpected(err);
      }
      pa_threaded_mainloop_wait(loop);
    }
    // Set under the lock, so the callbacks see either a stream still connecting or one whose
    // failures they must report.
    connected_ = true;
    pa_threaded_mainloop_unlock(loop);
    return {};
  }

  ~PulseStream() override {
    auto* loop = connection_->loop();
    pa_threaded_mainloop_lock(loop);
    // From here fail() stays quiet. The stream callbacks are detached before disconnecting, so the
    // change of state this causes does not reach them.
    closing_ = true;
    if (stream_) {
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Has to happen before the reset below, since ~Connection() disconnects the context and would
    // trigger the callback.
    pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    pa_threaded_mainloop_unlock(loop);
    // Done explicitly because `connection_` is declared first and would otherwise be destroyed
    // last, after the callbacks its thread may be using.
    connection_.reset();
    // The loop thread has ended: the callbacks are destroyed after it.
  }

  HostResult<void> play() override {
    auto* loop = connection_->loop();
    pa_threaded_mainloop_lock(loop);
    if (ended_ || !stream_) {
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(HostError{HostErrorKind::DeviceNotAvailable, std::string(kPlayDeviceGone)});
    }
    // The server's answer is not awaited. Releasing the operation only drops this reference and
    // does not cancel the request.
    if (auto* o = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(o);
    pa_threaded_mainloop_unlock(loop);
    return {};
  }

 private:
  // Call with the loop lock held. A missing or killed sink and a lost connection count as a gone
  // device, and a refused sample spec as an unsupported configuration.
  HostError connect_error() const {
    const int e = pa_context_errno(connection_->context());
    if (e == PA_ERR_NOENTITY || e == PA_ERR_KILLED || e == PA_ERR_CONNECTIONTERMINATED) return device_gone();
    if (e == PA_ERR_NOTSUPPORTED || e == PA_ERR_INVALID)
      return {HostErrorKind::StreamConfigNotSupported, std::string(kConfigNotSupported)};
    return backend_error(pa_strerror(e));
  }

  // Runs on the loop thread with its lock held.
  void fail() {
    // Stream and context can both report the same loss; only the first gets through.
    if (ended_ || closing_) return;
    ended_ = true;
    const int e = pa_context_errno(connection_->context());
    // A context that is no longer ready means the server itself is lost, whatever the error code
    // says.
    HostError err = (e == PA_ERR_NOENTITY || e == PA_ERR_KILLED || e == PA_ERR_CONNECTIONTERMINATED ||
                     pa_context_get_state(connection_->context()) != PA_CONTEXT_READY)
                        ? device_gone()
                        : backend_error(pa_strerror(e));
    // Stops further data requests. The stream object is kept for the destructor to release.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (error_) error_(err);
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const auto state = pa_stream_get_state(s);
    // Because the stream may not move, losing its sink ends it and arrives here.
    if (self->connected_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) self->fail();
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }
  static void on_context_state(pa_context* c, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->connected_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->fail();
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }
  static void on_write(pa_stream* s, size_t nbytes, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->ended_) return;
    const size_t frame_bytes = size_t(sample_format_size(self->format_)) * self->config_.channels;
    // A granted area can be smaller than the request, so writing repeats until less than one frame
    // is left.
    while (nbytes >= frame_bytes) {
      void* data = nullptr;
      size_t size = nbytes;
      if (pa_stream_begin_write(s, &data, &size) < 0 || !data) {
        self->fail();
        return;
      }
      // Only whole frames are written: with 8-byte frames, 4100 bytes become 4096.
      size -= size % frame_bytes;
      if (size == 0) {
        // Gives back the area obtained from pa_stream_begin_write().
        pa_stream_cancel_write(s);
        return;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t frames = size / frame_bytes;
      // 480 frames at 48000 Hz last 10,000,000 ns. Playback is now plus this duration, not a
      // measured latency. The nanoseconds may pass one second: 995,000,000 plus 10,000,000 carries
      // into 1 s and 5,000,000 ns.
      const uint64_t dur_ns = frames * 1000000000ull / self->config_.sample_rate;
      OutputTimestamp ts{{now.tv_sec, uint32_t(now.tv_nsec)}, {}};
      const uint64_t end = uint64_t(now.tv_nsec) + dur_ns;
      ts.playback = {int64_t(now.tv_sec + int64_t(end / 1000000000ull)), uint32_t(end % 1000000000ull)};
      // The length counts samples over all channels, not frames: 3840 bytes of F32 are 960.
      OutputData out{data, size / sample_format_size(self->format_), self->format_};
      self->data_(out, ts);
      // No free function is passed, because the memory came from pa_stream_begin_write(). Relative
      // seek with offset 0 appends to what was written before.
      if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        self->fail();
        return;
      }
      nbytes -= size;
    }
  }

  std::unique_ptr<Connection> connection_;
  StreamConfig config_;
  SampleFormat format_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  // These two plain flags are only touched with the loop lock held.
  bool connected_ = false;
  bool closing_ = false;
  std::atomic<bool> ended_{false};
};

// Holds a copy of what the sink looked like when listed. The description serves as display name,
// while the sink name is the key used to find it again and to connect.
class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::optional<std::string> server, SinkInfo info) : server_(std::move(server)), info_(std::move(info)) {}
  HostResult<std::string> name() const override { return info_.description; }
  HostResult<std::string> id() const override { return info_.name; }
  bool is_output() const override { return true; }

  HostResult<std::vector<SupportedStreamConfigRange>> supported_output_configs() const override {
    // Probed afresh: a sink that has gone is "device not available".
    auto now = list_sinks(server_, info_.name);
    if (!now) return std::unexpected(now.error());
    if (now->empty()) return std::unexpected(device_gone());
    const SinkInfo& s = now->front();
    std::vector<uint32_t> rates(std::begin(kCommonRates), std::end(kCommonRates));
    // The sink's own rate is added if it is an unusual one. The 14 common rates times four formats
    // give 56 ranges, or 60 with the extra rate, all with the sink's channel count.
    if (std::find(rates.begin(), rates.end(), s.rate) == rates.end()) rates.push_back(s.rate);
    std::vector<SupportedStreamConfigRange> out;
    for (uint32_t r : rates)
      for (auto f : kProbedFormats)
        out.push_back({uint16_t(s.channels), r, r, {{{0u, 4294967295u}}}, f, s.latency});
    return out;
  }

  HostResult<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                              DataCallback data, ErrorCallback error) override {
    // These checks also protect connect(), which dereferences the mapped format and narrows the
    // channel count to 8 bits.
    if (!pa_format(format) || config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0 ||
        config.sample_rate > PA_RATE_MAX)
      return std::unexpected(HostError{HostErrorKind::StreamConfigNotSupported, std::string(kConfigNotSupported)});
    auto c = Connection::open(server_, "ostrel-playback");
    if (!c) return std::unexpected(c.error());
    auto stream = std::make_unique<PulseStream>(std::move(*c), config, format, std::move(data), std::move(error));
    auto connected = stream->connect(info_.name);
    // Dropping the stream here closes its connection too.
    if (!connected) return std::unexpected(connected.error());
    return stream;
  }

 private:
  std::optional<std::string> server_;
  SinkInfo info_;
};

// Keeps only the server name; each question opens its own connection, so answers reflect the
// server at that moment.
class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::optional<std::string> server) : server_(std::move(server)) {}
  std::string_view name() const override { return "pulse"; }
  HostResult<std::vector<AudioDevicePtr>> devices() override {
    auto sinks = list_sinks(server_, std::nullopt);
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<AudioDevicePtr> out;
    for (auto& s : *sinks) out.push_back(std::make_shared<PulseDevice>(server_, std::move(s)));
    return out;
  }
  std::optional<AudioDevicePtr> default_output_device() override {
    auto name = default_sink_name(server_);
    if (!name) return std::nullopt;
    // Asked over a second connection, so a sink that vanished in between gives no device.
    auto sinks = list_sinks(server_, *name);
    if (!sinks || sinks->empty()) return std::nullopt;
    return std::make_shared<PulseDevice>(server_, std::move(sinks->front()));
  }

 private:
  std::optional<std::string> server_;
};

}  // namespace

HostResult<AudioHostPtr> pulse_host_new(std::optional<std::string> server) {
  // Closed again on return: it shows that the server answered once, not that it will later.
  auto probe = Connection::open(server, "ostrel-probe");
  if (!probe) return std::unexpected(probe.error());
  return std::make_shared<PulseHost>(std::move(server));
}


}  // namespace ostrel::audio_host
