/*
 * Simulates an audio back end in memory: devices come from a list of specs, and each output stream
 * runs a thread that asks for one period of samples at a time and records them instead of playing
 * them. The host, its devices and its streams share one state block, whose mutex guards plugging,
 * recordings and deadlines. A stream is built from a device, starts idle, and produces periods
 * once played, paced by the steady clock or a virtual one. Unplugging a device wakes its streams,
 * which then end and report the loss. Waiting calls sleep on a condition variable that the output
 * threads signal after each period.
 */
#include "ostrel/audio_host/null_host.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "ostrel/async/detail/waker.hpp"

namespace ostrel::audio_host {

namespace {

// Integers are divided by half their range, so results lie between -1 and 1; unsigned formats are
// first shifted by their midpoint. For U8, 0 gives -1, 128 gives 0 and 255 gives 127/128. Floats
// pass through unclamped. The memcpy calls are needed because `p` points into a byte buffer with
// no alignment promise.
float value_as_float(const uint8_t* p, SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: { float v; std::memcpy(&v, p, 4); return v; }
    case SampleFormat::F64: { double v; std::memcpy(&v, p, 8); return float(v); }
    case SampleFormat::I8: return float(int8_t(p[0])) / 128.0f;
    case SampleFormat::U8: return (float(p[0]) - 128.0f) / 128.0f;
    case SampleFormat::I16: { int16_t v; std::memcpy(&v, p, 2); return float(v) / 32768.0f; }
    case SampleFormat::U16: { uint16_t v; std::memcpy(&v, p, 2); return (float(v) - 32768.0f) / 32768.0f; }
    case SampleFormat::I24:
    case SampleFormat::I32: { int32_t v; std::memcpy(&v, p, 4); return float(double(v) / 2147483648.0); }
    case SampleFormat::U32: { uint32_t v; std::memcpy(&v, p, 4); return float((double(v) - 2147483648.0) / 2147483648.0); }
    case SampleFormat::I64: { int64_t v; std::memcpy(&v, p, 8); return float(double(v) / 9223372036854775808.0); }
    case SampleFormat::U64: { uint64_t v; std::memcpy(&v, p, 8); return float((double(v) - 9223372036854775808.0) / 9223372036854775808.0); }
  }
  return 0;
}

}  // namespace

// Wakes an output thread: through a condition variable when it waits on the steady clock, through
// the clock's waker when it waits on a virtual clock.
struct NullWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool flag = false;
  std::shared_ptr<async::detail::Waker> waker = async::detail::Waker::create();
  // The caller need not know which kind of wait is in progress, so both paths are signalled. The
  // flag is set first, so a notification that arrives before the wait begins still ends it.
  void notify() {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    cv.notify_all();
    waker->notify();
  }
  // Until notified, or until `deadline` when given.
  void wait(const std::optional<async::VirtualClock>& virtual_clock, std::optional<async::TimePoint> deadline) {
    // The return does not tell a notification from a passed deadline; run() goes back to the top
    // of its loop and checks everything again, so an extra wake-up costs nothing.
    if (virtual_clock) {
      std::unique_ptr<async::detail::TimerRegistration> reg;
      if (deadline) reg = virtual_clock->source()->watch(*deadline, waker, {});
      {
        std::lock_guard lock(mutex);
        // A notification that came before this point is consumed here, and the waker is reset with
        // it so that it does not linger into the next wait.
        if (flag) {
          flag = false;
          waker->reset();
          return;
        }
      }
      waker->wait_blocking();
      std::lock_guard lock(mutex);
      flag = false;
      return;
    }
    std::unique_lock lock(mutex);
    if (deadline)
      cv.wait_until(lock, *deadline, [&] { return flag; });
    else
      cv.wait(lock, [&] { return flag; });
    flag = false;
  }
};

// Held through a shared_ptr by host, devices and streams, so it outlives whichever of them goes
// first. `virtual_clock` and `period_frames` are set before the block is shared and are then read
// without the lock; the other fields need `mutex`.
struct NullHost::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable progressed;
  std::vector<NullDeviceSpec> specs;
  std::vector<std::string> unplugged;
  std::optional<std::string> default_name;
  std::map<std::string, NullRecording> recordings;
  std::map<std::string, size_t> live;
  // Playing streams by device with the deadline of their next period.
  std::map<const void*, std::pair<std::string, async::TimePoint>> due;
  // Wakers of the running output threads with the device each plays on.
  std::vector<std::pair<std::string, std::shared_ptr<NullWake>>> wakers;
  std::optional<async::VirtualClock> virtual_clock;
  async::TimePoint now() const {
    return virtual_clock ? virtual_clock->now() : std::chrono::steady_clock::now();
  }
  uint32_t period_frames = 480;

  // Call with `mutex` held. An unplugged entry wins over the spec, and a name without a spec is
  // never present.
  bool present(const std::string& name) const {
    return std::find(unplugged.begin(), unplugged.end(), name) == unplugged.end() &&
           std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.name == name; });
  }
  // Call with `mutex` held, since streams add and remove wakers as they come and go. The lock
  // order is this mutex first, then the one in NullWake.
  void wake(const std::string& name) {
    for (auto& [n, w] : wakers)
      if (n == name) w->notify();
  }
};

namespace {

class NullStream final : public OutputStream {
 public:
  NullStream(std::shared_ptr<NullHost::Shared> shared, std::string device, StreamConfig config, SampleFormat format,
             DataCallback data, ErrorCallback error)
      : shared_(std::move(shared)), device_(std::move(device)), config_(config), format_(format),
        waker_(std::make_shared<NullWake>()) {
    {
      // Registered before the thread starts, so an unplug right after construction already finds
      // the waker.
      std::lock_guard lock(shared_->mutex);
      shared_->wakers.emplace_back(device_, waker_);
      ++shared_->live[device_];
    }
    // Started in the body rather than the initialiser list, because run() reads members that are
    // declared after `waker_`.
    thread_ = std::thread([this, data = std::move(data), error = std::move(error)]() mutable {
      run(data, error);
    });
  }
  ~NullStream() override {
    // Set before the notification, so the woken thread sees it. The join happens without the
    // shared mutex, which run() takes on its way out. A stream must not be destroyed from its own
    // callbacks, as the thread would then join itself.
    terminate_ = true;
    waker_->notify();
    thread_.join();
    std::lock_guard lock(shared_->mutex);
    // Erased again although run() did so, because a play() racing with the end of the thread can
    // have put the entry back.
    shared_->due.erase(this);
    shared_->progressed.notify_all();
    auto& w = shared_->wakers;
    w.erase(std::remove_if(w.begin(), w.end(), [&](auto& p) { return p.second == waker_; }), w.end());
    --shared_->live[device_];
  }

  HostResult<void> play() override {
    if (ended_) return std::unexpected(HostError{HostErrorKind::DeviceNotAvailable, std::string(kPlayDeviceGone)});
    {
      // The first period is due at once.
      std::lock_guard lock(shared_->mutex);
      // Entered before `playing_` is set, so wait_caught_up() called straight after play() already
      // sees a period outstanding. A repeated play() leaves the deadline alone.
      if (!playing_) shared_->due[this] = {device_, shared_->now()};
    }
    playing_ = true;
    waker_->notify();
    return {};
  }

 private:
  void run(DataCallback& data, ErrorCallback& error) {
    const uint32_t frames = shared_->period_frames;
    // 480 frames at 48000 Hz give 10,000,000 ns. At 44100 Hz the division truncates to 10,884,353
    // ns. The rate cannot be zero here, because build_output_stream refuses it.
    const auto period = std::chrono::duration_cast<async::Duration>(
        std::chrono::nanoseconds(uint64_t(frames) * 1000000000ull / config_.sample_rate));
    const size_t len = size_t(frames) * config_.channels;
    // Zeroed once and then reused, so bytes the callback leaves unwritten keep their values from
    // the period before.
    std::vector<uint8_t> buffer(len * sample_format_size(format_));
    std::optional<async::TimePoint> next;
    for (;;) {
      if (terminate_) break;
      {
        std::lock_guard lock(shared_->mutex);
        // Checked on each pass, so an idle stream also ends when its device goes, once unplug()
        // has woken it.
        if (!shared_->present(device_)) {
          ended_ = true;
          break;
        }
      }
      if (!playing_) {
        waker_->wait(shared_->virtual_clock, std::nullopt);
        continue;
      }
      const auto now = shared_->now();
      if (!next) next = now;
      // The deadline advances by whole periods, not from the current time, so a late thread
      // catches up without waiting. With 10 ms periods and the next one due at 10, a jump of the
      // clock to 50 runs those for 10, 20, 30, 40 and 50.
      if (now < *next) {
        waker_->wait(shared_->virtual_clock, *next);
        continue;
      }
      // One period is due.
      OutputData out{buffer.data(), len, format_};
      // The callback time is the period's deadline, not the moment the thread got to it, which
      // keeps timestamps evenly spaced. Playback is one period later, added before splitting so
      // the seconds carry: 12.995 s plus 10 ms becomes 13 s and 5,000,000 ns.
      const auto since = next->time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
      OutputTimestamp ts{{secs.count(), uint32_t(nanos.count())}, {}};
      const auto end = since + period;
      const auto end_secs = std::chrono::duration_cast<std::chrono::seconds>(end);
      ts.playback = {end_secs.count(),
                     uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(end - end_secs).count())};
      // Called without the shared mutex, so the callback may use the host's own methods.
      data(out, ts);
      *next += period;
      // The new deadline and the recording change under one lock, so a waiter never sees one
      // without the other.
      std::lock_guard lock(shared_->mutex);
      shared_->due[this] = {device_, *next};
      // Keyed by device, so values and periods add up over all its streams, while the format
      // fields describe the latest period.
      auto& rec = shared_->recordings[device_];
      const uint32_t size = sample_format_size(format_);
      for (size_t i = 0; i < len; ++i) rec.values.push_back(value_as_float(buffer.data() + i * size, format_));
      rec.periods += 1;
      rec.channels = config_.channels;
      rec.sample_rate = config_.sample_rate;
      rec.format = format_;
      rec.last_period_bytes = buffer;
      shared_->progressed.notify_all();
    }
    {
      // Without this an ended stream would stay overdue and wait_caught_up() would run into its
      // limit.
      std::lock_guard lock(shared_->mutex);
      shared_->due.erase(this);
      shared_->progressed.notify_all();
    }
    // Set at this point only when the device went away; a plain destruction ends silently.
    // Afterwards it is set in both cases, so play() is refused once the thread is done.
    if (ended_) error(device_gone());
    ended_ = true;
  }

  std::shared_ptr<NullHost::Shared> shared_;
  std::string device_;
  StreamConfig config_;
  SampleFormat format_;
  std::shared_ptr<NullWake> waker_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class NullDevice final : public AudioDevice {
 public:
  NullDevice(std::shared_ptr<NullHost::Shared> shared, NullDeviceSpec spec)
      : shared_(std::move(shared)), spec_(std::move(spec)) {}
  HostResult<std::string> name() const override {
    if (spec_.name_fails) return std::unexpected(backend_error("could not open property store"));
    return spec_.name;
  }
  bool is_output() const override { return spec_.output; }
  HostResult<std::vector<SupportedStreamConfigRange>> supported_output_configs() const override {
    // Decided before presence, so a device without output answers with an empty list even when
    // unplugged.
    if (!spec_.output) return std::vector<SupportedStreamConfigRange>{};
    std::lock_guard lock(shared_->mutex);
    if (!shared_->present(spec_.name)) return std::unexpected(device_gone());
    return spec_.ranges;
  }
  HostResult<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                              DataCallback data, ErrorCallback error) override {
    {
      // The lock must be released before the stream is made, because the NullStream constructor
      // takes the same mutex. If the device is unplugged in between, run() notices on its first
      // pass.
      std::lock_guard lock(shared_->mutex);
      if (!shared_->present(spec_.name)) return std::unexpected(device_gone());
    }
    const bool accepted = std::any_of(spec_.ranges.begin(), spec_.ranges.end(), [&](const auto& r) {
      return r.sample_format == format && r.channels == config.channels && r.min_sample_rate <= config.sample_rate &&
             config.sample_rate <= r.max_sample_rate;
    });
    // Zero is refused separately, since a range starting at 0 would accept it and run() divides by
    // the rate.
    if (!accepted || config.sample_rate == 0)
      return std::unexpected(HostError{HostErrorKind::StreamConfigNotSupported, std::string(kConfigNotSupported)});
    return std::make_unique<NullStream>(shared_, spec_.name, config, format, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<NullHost::Shared> shared_;
  NullDeviceSpec spec_;
};

}  // namespace

std::shared_ptr<NullHost> NullHost::create(std::vector<NullDeviceSpec> devices, std::optional<std::string> default_name,
                                           std::optional<async::VirtualClock> clock, uint32_t period_frames) {
  auto shared = std::make_shared<Shared>();
  shared->specs = std::move(devices);
  shared->default_name = std::move(default_name);
  shared->virtual_clock = std::move(clock);
  shared->period_frames = period_frames;
  return std::shared_ptr<NullHost>(new NullHost(std::move(shared)));
}

std::vector<NullDeviceSpec> NullHost::standard_devices() {
  NullDeviceSpec spec{"Null Output", {}, true, false};
  // Eight channel counts times three rates make 24 ranges, each with equal minimum and maximum.
  // Stereo at 48000 Hz is accepted, while 88200 Hz or nine channels match nothing.
  for (uint16_t ch = 1; ch <= 8; ++ch)
    for (uint32_t rate : {44100u, 48000u, 96000u})
      spec.ranges.push_back({ch, rate, rate, {{{0u, 4294967295u}}}, SampleFormat::F32, std::chrono::milliseconds(10)});
  return {spec};
}

HostResult<std::vector<AudioDevicePtr>> NullHost::devices() {
  std::lock_guard lock(shared_->mutex);
  std::vector<AudioDevicePtr> out;
  for (const auto& s : shared_->specs)
    if (shared_->present(s.name)) out.push_back(std::make_shared<NullDevice>(shared_, s));
  return out;
}

std::optional<AudioDevicePtr> NullHost::default_output_device() {
  std::lock_guard lock(shared_->mutex);
  // A default that is unset, unplugged or not an output gives no device; there is no fallback to
  // another one.
  if (!shared_->default_name || !shared_->present(*shared_->default_name)) return std::nullopt;
  for (const auto& s : shared_->specs)
    if (s.name == *shared_->default_name && s.output) return std::make_shared<NullDevice>(shared_, s);
  return std::nullopt;
}

void NullHost::unplug(const std::string& name) {
  std::lock_guard lock(shared_->mutex);
  // The name is added before waking, and the woken threads can only check it once this lock is
  // released. Unplugging twice stores it twice.
  shared_->unplugged.push_back(name);
  shared_->wake(name);
}

void NullHost::plug(const std::string& name) {
  std::lock_guard lock(shared_->mutex);
  auto& u = shared_->unplugged;
  // Removes every copy of the name. Streams that already ended stay ended; a new one has to be
  // built.
  u.erase(std::remove(u.begin(), u.end(), name), u.end());
}

void NullHost::set_default(std::optional<std::string> name) {
  std::lock_guard lock(shared_->mutex);
  shared_->default_name = std::move(name);
}

NullRecording NullHost::recording(const std::string& name) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->recordings.find(name);
  return it == shared_->recordings.end() ? NullRecording{} : it->second;
}

void NullHost::clear_recording(const std::string& name) {
  std::lock_guard lock(shared_->mutex);
  // Only the samples go; the period count runs on, so wait_for_periods() must still be given the
  // total since the first period.
  shared_->recordings[name].values.clear();
}

bool NullHost::wait_for_periods(const std::string& name, uint64_t periods, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // Returns at once if the count is already reached, and false when the limit passes. The limit is
  // real time even with a virtual clock.
  return shared_->progressed.wait_for(lock, limit, [&] {
    auto it = shared_->recordings.find(name);
    return it != shared_->recordings.end() && it->second.periods >= periods;
  });
}

bool NullHost::wait_caught_up(const std::string& name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->progressed.wait_for(lock, limit, [&] {
    const auto now = shared_->now();
    // A deadline equal to now counts as behind, matching the test in run(). With no playing stream
    // on the device the answer is true.
    for (const auto& [stream, entry] : shared_->due)
      if (entry.first == name && entry.second <= now) return false;
    return true;
  });
}

// Counts from construction to destruction, so a stream whose device was unplugged is included
// until its owner drops it.
size_t NullHost::live_streams(const std::string& name) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->live.find(name);
  return it == shared_->live.end() ? 0 : it->second;
}

}  // namespace ostrel::audio_host
