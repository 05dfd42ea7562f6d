#include "ostrel/playback/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_sources.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/audio_host/null_host.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::playback {
namespace {

using K = PlaybackEvent::Kind;
using testing::FakeAudioSource;
using testing::FakeVideoSource;

TEST(CoalesceCommands, KeepsTheLastOfEachClass) {
  using C = PlaybackCommand::Kind;
  std::vector<PlaybackCommand> q{{C::Seek, 1}, {C::Play}, {C::Seek, 2}, {C::Pause}};
  coalesce_commands(q);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].kind, C::Seek);
  EXPECT_EQ(q[0].value, 2);
  EXPECT_EQ(q[1].kind, C::Pause);
  std::vector<PlaybackCommand> r{{C::SetPlaybackSpeed, 2}, {C::Play}, {C::SetPlaybackSpeed, 1.5}};
  coalesce_commands(r);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].value, 1.5);
}

class SessionTest : public async::testing::IoTest {
 protected:
  async::VirtualClock clock_;
  std::shared_ptr<audio_host::NullHost> host_ =
      audio_host::NullHost::create(audio_host::NullHost::standard_devices(), "Null Output", clock_);
  std::string device_ = "Null Output";
  std::unique_ptr<PlaybackSession> session_;
  std::optional<async::Receiver<PlaybackEvent>> events_;
  std::vector<PlaybackEvent> seen_;

  void open(std::vector<std::shared_ptr<PlaybackVideoSource>> videos,
            std::vector<std::shared_ptr<PlaybackAudioSource>> audios) {
    PlaybackSessionOptions options{std::nullopt, host_, clock_, {}};
    auto made = async::testing::run_to_end(io, playback_session_new(std::move(videos), std::move(audios), options));
    ASSERT_TRUE(made.has_value()) << made.error().chain();
    session_ = std::move(*made);
    auto ev = session_->take_events();
    ASSERT_TRUE(ev.has_value());
    events_.emplace(std::move(*ev));
    EXPECT_FALSE(session_->take_events().has_value());
  }
  // Runs the session for `d` in 5 ms steps, collecting its events.
  void run_for(std::chrono::milliseconds d) {
    for (auto t = std::chrono::milliseconds(0); t < d; t += std::chrono::milliseconds(5)) {
      async::advance_and_run(io, clock_, std::chrono::milliseconds(5));
      // The sink's output thread runs the periods due by now; the session's lock waits it may
      // hand a lock to are run meanwhile.
      while (!host_->wait_caught_up(device_, std::chrono::milliseconds(0))) {
        async::run_ready(io);
        std::this_thread::yield();
      }
      collect();
    }
  }
  void collect() {
    async::run_ready(io);
    while (auto e = events_->try_recv()) {
      seen_.push_back(std::move(*e));
      async::run_ready(io);
    }
  }
  std::vector<K> kinds(bool with_time_updates = false) const {
    std::vector<K> out;
    for (auto& e : seen_)
      if (with_time_updates || e.kind != K::TimeUpdate) out.push_back(e.kind);
    return out;
  }
  std::vector<double> frame_times() const {
    std::vector<double> out;
    for (auto& e : seen_)
      if (e.kind == K::VideoFrame) out.push_back(double(e.sample->time().value) / 1e6);
    return out;
  }
};

TEST_F(SessionTest, NoSourcesEndsAtTheFirstStep) {
  open({}, {});
  run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kinds(), (std::vector<K>{K::Ended}));
}

TEST_F(SessionTest, VideoFramesShownOnceWhenDueThenEnded) {
  auto video = std::make_shared<FakeVideoSource>(std::vector<double>{0.0, 0.1, 0.2, 0.3});
  open({video}, {});
  run_for(std::chrono::milliseconds(10));  // paused at 0: the first frame is shown
  EXPECT_EQ(kinds(), (std::vector<K>{K::VideoFrame}));
  session_->play();
  run_for(std::chrono::milliseconds(600));
  EXPECT_EQ(frame_times(), (std::vector<double>{0.0, 0.1, 0.2, 0.3}));
  EXPECT_EQ(kinds(), (std::vector<K>{K::VideoFrame, K::Playing, K::VideoFrame, K::VideoFrame, K::VideoFrame, K::Ended}));
  // Time updates: the forced one at Play, then at most every 50 ms.
  std::vector<double> updates;
  for (auto& e : seen_)
    if (e.kind == K::TimeUpdate) updates.push_back(e.time);
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[0], 0.0);
  EXPECT_LE(updates.size(), 1 + 600 / 50u);
}

TEST_F(SessionTest, PlayAfterTheEndRestartsFromTheStart) {
  auto video = std::make_shared<FakeVideoSource>(std::vector<double>{0.0, 0.1, 0.2, 0.3});
  open({video}, {});
  session_->play();
  run_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kinds().back(), K::Ended);
  seen_.clear();
  session_->play();
  run_for(std::chrono::milliseconds(500));
  // Playing, then the media plays again from 0 (never Playing with nothing playing).
  EXPECT_EQ(kinds(), (std::vector<K>{K::Playing, K::VideoFrame, K::VideoFrame, K::VideoFrame, K::VideoFrame, K::Ended}));
  EXPECT_EQ(frame_times(), (std::vector<double>{0.0, 0.1, 0.2, 0.3}));
  EXPECT_EQ(video->seeks.back(), 0.0);
}

TEST_F(SessionTest, PlayPauseStateTable) {
  auto video = std::make_shared<FakeVideoSource>(std::vector<double>{0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8});
  open({video}, {});
  session_->pause();  // paused already: no event (the frame at 0 is shown)
  run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kinds(), (std::vector<K>{K::VideoFrame}));
  session_->play();
  run_for(std::chrono::milliseconds(120));
  session_->play();  // running: nothing
  run_for(std::chrono::milliseconds(20));
  session_->pause();
  run_for(std::chrono::milliseconds(200));  // the clock stands: no more frames
  EXPECT_EQ(kinds(), (std::vector<K>{K::VideoFrame, K::Playing, K::VideoFrame, K::Paused}));
  double paused_at = 0;
  for (auto& e : seen_)
    if (e.kind == K::TimeUpdate) paused_at = e.time;
  EXPECT_NEAR(paused_at, 0.14, 0.011);
  seen_.clear();
  // A seek while paused shows the frame at the new position and stays paused; a frame more than
  // 10 ms early is dropped, one more than 10 ms later stays queued.
  session_->seek(0.605);
  run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kinds(), (std::vector<K>{K::VideoFrame}));
  EXPECT_EQ(frame_times(), (std::vector<double>{0.6}));
  seen_.clear();
  session_->seek(0.65);
  run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kinds(), (std::vector<K>{}));  // 0.6 too early for 0.65, 0.7 too late
}

TEST_F(SessionTest, SeekAfterTheEndAnnouncesTheIntention) {
  auto video = std::make_shared<FakeVideoSource>(std::vector<double>{0.0, 0.01, 0.02, 0.03});
  open({video}, {});
  session_->play();
  run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kinds().back(), K::Ended);
  seen_.clear();
  session_->seek(0.0);
  run_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(kinds().empty());
  EXPECT_EQ(kinds().front(), K::Paused);
}

TEST_F(SessionTest, UrgentFramesAndSpeedChanges) {
  auto video = std::make_shared<FakeVideoSource>(std::vector<double>{0.0, 0.5, 1.0});
  open({video}, {});
  session_->play();
  run_for(std::chrono::milliseconds(100));
  video->send_urgent(7.0);
  run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(frame_times().back(), 7.0);
  seen_.clear();
  session_->set_playback_speed(1.005);  // within 0.01: nothing
  run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(kinds(true).empty());
  session_->set_playback_speed(2.0);
  run_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.front().kind, K::TimeUpdate);
  EXPECT_EQ(seen_.front().playback_speed, 2.0);
  EXPECT_NEAR(seen_.front().time, 0.105, 0.011);  // continuous across the change
  run_for(std::chrono::milliseconds(200));  // 0.2 s at speed 2: the frame at 0.5 is due
  EXPECT_EQ(frame_times().back(), 0.5);
}

TEST_F(SessionTest, AudioOnlyWaitsForSevenItemsPlaysAndEnds) {
  // 20 samples of 0.1 s of a constant level.
  auto audio = std::make_shared<FakeAudioSource>(20, 4800, 48000, [](size_t) { return 0.5f; });
  open({}, {audio});
  ASSERT_EQ(session_->sinks().size(), 1u);
  EXPECT_EQ(session_->sinks()[0]->config().sample_rate, 44100u);
  session_->play();
  run_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(kinds(), (std::vector<K>{K::Playing, K::Ended}));
  // The sink played the level (resampled to 44.1 kHz stereo at -3 dB per channel for mono input).
  auto rec = host_->recording("Null Output");
  float peak = 0;
  for (float v : rec.values) peak = std::max(peak, v);
  EXPECT_NEAR(peak, 0.5f * float(M_SQRT1_2), 0.02f);
}

TEST_F(SessionTest, DeviceLossIsReportedAndPlaybackGoesOnOnTheDefaultDevice) {
  auto ranges = audio_host::NullHost::standard_devices()[0].ranges;
  host_ = audio_host::NullHost::create({{"A", ranges, true, false}, {"B", ranges, true, false}}, "A", clock_);
  device_ = "A";
  auto audio = std::make_shared<FakeAudioSource>(200, 4800, 48000, [](size_t) { return 0.5f; });
  open({}, {audio});
  session_->play();
  run_for(std::chrono::milliseconds(300));
  host_->set_default("B");
  host_->unplug("A");
  device_ = "B";
  // The sink reopens on its own thread; the loss reaches the session's next steps.
  while (session_->sinks()[0]->reopened() == 0) std::this_thread::yield();
  host_->clear_recording("B");
  run_for(std::chrono::milliseconds(300));
  std::vector<std::string> errors;
  for (auto& e : seen_)
    if (e.kind == K::Error) errors.push_back(e.error->message);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"The requested device is no longer available. For example, it has been unplugged."}));
  float peak = 0;
  for (float v : host_->recording("B").values) peak = std::max(peak, v);
  EXPECT_GT(peak, 0.3f);  // the source plays on the new device
}

TEST_F(SessionTest, DroppingTheSessionClosesTheEvents) {
  open({}, {});
  session_.reset();
  run_for(std::chrono::milliseconds(10));
  auto rx = events_->try_recv();
  while (rx) rx = events_->try_recv();
  EXPECT_TRUE(rx.error().is_closed());
}

// Dropping the session (its cancel, and the event receiver gone with it) ends the loop one way,
// wherever it stands: the debug line "Playback session terminated", never the error of an event
// that could not be sent. In one row the drop comes before the loop looks again, with a command
// queued and a step due; in the other the loop is sending an event into a full event queue
// (nobody reads it). The rows are repeated, so that a loop that let a draw decide between the
// cancel and its work would be caught handling a command for a receiver that has gone.
TEST_F(SessionTest, DroppingTheSessionEndsItsLoopOneWay) {
  struct Row {
    const char* label;
    bool while_sending;
  };
  std::vector<double> times;
  for (int i = 0; i < 100; ++i) times.push_back(0.01 * i);
  for (const Row row : {Row{"before the loop looks", false}, Row{"while the loop sends an event", true}}) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      log::Capture capture;
      seen_.clear();
      open({std::make_shared<FakeVideoSource>(times)}, {});
      run_for(std::chrono::milliseconds(10));  // the frame at 0 is shown; the loop waits
      if (row.while_sending) {
        session_->play();
        // The events pile up; once the queue is full, a time update at the latest (one every
        // 50 ms while playing) finds no room and the loop waits in its send.
        while (events_->len() < kEventCapacity) async::advance_and_run(io, clock_, kStepPeriod);
        for (int i = 0; i < 20; ++i) async::advance_and_run(io, clock_, kStepPeriod);
      } else {
        session_->play();
        clock_.advance(kStepPeriod);
      }
      session_.reset();
      events_.reset();
      async::run_ready(io);
      EXPECT_EQ(capture.count(log::Level::Debug, "Playback session terminated"), 1u);
      EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to send error event to event channel"));
    }
  }
}

}  // namespace
}  // namespace ostrel::playback
