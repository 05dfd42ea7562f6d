#pragma once
// A decoder whose medium is a list of frame times, driven and observed by a test through explicit
// handshakes (a gate that holds decoding, counters waited on with a condition variable), and a
// helper that runs one coroutine to its end on a test-owned io_context while worker threads
// answer it.
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/render/video_source.hpp"

namespace ostrel::render::testing {

// What the worker did to the scripted decoder; every change wakes waiters.
struct DecoderScript {
  std::vector<double> times;          // the medium's frames, in order (whole milliseconds)
  std::optional<std::size_t> fail_at;  // the next_sample call (0-based) that fails, of the first decoder only
  // A seek goes to the last frame at or before its time; with this set, the frames before the
  // time are dropped, as the file decoder drops them, and the first frame is the one at or after.
  bool drops_before_target = false;

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;  // next_sample waits while set
  int opens = 0;
  int closes = 0;
  std::size_t next_calls = 0;  // next_sample calls that were answered
  std::vector<double> seeks;
  std::vector<std::size_t> calls_at_dump;  // next_calls when each dump arrived
  std::vector<std::size_t> calls_at_seek;  // next_calls when each seek arrived
  bool hold_dump = false;  // a dump waits inside the decoder while set
  bool in_dump = false;    // the worker is inside a held dump

  void wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    changed.wait(lock, ready);
  }
  void set_hold(bool on) {
    {
      std::lock_guard lock(mutex);
      hold = on;
    }
    changed.notify_all();
  }
  std::vector<double> seeks_seen() {
    std::lock_guard lock(mutex);
    return seeks;
  }
};

class ScriptedDecoder final : public decode::Decoder {
 public:
  ScriptedDecoder(std::shared_ptr<DecoderScript> script, bool first) : script_(std::move(script)), first_(first) {}
  ~ScriptedDecoder() override {
    {
      std::lock_guard lock(script_->mutex);
      script_->closes += 1;
    }
    script_->changed.notify_all();
  }
  sample::MediaResult<void> seek(double seconds) override {
    {
      std::lock_guard lock(script_->mutex);
      script_->seeks.push_back(seconds);
      script_->calls_at_seek.push_back(script_->next_calls);
      // Every frame is a key frame: the decoder goes to the last frame at or before the time.
      index_ = 0;
      for (std::size_t i = 0; i < script_->times.size(); ++i) {
        if (script_->times[i] <= seconds) index_ = i;
      }
      while (script_->drops_before_target && index_ < script_->times.size() && script_->times[index_] < seconds) ++index_;
    }
    script_->changed.notify_all();
    return {};
  }
  sample::MediaResult<std::optional<decode::DecodedSample>> next_sample() override {
    std::unique_lock lock(script_->mutex);
    script_->changed.wait(lock, [&] { return !script_->hold; });
    const std::size_t call = calls_++;
    script_->next_calls += 1;
    std::optional<decode::DecodedSample> out;
    bool failed = first_ && script_->fail_at && *script_->fail_at == call;
    if (!failed && index_ < script_->times.size()) {
      const auto ms = static_cast<int64_t>(std::llround(script_->times[index_++] * 1000));
      std::vector<sample::OwnedVideoSample::Plane> planes;
      planes.push_back({std::vector<uint8_t>(16, uint8_t(ms & 0xff)), 8});
      out.emplace(sample::VideoSamplePtr(std::make_shared<sample::OwnedVideoSample>(
          2, 2, time::Time{ms, 1000}, sample::VideoPixelFormat::RGBA, std::move(planes))));
    }
    lock.unlock();
    script_->changed.notify_all();
    if (failed) return sample::media_fail("scripted decoding failure");
    return out;
  }
  sample::MediaResult<double> duration() const override { return 0.0; }
  void log_diagnostics() const override {
    {
      std::unique_lock lock(script_->mutex);
      script_->calls_at_dump.push_back(script_->next_calls);
      script_->in_dump = script_->hold_dump;
      script_->changed.notify_all();
      script_->changed.wait(lock, [&] { return !script_->hold_dump; });
      script_->in_dump = false;
    }
    script_->changed.notify_all();
  }

 private:
  std::shared_ptr<DecoderScript> script_;
  bool first_;
  std::size_t index_ = 0;
  std::size_t calls_ = 0;
};

inline DecoderOpener scripted_opener(std::shared_ptr<DecoderScript> script) {
  return [script](decode::DecoderOptions) -> sample::MediaResult<decode::DecoderPtr> {
    bool first = false;
    {
      std::lock_guard lock(script->mutex);
      first = script->opens++ == 0;
    }
    script->changed.notify_all();
    return decode::DecoderPtr(std::make_unique<ScriptedDecoder>(script, first));
  };
}

// Runs `task` on `io` (on this thread) until it ends; worker threads wake it through the
// channels, so run_one waits for them without any timing.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else out.emplace(std::move(value));
    done = true;
  });
  auto guard = asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline double seconds_of(const sample::VideoSamplePtr& sample) { return sample_seconds(*sample); }

}  // namespace ostrel::render::testing
