#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "ostrel/playback/audio.hpp"
#include "seconds.hpp"

namespace ostrel::playback {

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

using detail::seconds_of;

double elapsed_seconds(async::TimePoint from, async::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// The session task's hold of a stage's state. The output thread waits for the state with a
// blocking lock, and a sink is closed (its output thread joined) on the session's loop. A lock
// handed to the task while it waited would stay taken until the loop resumed the task: the output
// thread, waiting for it in its period, would never end, and the loop, joining that thread, would
// never resume the task. So the task never queues for the state: it takes it when it is free and
// otherwise lets the loop run on and tries again; it holds it only while it does not suspend.
template <class T>
asio::awaitable<typename async::AsyncMutex<T>::Guard> take_unqueued(async::AsyncMutex<T>& state) {
  for (;;) {
    if (auto guard = state.try_lock()) co_return std::move(*guard);
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace

// ---- AudioChannel ----

AudioChannel::AudioChannel(PlaybackReceiver<AudioPayload> receiver, size_t capacity, async::Clock clock)
    : clock_(std::move(clock)),
      state_(State{std::move(receiver), ClockSnapshot{clock_.now(), 0.0, 1.0, false}, capacity}) {}

asio::awaitable<bool> AudioChannel::needs_samples() {
  auto s = co_await take_unqueued(state_);
  co_return s->receiver.len() < s->capacity / 2 && !s->ended;
}

asio::awaitable<bool> AudioChannel::is_ended() {
  auto s = co_await take_unqueued(state_);
  co_return s->ended;
}

bool AudioChannel::at_end() {
  auto s = state_.blocking_lock();
  return s->ended;
}

asio::awaitable<void> AudioChannel::set_clock(ClockSnapshot snapshot) {
  auto s = co_await take_unqueued(state_);
  s->clock = snapshot;
}

asio::awaitable<MediaResult<void>> AudioChannel::seek(uint32_t generation) {
  auto s = co_await take_unqueued(state_);
  s->ended = false;
  s->generation = generation;
  co_return s->receiver.discard_stale(generation);
}

double AudioChannel::sync_delta() {
  auto s = state_.try_lock();
  return s ? (*s)->sync_delta : 0.0;
}

MediaResult<std::optional<sample::AudioSamplePtr>> AudioChannel::next_sample() {
  auto s = state_.blocking_lock();
  using Out = std::optional<sample::AudioSamplePtr>;
  if (s->ended || !s->clock.playing) return Out{};
  const double now = s->clock.time + elapsed_seconds(s->clock.instant, clock_.now());
  for (;;) {
    auto head = s->receiver.peek();
    if (!head) return std::unexpected(head.error());
    if (!*head) return Out{};
    const auto& item = **head;
    if (item.generation != s->generation) {
      (void)s->receiver.take();
      continue;
    }
    if (item.is_end()) {
      s->ended = true;
      return Out{};
    }
    const sample::AudioSamplePtr& sample = *item.payload;
    const double t = seconds_of(sample->time());
    s->sync_delta = t - now;
    if (t > now + kEarlyLimit * s->clock.speed) return Out{};
    (void)s->receiver.take();
    if (t >= now - kLateLimit * s->clock.speed) return Out{sample};
    // Late: dropped; look at the next one.
  }
}

// ---- TempoStage ----

std::string tempo_filter_description(float tempo) {
  std::string out;
  auto add = [&](float f) { out += (out.empty() ? "" : ",") + fmt::format("atempo={}", f); };
  float rest = tempo;
  while (rest < 0.5f && rest > 0.0f) {
    add(0.5f);
    rest /= 0.5f;
  }
  while (rest > 100.0f) {
    add(100.0f);
    rest /= 100.0f;
  }
  add(rest);
  return out;
}

TempoStage::TempoStage(audio_sink::AudioSampleSourcePtr source) : source_(std::move(source)) {}

void TempoStage::apply_tempo(State& s, float x) {
  if (std::isnan(x)) return;
  if (std::abs(x - 1.0f) < kEpsilon) x = 1.0f;
  if (std::abs(s.tempo - x) > kEpsilon) {
    s.tempo = x;
    s.graph.reset();
    s.flushing = false;
  }
}

asio::awaitable<void> TempoStage::set_tempo(float tempo) {
  auto s = co_await take_unqueued(state_);
  apply_tempo(*s, tempo);
}

void TempoStage::set_tempo_blocking(float tempo) {
  auto s = state_.blocking_lock();
  apply_tempo(*s, tempo);
}

float TempoStage::tempo_blocking() {
  auto s = state_.blocking_lock();
  return s->tempo;
}

bool TempoStage::has_graph_blocking() {
  auto s = state_.blocking_lock();
  return s->graph.has_value();
}

asio::awaitable<void> TempoStage::reset() {
  auto s = co_await take_unqueued(state_);
  s->graph.reset();
  s->flushing = false;
  epoch_.fetch_add(1);
}

MediaResult<void> TempoStage::push(State& s, const sample::AudioSample& sample) {
  auto frame = sample_ffmpeg::audio_sample_to_av_frame(sample);
  if (!frame) return std::unexpected(frame.error());
  const time::Time t = sample.time();
  const uint32_t rate = s.graph->rate();
  (*frame)->pts = t.timescale == 0 ? 0 : int64_t(__int128(t.value) * rate / t.timescale);
  (*frame)->time_base = AVRational{1, int(rate)};
  return s.graph->push(frame->get());
}

MediaResult<std::optional<sample::AudioSamplePtr>> TempoStage::next_sample() {
  using Out = std::optional<sample::AudioSamplePtr>;
  auto s = state_.blocking_lock();
  if (std::abs(s->tempo - 1.0f) < kEpsilon) return source_->next_sample();
  if (!s->graph) {
    auto first = source_->next_sample();
    if (!first || !*first) return first;
    const sample::AudioSamplePtr sample = **first;
    auto graph = audio_sink::AudioFilterGraph::build(sample->sample_rate(), sample->channels().count(),
                                                     tempo_filter_description(s->tempo));
    if (!graph) return std::unexpected(graph.error());
    s->graph = std::move(*graph);
    s->flushing = false;
    auto pushed = push(*s, *sample);
    if (!pushed) return std::unexpected(pushed.error());
  }
  for (;;) {
    auto frame = s->graph->pull();
    if (!frame) return std::unexpected(frame.error());
    if (*frame) {
      const AVFrame& f = **frame;
      const double seconds = double(f.pts == AV_NOPTS_VALUE ? 0 : f.pts) / double(s->graph->rate());
      auto t = time::time_from_secs_f64(seconds);
      if (!t) return sample::media_fail(t.error().message);
      auto owned = audio_sink::owned_sample_from_frame(f, *t);
      if (!owned) return std::unexpected(owned.error());
      return Out{std::move(*owned)};
    }
    if (s->flushing) {
      // Everything atempo held has been read out after the end of the media.
      s->graph.reset();
      s->flushing = false;
      return Out{};
    }
    auto next = source_->next_sample();
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      // At the end of the media atempo's remainder is played too.
      if (source_->at_end()) {
        auto eof = s->graph->push(nullptr);
        if (!eof) return std::unexpected(eof.error());
        s->flushing = true;
        continue;
      }
      return Out{};
    }
    const sample::AudioSamplePtr sample = **next;
    auto pushed = push(*s, *sample);
    if (!pushed) return std::unexpected(pushed.error());
  }
}

}  // namespace ostrel::playback
