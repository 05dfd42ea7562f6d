/*
 * Runs a playback session as one coroutine that alternates between caller commands and 5 ms steps.
 * Commands enter through a bounded queue, are thinned out and change the clock state; a step then
 * hands the clock to the audio channels, asks sources for data, starts a waiting clock once enough
 * is queued and emits the frames that are due. A seek raises the generation number, which makes
 * whatever was queued before it stale. Session belongs to the coroutine, while PlaybackSession
 * keeps the sinks, the command sender and a cancel token, and its destructor ends the loop through
 * that token.
 */
#include "ostrel/playback/session.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <cmath>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "seconds.hpp"

namespace ostrel::playback {

namespace {

constexpr std::string_view kSessionTarget = "ostrel_playback::session";
constexpr auto kTimeUpdateInterval = std::chrono::milliseconds(50);
constexpr auto kRecentSeek = std::chrono::milliseconds(200);

// Play and Pause share a class because the later one overrides the earlier; seek and speed are
// independent of both and of each other.
int command_class(PlaybackCommand::Kind k) {
  switch (k) {
    case PlaybackCommand::Kind::Play:
    case PlaybackCommand::Kind::Pause: return 0;
    case PlaybackCommand::Kind::Seek: return 1;
    case PlaybackCommand::Kind::SetPlaybackSpeed: return 2;
  }
  return 0;
}

using detail::seconds_of;

// last_presented holds the time and generation of the last frame sent from samples; frames from
// urgent do not touch it.
struct VideoEntry {
  std::optional<std::pair<double, uint32_t>> last_presented;
  PlaybackReceiver<VideoPayload> samples;
  PlaybackReceiver<VideoPayload> urgent;
  std::optional<async::TimePoint> last_seek_at;
  std::shared_ptr<PlaybackVideoSource> source;
  bool ended = false;
};

struct AudioEntry {
  std::shared_ptr<PlaybackAudioSource> source;
  std::shared_ptr<AudioChannel> channel;
  std::shared_ptr<TempoStage> tempo;
};

// Media time advances only in Running, counted from since. Waiting holds the clock until the
// queues have filled, and play_when_ready then decides between Running and Paused; the flag has no
// meaning in the other two states.
struct ClockState {
  enum class Kind : uint8_t { Running, Paused, Waiting } kind = Kind::Paused;
  async::TimePoint since{};
  bool play_when_ready = false;
};

struct Session {
  std::vector<VideoEntry> videos;
  std::vector<AudioEntry> audios;
  async::Clock clock;
  async::TimePoint last_time_update_at{};
  std::chrono::nanoseconds output_latency{0};
  ClockState state;
  async::CancellationToken cancel;
  async::Sender<PlaybackEvent> events;
  std::optional<async::Receiver<PlaybackCommand>> commands;
  async::Receiver<MediaError> sink_errors;
  double position = 0.0;
  double speed = 1.0;
  double last_sent_time = -1.0;
  // Starts at 0 like the generation in AudioChannel, so items a source sends before the first seek
  // must be marked 0 or they are discarded as stale.
  uint32_t generation = 0;
  bool ended = false;

  bool running() const { return state.kind == ClockState::Kind::Running; }
  bool wants_play() const {
    return running() || (state.kind == ClockState::Kind::Waiting && state.play_when_ready);
  }
  // position is the media time at since. The whole stretch after since is multiplied by the
  // present speed, so whoever changes the speed or leaves Running has to store the current time in
  // position first.
  double current_time() const {
    if (!running()) return position;
    return position + std::chrono::duration<double>(clock.now() - state.since).count() * speed;
  }
  void fold() { position = current_time(); }

  asio::awaitable<MediaResult<void>> send(PlaybackEvent e) {
    auto sent = co_await events.send(std::move(e));
    if (!sent) co_return sample::media_fail(std::string(sent.error().text()));
    co_return MediaResult<void>{};
  }
  asio::awaitable<MediaResult<void>> send_kind(PlaybackEvent::Kind k) {
    PlaybackEvent e{k};
    co_return co_await send(std::move(e));
  }

  // An unforced update goes out at most every 50 ms and only if the time moved by at least 1 ms,
  // so a paused session stays quiet. The two marks are set only after a successful send.
  asio::awaitable<MediaResult<void>> time_update(bool force) {
    const auto now = clock.now();
    if (!force && now - last_time_update_at < kTimeUpdateInterval) co_return MediaResult<void>{};
    const double t = current_time();
    if (!force && std::abs(t - last_sent_time) < 0.001) co_return MediaResult<void>{};
    PlaybackEvent e{PlaybackEvent::Kind::TimeUpdate};
    e.time = t;
    e.playback_speed = speed;
    auto sent = co_await send(std::move(e));
    if (!sent) co_return sent;
    last_sent_time = t;
    last_time_update_at = now;
    co_return MediaResult<void>{};
  }

  // True as well when there are no sources at all, in which case the first step reports Ended.
  // Audio ends on the output thread, when AudioChannel::next_sample() meets the end item, and that
  // happens only while its clock is playing.
  asio::awaitable<bool> all_ended() {
    for (auto& v : videos)
      if (!v.ended) co_return false;
    for (auto& a : audios) {
      const bool e = co_await a.channel->is_ended();
      if (!e) co_return false;
    }
    co_return true;
  }

  asio::awaitable<MediaResult<void>> seek_sources(double time) {
    // wants_play() is evaluated before the assignment, so it still sees the old state: a playing
    // session resumes after the seek and a paused one returns to Paused.
    state = ClockState{ClockState::Kind::Waiting, {}, wants_play()};
    position = time;
    ended = false;
    // Must come before the discards and the source seeks below, which all use the new number to
    // tell old items from new ones.
    generation += 1;
    for (auto& v : videos) {
      v.last_presented.reset();
      v.ended = false;
      (void)v.samples.discard_stale(generation);
      // A failure of the discard just above is not returned here; step() discards again and passes
      // the error on.
      auto sought = co_await v.source->seek(PlaybackSourceKind::Video, time, generation);
      if (!sought) co_return sought;
      v.last_seek_at = clock.now();
    }
    for (auto& a : audios) {
      auto cleared = co_await a.channel->seek(generation);
      if (!cleared) co_return cleared;
      // What the tempo stage and the sink's resampler hold belongs before the seek.
      co_await a.tempo->reset();
      auto sought = co_await a.source->seek(PlaybackSourceKind::Audio, time, generation);
      if (!sought) co_return sought;
    }
    auto updated = co_await time_update(true);
    if (!updated) co_return updated;
    co_return co_await step();
  }

  asio::awaitable<MediaResult<void>> handle(PlaybackCommand c) {
    using K = PlaybackCommand::Kind;
    switch (c.kind) {
      case K::Play: {
        if (running()) co_return MediaResult<void>{};
        if (ended) {
          // Played after the end: start again from the beginning.
          state = ClockState{ClockState::Kind::Waiting, {}, true};
          auto sent = co_await send_kind(PlaybackEvent::Kind::Playing);
          if (!sent) co_return sent;
          // seek_sources() carries on playing only if wants_play() is true, which it is because
          // the state was set to Waiting with play_when_ready before this call.
          co_return co_await seek_sources(0.0);
        }
        state = ClockState{ClockState::Kind::Waiting, {}, true};
        auto sent = co_await send_kind(PlaybackEvent::Kind::Playing);
        if (!sent) co_return sent;
        co_return co_await time_update(true);
      }
      case K::Pause: {
        if (!running()) co_return MediaResult<void>{};
        // Has to precede the state change: once the clock no longer runs, current_time() returns
        // the bare position, which would still be the one from the last start.
        fold();
        state = ClockState{};
        auto sent = co_await send_kind(PlaybackEvent::Kind::Paused);
        if (!sent) co_return sent;
        co_return co_await time_update(true);
      }
      case K::Seek: {
        if (ended) {
          auto sent = co_await send_kind(wants_play() ? PlaybackEvent::Kind::Playing : PlaybackEvent::Kind::Paused);
          if (!sent) co_return sent;
        }
        fold();
        co_return co_await seek_sources(c.value);
      }
      case K::SetPlaybackSpeed: {
        if (std::abs(c.value - speed) < 0.01) co_return MediaResult<void>{};
        // The time played so far is settled at the old speed. From position 10, after 2 s at speed
        // 1, a switch to 2 has to continue from 12; without the fold, current_time() would jump to
        // 14. Restarting since keeps those 2 s from being counted twice.
        if (running()) {
          fold();
          state.since = clock.now();
        }
        speed = c.value;
        for (auto& a : audios) co_await a.tempo->set_tempo(float(speed));
        auto updated = co_await time_update(true);
        if (!updated) co_return updated;
        co_return co_await step();
      }
    }
    co_return MediaResult<void>{};
  }

  asio::awaitable<MediaResult<void>> step() {
    // A sink that lost its device: reported here (it has reopened on the default device).
    while (auto lost = sink_errors.try_recv()) {
      PlaybackEvent e{PlaybackEvent::Kind::Error};
      e.error = std::move(*lost);
      auto sent = co_await send(std::move(e));
      if (!sent) co_return sent;
    }
    const bool done = co_await all_ended();
    if (done) {
      // Ended is sent once; later steps return here until a seek clears the flags. fold() comes
      // before the state is reset so that the position stays at the end.
      if (!ended) {
        auto sent = co_await send_kind(PlaybackEvent::Kind::Ended);
        if (!sent) co_return sent;
        fold();
        state = ClockState{};
        ended = true;
      }
      co_return MediaResult<void>{};
    }
    // One instant and one media time serve the whole step, so the audio channels all extrapolate
    // from the same anchor. A clock started further down reaches them only with the next step.
    const double time = current_time();
    const auto now = clock.now();
    for (auto& a : audios) {
      ClockSnapshot snap{now, time, speed, running()};
      co_await a.channel->set_clock(snap);
    }
    for (auto& v : videos) {
      auto urgent = v.urgent.drain();
      if (!urgent) co_return std::unexpected(urgent.error());
      // Only the newest urgent frame is shown, at once and without a look at its generation or
      // time. If the last item is an end marker, nothing is shown.
      if (!urgent->empty() && !urgent->back().is_end()) {
        PlaybackEvent e{PlaybackEvent::Kind::VideoFrame};
        e.source_id = v.source->id();
        e.sample = urgent->back().payload->sample;
        e.attachment = urgent->back().payload->attachment;
        auto sent = co_await send(std::move(e));
        if (!sent) co_return sent;
      }
    }
    // Without a usable audio measurement, video is held back by the output latency: at 10.00 s
    // with 20 ms of latency, frames for 9.98 s are due.
    double video_time = time - std::chrono::duration<double>(output_latency).count();
    if (!audios.empty()) {
      // The first audio source leads. Its delta is the time of the sample last looked at minus the
      // clock, so at 10.00 s with a delta of 0.06 the video aims at 10.06 s. This replaces the
      // latency correction instead of adding to it. A busy lock yields 0.0, which means the plain
      // clock time.
      const double d = audios.front().channel->sync_delta();
      if (std::abs(d) < 0.5)
        video_time = time + d;
      else
        log::warn(kSessionTarget, "Audio sync delta is too large, using main clock instead: {}", d);
    }
    for (auto& v : videos) {
      if (v.ended) continue;
      // Done before the length is read, so that frames from before a seek do not pass for a filled
      // buffer.
      auto fresh = v.samples.discard_stale(generation);
      if (!fresh) co_return fresh;
      // 15 is half of kVideoChannelCapacity: more data is requested once no more than half of the
      // queue is in use.
      if (v.samples.len() > 15) continue;
      // While not playing, requests pause for 200 ms after a seek, whose own call has already told
      // the source where to produce. A session that is to play asks regardless.
      const bool recent = v.last_seek_at && now - *v.last_seek_at < kRecentSeek;
      if (wants_play() || !recent) {
        auto requested = co_await v.source->request_buffer(PlaybackSourceKind::Video, video_time);
        if (!requested) co_return requested;
      } else {
        log::trace(kSessionTarget, "Skipping buffer request for video source {}, as seek is recent", v.source->id());
      }
    }
    bool audio_ready = true;
    for (auto& a : audios) {
      const bool needs = co_await a.channel->needs_samples();
      if (needs) {
        audio_ready = false;
        auto requested = co_await a.source->request_buffer(PlaybackSourceKind::Audio, time);
        if (!requested) co_return requested;
      }
    }
    // Starting takes at least three queued items for a video that has not ended, and no audio
    // channel below half of its capacity (7 of 15, by integer division).
    if (state.kind == ClockState::Kind::Waiting) {
      bool ready = audio_ready;
      for (auto& v : videos)
        if (!v.ended && v.samples.len() <= 2) ready = false;
      if (!ready) {
        log::trace(kSessionTarget, "Waiting for samples...");
        co_return MediaResult<void>{};
      }
      // since is taken now and position is left alone, so the time spent waiting does not count as
      // media time.
      state = state.play_when_ready ? ClockState{ClockState::Kind::Running, clock.now(), false} : ClockState{};
    }
    // Runs in Paused too, which is how the picture appears after a seek without playing. At most
    // one frame per source is sent in a step.
    for (auto& v : videos) {
      if (v.last_presented && v.last_presented->second == generation && v.last_presented->first >= video_time - 0.01)
        continue;
      for (;;) {
        auto head = v.samples.peek();
        if (!head || !*head) {
          // The queue ran dry, so the clock stops until it has refilled. position must take over
          // the time of this step, since current_time() reads nothing else once the clock has
          // stopped.
          if (running() && !v.ended) {
            log::debug(kSessionTarget, "Video source is lagging, waiting for samples... {}", v.ended);
            position = time;
            state = ClockState{ClockState::Kind::Waiting, {}, true};
          }
          break;
        }
        const auto& item = **head;
        // ended is set before the next peek finds the queue empty; otherwise the end of the video
        // would be taken for a lagging source.
        if (item.is_end()) {
          (void)v.samples.take();
          if (item.generation == generation) v.ended = true;
          continue;
        }
        if (item.generation != generation) {
          (void)v.samples.take();
          continue;
        }
        const double t = seconds_of(item.payload->sample->time());
        // Frames more than 10 ms behind are dropped in a row, so a late video catches up within
        // one step. At a video time of 1.025 s the frame at 1.000 is dropped and the one at 1.033
        // is shown, as it lies within the 10 ms allowed ahead. A frame further ahead stays queued,
        // because peek() does not remove it.
        if (t < video_time - 0.01) {
          (void)v.samples.take();
          continue;
        }
        if (t > video_time + 0.01) break;
        // item refers to the copy held in head, so it stays valid after take() has removed the
        // queued one.
        v.last_presented = {t, generation};
        PlaybackEvent e{PlaybackEvent::Kind::VideoFrame};
        e.source_id = v.source->id();
        e.sample = item.payload->sample;
        e.attachment = item.payload->attachment;
        (void)v.samples.take();
        auto sent = co_await send(std::move(e));
        if (!sent) co_return sent;
        break;
      }
    }
    co_return co_await time_update(false);
  }
};

asio::awaitable<void> run(std::shared_ptr<Session> s) {
  if (!s->commands) {
    PlaybackEvent e{PlaybackEvent::Kind::Error};
    e.error = MediaError{"request_rx not found in context", {}, 0};
    (void)co_await s->send(std::move(e));
    co_return;
  }
  auto commands = std::move(*s->commands);
  s->commands.reset();
  async::Interval ticks(s->clock, kStepPeriod, async::MissedTicks::Burst);
  std::vector<PlaybackCommand> queue;
  // The cancel (the session dropped, and with it, as a rule, the event receiver) ends the loop
  // one way wherever it stands: it is looked at before every command and step, and before a
  // failure is reported, since the work under way fails once the receiver has gone.
  for (;;) {
    if (s->cancel.is_cancelled()) break;
    while (auto c = commands.try_recv()) queue.push_back(*c);
    coalesce_commands(queue);
    MediaResult<void> outcome;
    if (!queue.empty()) {
      // One command per pass: whatever arrives while it is handled is read and coalesced with the
      // rest before the next one starts, so an outdated seek still in the queue is never carried
      // out.
      const PlaybackCommand c = queue.front();
      queue.erase(queue.begin());
      outcome = co_await s->handle(c);
    } else {
      // The draw stays fair between the commands and the steps; the cancel wins whichever it
      // looked at first.
      auto event = co_await async::select_random(s->cancel, commands, ticks);
      if (s->cancel.is_cancelled()) break;
      if (event.index() == 1) {
        auto& c = std::get<1>(event);
        if (!c) {
          log::debug(kSessionTarget, "Playback request channel closed");
          co_return;
        }
        // Not handled here but sent round the loop, so that it is coalesced with commands that
        // arrived right behind it.
        queue.push_back(*c);
        continue;
      }
      outcome = co_await s->step();
    }
    // A failed command or step is reported and the loop goes on; only an event channel that no
    // longer accepts the report ends it here.
    if (!outcome && !s->cancel.is_cancelled()) {
      PlaybackEvent e{PlaybackEvent::Kind::Error};
      e.error = outcome.error();
      auto sent = co_await s->events.send(std::move(e));
      if (!sent) {
        log::error(kSessionTarget, "Failed to send error event to event channel: {}", sent.error().text());
        co_return;
      }
    }
  }
  log::debug(kSessionTarget, "Playback session terminated");
}

}  // namespace

// A command is dropped if a later one has the same class, and the survivors keep their order: seek
// 1, play, seek 2, pause becomes seek 2, pause.
void coalesce_commands(std::vector<PlaybackCommand>& queue) {
  std::vector<PlaybackCommand> kept;
  for (size_t i = 0; i < queue.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < queue.size() && !later; ++j)
      later = command_class(queue[j].kind) == command_class(queue[i].kind);
    if (!later) kept.push_back(queue[i]);
  }
  queue = std::move(kept);
}

struct PlaybackSession::Parts {
  std::vector<std::unique_ptr<audio_sink::AudioSink>> sinks;
  async::CancellationToken cancel;
  async::Sender<PlaybackCommand> commands;
  async::Receiver<PlaybackEvent> events;
};

PlaybackSession::PlaybackSession(Parts parts)
    : sinks_(std::move(parts.sinks)), cancel_(std::move(parts.cancel)), commands_(std::move(parts.commands)),
      events_(std::move(parts.events)) {}

PlaybackSession::~PlaybackSession() {
  // Cancelling comes first, so that when a send fails for want of a receiver, the loop already
  // sees the cancel and ends without reporting an error.
  cancel_.cancel();
  events_.reset();
  // Closing a sink joins its output thread, which may be waiting for a lock on the audio stages;
  // the session task never queues for those locks, so the join can finish.
  sinks_.clear();
}

MediaResult<async::Receiver<PlaybackEvent>> PlaybackSession::take_events() {
  if (!events_) return sample::media_fail("events already taken");
  auto rx = std::move(*events_);
  events_.reset();
  return rx;
}

// Does not wait: a command that finds the queue full or the session closed is logged and lost, and
// the caller is not told.
void PlaybackSession::queue(PlaybackCommand c) {
  auto sent = commands_.try_send(c);
  if (sent) return;
  const bool full = sent.error().is_full();
  const char* state = full ? "Playback session channel is full" : "Playback session closed";
  switch (c.kind) {
    case PlaybackCommand::Kind::Play: log::error(kSessionTarget, "{}, cannot play", state); break;
    case PlaybackCommand::Kind::Pause: log::error(kSessionTarget, "{}, cannot pause", state); break;
    case PlaybackCommand::Kind::Seek: log::error(kSessionTarget, "{}, cannot seek to time {}", state, c.value); break;
    case PlaybackCommand::Kind::SetPlaybackSpeed:
      log::error(kSessionTarget, "{}, cannot set playback speed", state);
      break;
  }
}

void PlaybackSession::play() { queue({PlaybackCommand::Kind::Play}); }
void PlaybackSession::pause() { queue({PlaybackCommand::Kind::Pause}); }
void PlaybackSession::seek(double time) { queue({PlaybackCommand::Kind::Seek, time}); }
void PlaybackSession::set_playback_speed(double speed) { queue({PlaybackCommand::Kind::SetPlaybackSpeed, speed}); }

asio::awaitable<MediaResult<std::unique_ptr<PlaybackSession>>> playback_session_new(
    std::vector<std::shared_ptr<PlaybackVideoSource>> video_sources,
    std::vector<std::shared_ptr<PlaybackAudioSource>> audio_sources, PlaybackSessionOptions options) {
  async::Channel<PlaybackEvent> events(kEventCapacity);
  async::Channel<PlaybackCommand> commands(kCommandCapacity);
  // Carries device losses from the sinks' callbacks to step(), which turns them into Error events.
  async::Channel<MediaError> sink_errors(8);
  auto s = std::make_shared<Session>(Session{{}, {}, options.clock, options.clock.now(), {}, {}, {},
                                             events.sender, std::move(commands.receiver),
                                             std::move(sink_errors.receiver)});
  for (auto& v : video_sources) {
    auto [tx, rx] = playback_channel<VideoPayload>(kVideoChannelCapacity);
    auto [utx, urx] = playback_channel<VideoPayload>(kVideoChannelCapacity);
    auto started = co_await v->start_video(std::move(tx), std::move(utx));
    if (!started) co_return std::unexpected(started.error());
    s->videos.push_back(VideoEntry{std::nullopt, std::move(rx), std::move(urx), std::nullopt, v, false});
  }
  std::vector<std::unique_ptr<audio_sink::AudioSink>> sinks;
  for (auto& a : audio_sources) {
    auto [tx, rx] = playback_channel<AudioPayload>(kAudioChannelCapacity);
    auto started = co_await a->start_audio(std::move(tx));
    if (!started) co_return std::unexpected(started.error());
    auto channel = std::make_shared<AudioChannel>(std::move(rx), kAudioChannelCapacity, options.clock);
    auto tempo = std::make_shared<TempoStage>(channel);
    s->audios.push_back(AudioEntry{a, channel, tempo});
    audio_sink::AudioSinkConfig config{options.override_device_name, tempo, options.host,
                                       [tx = sink_errors.sender, report = options.on_device_lost](
                                           const audio_host::HostError& e) {
                                         // The callback hears of the loss even if the channel is
                                         // full; the Error event is then dropped, because
                                         // try_send() does not wait for room.
                                         if (report) report(e);
                                         (void)tx.try_send(MediaError{e.message, {}, 0});
                                       }};
    // The sink may ask for samples before the session task runs. AudioChannel starts with a clock
    // that is not playing, so it hands out nothing until a step has set one.
    auto sink = audio_sink::audio_sink_new(std::move(config));
    if (!sink) co_return std::unexpected(sink.error());
    sinks.push_back(std::move(*sink));
  }
  // The latency of the first sink stands for all of them; without audio sources it stays 0 and
  // video follows the plain clock.
  if (!sinks.empty()) s->output_latency = sinks.front()->config().output_latency;
  auto executor = co_await asio::this_coro::executor;
  // Started only after everything that can fail has succeeded, so an early return leaves no task
  // behind. The task shares ownership of the Session and may outlive the PlaybackSession.
  async::spawn_detached(executor, run(s));
  PlaybackSession::Parts parts{std::move(sinks), s->cancel, std::move(commands.sender), std::move(events.receiver)};
  co_return std::make_unique<PlaybackSession>(std::move(parts));
}

}  // namespace ostrel::playback
