// The parts of the local capture service that need no capture server: start-time alignment,
// sync adjustments, the audio meter's measures, the encode workers (with scripted encoders),
// the recording session's timing over pauses (virtual clock), the capture options, and the
// service loop itself on a virtual clock with no capture devices.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/service/gen/local_capture_json.hpp"
#include "service/services/local_capture/level_meter.hpp"
#include "service/services/local_capture/record/session.hpp"
#include "service/services/local_capture/record/start_times.hpp"
#include "service/services/local_capture/service.hpp"
#include "service/services/local_capture/sync_adjustment.hpp"

namespace ostrel::service::local_capture {
namespace {

class FakeSource final : public capture::NativeSource {
 public:
  FakeSource(std::string id, capture::NativeSourceKind kind, std::optional<capture::SourceTransport> transport = {})
      : id_(std::move(id)), kind_(kind), transport_(transport) {}
  std::string id() const override { return id_; }
  std::string name() const override { return id_; }
  capture::NativeSourceKind kind() const override { return kind_; }
  std::optional<capture::SourceTransport> transport() const override { return transport_; }

 private:
  std::string id_;
  capture::NativeSourceKind kind_;
  std::optional<capture::SourceTransport> transport_;
};

capture::SharedSource source(std::string id, capture::NativeSourceKind kind) {
  return std::make_shared<FakeSource>(std::move(id), kind);
}

sample::AudioSamplePtr audio_at(int64_t nanos, uint64_t frames = 480, float value = 0.5f) {
  return std::make_shared<sample::OwnedAudioSample>(std::vector<float>(frames * 2, value), time::Time{nanos, 1000000000}, 2,
                                                    48000);
}
// A 2 x 2 picture whose pixels all hold `mark`, which tells it apart from the others.
sample::VideoSamplePtr video_at(int64_t nanos, uint8_t mark = 0) {
  return std::make_shared<sample::OwnedVideoSample>(
      2, 2, time::Time{nanos, 1000000000}, sample::VideoPixelFormat::BGRA,
      std::vector<sample::OwnedVideoSample::Plane>{{std::vector<uint8_t>(16, mark), 8}});
}

// ---- start-time alignment --------------------------------------------------------------

struct StartCase {
  std::vector<std::pair<std::string, double>> starts;
  std::vector<double> offsets;
};

TEST(StartTimes, ClustersAreShiftedOntoTheLargestAndOffsetsFollowInputOrder) {
  const std::vector<StartCase> cases = {
      {{}, {}},
      {{{"a", 5.0}}, {0.0}},
      {{{"a", 1.0}, {"b", 3.5}}, {2.5, 0.0}},
      {{{"a", 0.0}, {"b", 10.0}}, {10.0, 0.0}},            // 10 s apart: one cluster
      {{{"a", 0.0}, {"b", 10.000001}}, {0.0, 0.0}},        // just over: two, the earlier is the reference
      {{{"a", 0.0}, {"b", 5.0}, {"c", 12.0}}, {5.0, 0.0, 5.0}},
      {{{"a", 0.0}, {"b", 8.0}, {"c", 16.0}}, {8.0, 0.0, 8.0}},  // measured from the cluster's first start
      {{{"a", 100.0}, {"b", 0.0}}, {0.0, 0.0}},
      {{{"a", 50.0}, {"b", 0.0}, {"c", 52.0}}, {2.0, 2.0, 0.0}},
  };
  for (const auto& c : cases) {
    std::vector<SourceStartTime> input;
    for (const auto& [id, t] : c.starts) input.push_back({id, t});
    const auto out = normalize_start_times(input);
    ASSERT_EQ(out.size(), c.offsets.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].source_id, c.starts[i].first);
      EXPECT_NEAR(out[i].offset, c.offsets[i], 1e-9) << "case of " << c.starts.size() << ", source " << i;
    }
  }
}

// ---- sync adjustments ------------------------------------------------------------------

TEST(SyncAdjustment, ExplicitRequestsWinAndBluetoothNeedsTheOption) {
  struct Case {
    std::vector<LocalCaptureSyncAdjustmentRequest> requests;
    bool option;
    bool bluetooth;
    std::optional<std::pair<int32_t, LocalCaptureSyncAdjustmentReason>> expected;
  };
  using R = LocalCaptureSyncAdjustmentReason;
  const std::vector<Case> cases = {
      {{{"m", 40}}, true, true, {{40, R::Explicit}}},
      {{{"m", 0}}, true, true, {{0, R::Explicit}}},
      {{}, true, true, {{-150, R::Bluetooth}}},
      {{}, false, true, std::nullopt},
      {{}, true, false, std::nullopt},
      {{{"other", 10}, {"m", 20}, {"m", 30}}, false, false, {{20, R::Explicit}}},
  };
  for (const auto& c : cases) {
    LocalCaptureArgs args;
    args.sync_adjustments = c.requests;
    args.enable_bluetooth_microphone_sync_adjustment = c.option;
    SyncAdjustments registry;
    register_source_adjustment(registry, args, "m", c.bluetooth);
    const auto* entry = registry.find("m");
    ASSERT_EQ(entry != nullptr, c.expected.has_value());
    if (entry) {
      EXPECT_EQ(entry->adjustment_ms, c.expected->first);
      EXPECT_EQ(entry->reason, c.expected->second);
    }
  }
}

TEST(SyncAdjustment, SamplesAreShiftedInTheirOwnTimescale) {
  struct Case {
    int32_t ms;
    time::Time in;
    time::Time out;
  };
  const std::vector<Case> cases = {
      {250, {1000, 1000}, {1250, 1000}},
      {-250, {1000, 1000}, {750, 1000}},
      {-150, {480000, 48000}, {472800, 48000}},
      {-150, {1, 1000000000}, {1 - 150000000, 1000000000}},
  };
  for (const auto& c : cases) {
    SyncAdjustments registry;
    registry.register_adjustment("s", c.ms, LocalCaptureSyncAdjustmentReason::Explicit);
    auto audio = std::make_shared<sample::OwnedAudioSample>(std::vector<float>(2), c.in, 1, 48000);
    EXPECT_EQ(registry.adjust("s", sample::AudioSamplePtr(audio))->time(), c.out);
  }
  // No entry, or 0 ms: the very same sample.
  SyncAdjustments registry;
  registry.register_adjustment("zero", 0, LocalCaptureSyncAdjustmentReason::Explicit);
  auto video = video_at(5);
  EXPECT_EQ(registry.adjust("zero", video), video);
  EXPECT_EQ(registry.adjust("none", video), video);
  EXPECT_EQ(registry.list().size(), 1u);
}

// ---- audio meter -----------------------------------------------------------------------

TEST(AudioMeter, WeightingFilterAndHistogram) {
  auto refused = AWeightedSnrMeter::create(2000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "AWeightingFilter: Fs=2000 too low to normalize at 1 kHz (needs Fs > 2000).");
  EXPECT_TRUE(AWeightedSnrMeter::create(2001));
  for (const auto& [fs, block] : std::vector<std::pair<uint32_t, uint64_t>>{{48000, 1584}, {44100, 1455}, {16000, 528}}) {
    auto m = AWeightedSnrMeter::create(fs);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->block_length(), block) << fs;
  }
  auto m = AWeightedSnrMeter::create(48000);
  EXPECT_NEAR(m->magnitude_at(1000), 1.0, 1e-9);
  EXPECT_FALSE(m->estimate_snr_db(0.2f));
  // Two blocks 20 dB apart: k = 1, the loudest against the quietest.
  m->add_block(1e-4 * 100, 100);
  EXPECT_FALSE(m->estimate_snr_db(0.2f));
  m->add_block(1e-2 * 100, 100);
  ASSERT_TRUE(m->estimate_snr_db(0.2f));
  EXPECT_NEAR(*m->estimate_snr_db(0.2f), 20.0f, 1e-3);
}

TEST(AudioMeter, TicksDiscardTheBacklogThenMeasureAndGate) {
  SourceLevelState state("s", 48000, 1);
  state.push(std::vector<float>(4800, 0.5f));
  EXPECT_FALSE(state.tick(0.033f));  // the first tick starts the source and drops what was there
  EXPECT_EQ(state.buffered(), 0u);
  EXPECT_FALSE(state.tick(0.033f));  // nothing buffered
  // Silence: -200 dB, never admitted by the gate.
  state.push(std::vector<float>(1584, 0.0f));
  auto silent = state.tick(0.033f);
  ASSERT_TRUE(silent);
  EXPECT_NEAR(silent->lufs_db, -200.0f, 1e-3);
  EXPECT_TRUE(std::isinf(state.stats().overall_lufs_db));
  // -20 dB admitted; then -30 dB falls below the gate (overall - 10) and leaves it unchanged.
  state.push(std::vector<float>(1584, 0.1f));
  ASSERT_TRUE(state.tick(0.033f));
  EXPECT_NEAR(state.stats().overall_lufs_db, -20.0f, 0.01);
  state.push(std::vector<float>(1584, std::sqrt(0.001f)));
  auto quiet = state.tick(0.033f);
  ASSERT_TRUE(quiet);
  EXPECT_NEAR(quiet->lufs_db, -30.0f, 0.01);
  EXPECT_NEAR(state.stats().overall_lufs_db, -20.0f, 0.01);
  EXPECT_NEAR(state.stats().max_peak, 0.1f, 1e-6);
  // The ring keeps at most 24000 frames.
  state.push(std::vector<float>(30000, 0.2f));
  EXPECT_EQ(state.buffered(), kMeterRingFrames);
}

// The level is that of the mono mix the clips' decoder gives the audio filters: a stereo pair at
// 1/sqrt(2) each, so two identical channels measure 3 dB above either channel alone.
TEST(AudioMeter, TheLevelIsOfTheDecodersMonoMix) {
  struct Row {
    const char* rule;
    uint32_t channels;
    std::vector<float> frame;  // one frame, repeated
    float lufs_db;
  };
  const Row rows[] = {
      {"mono", 1, {0.1f}, -20.0f},
      {"stereo with identical channels", 2, {0.1f, 0.1f}, -16.99f},
      {"stereo with one silent channel", 2, {0.1f, 0.0f}, -23.01f},
      {"stereo in opposite phase", 2, {0.1f, -0.1f}, -200.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    SourceLevelState state("s", 48000, row.channels);
    ASSERT_FALSE(state.tick(0.033f));  // starts the source
    std::vector<float> values;
    for (int i = 0; i < 1584; ++i) values.insert(values.end(), row.frame.begin(), row.frame.end());
    state.push(values);
    auto level = state.tick(0.033f);
    ASSERT_TRUE(level);
    EXPECT_NEAR(level->lufs_db, row.lufs_db, 0.01);
    EXPECT_NEAR(state.stats().max_peak, 0.1f, 1e-6) << "the peak is the loudest channel's";
  }
}

TEST(AudioMeter, RestartedStatisticsCoverOnlyWhatFollows) {
  // A loud first take, then a quiet second one in the same service run: the second take's
  // figures must not keep the first take's level or peak.
  SourceLevelState state("s", 48000, 1);
  state.push(std::vector<float>(1584, 0.0f));
  ASSERT_FALSE(state.tick(0.033f));  // starts the source
  state.push(std::vector<float>(1584, 0.5f));
  ASSERT_TRUE(state.tick(0.033f));
  EXPECT_NEAR(state.stats().overall_lufs_db, -6.02f, 0.01);
  EXPECT_NEAR(state.stats().max_peak, 0.5f, 1e-6);

  state.restart_statistics();
  EXPECT_TRUE(std::isinf(state.stats().overall_lufs_db));
  EXPECT_EQ(state.stats().max_peak, 0.0f);
  EXPECT_FALSE(state.stats().snr_db);
  // Levels go on at once (the source stays started); -30 dB is admitted by the fresh gate.
  state.push(std::vector<float>(1584, std::sqrt(0.001f)));
  auto quiet = state.tick(0.033f);
  ASSERT_TRUE(quiet);
  EXPECT_NEAR(quiet->lufs_db, -30.0f, 0.01);
  EXPECT_NEAR(state.stats().overall_lufs_db, -30.0f, 0.01);
  EXPECT_NEAR(state.stats().max_peak, std::sqrt(0.001f), 1e-6);
  EXPECT_NEAR(state.stats().max_lufs_db, -30.0f, 0.01);
}

// ---- encode workers --------------------------------------------------------------------

// An encoder whose writes wait at a gate and whose calls are counted.
struct Script {
  std::mutex mutex;
  std::condition_variable cv;
  bool gate_open = true;
  int writes_started = 0;
  int written = 0;
  bool fail_write = false;
  bool finished = false;
  std::vector<time::Time> times;
  std::vector<uint64_t> frames;  // of each audio sample written
  std::vector<uint8_t> marks;    // of each video sample written (see video_at)
  // What the encoder reports as dropped.
  std::atomic<uint64_t> encoder_skipped{0};
  // The calls in order: "write <ns>" when a write has been taken, "pending" for send_pending.
  std::vector<std::string> calls;

  void open() {
    std::lock_guard lock(mutex);
    gate_open = true;
    cv.notify_all();
  }
  template <class P>
  void wait(P pred) {
    std::unique_lock lock(mutex);
    cv.wait(lock, pred);
  }
};

class ScriptedEncoder final : public encode::Encoder {
 public:
  explicit ScriptedEncoder(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  sample::MediaResult<void> write_video_sample(sample::VideoSamplePtr sample) override {
    {
      const auto lock = sample->lock();
      std::lock_guard guard(s_->mutex);
      s_->marks.push_back(lock.planes.empty() || lock.planes[0].data.empty() ? 0 : lock.planes[0].data[0]);
    }
    return write(sample->time());
  }
  sample::MediaResult<void> write_audio_sample(sample::AudioSamplePtr sample) override {
    {
      std::lock_guard lock(s_->mutex);
      s_->frames.push_back(sample->frame_count());
    }
    return write(sample->time());
  }
  sample::MediaResult<void> send_pending() override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("pending");
    s_->cv.notify_all();
    return {};
  }
  uint64_t skipped_video_samples() const override { return s_->encoder_skipped.load(); }
  sample::MediaResult<void> finish() override {
    std::lock_guard lock(s_->mutex);
    s_->finished = true;
    s_->cv.notify_all();
    return {};
  }

 private:
  sample::MediaResult<void> write(time::Time t) {
    std::unique_lock lock(s_->mutex);
    ++s_->writes_started;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->gate_open; });
    if (s_->fail_write) return sample::media_fail("disk full");
    ++s_->written;
    s_->times.push_back(t);
    s_->calls.push_back("write " + std::to_string(t.value));
    s_->cv.notify_all();
    return {};
  }
  std::shared_ptr<Script> s_;
};

EncoderFactory scripted(std::shared_ptr<Script> script) {
  return [script](encode::EncoderOptions) -> sample::MediaResult<std::unique_ptr<encode::Encoder>> {
    return std::make_unique<ScriptedEncoder>(script);
  };
}

// One runtime for the whole binary: worker threads wake its waiters from their own threads, and
// a runtime destroyed right after a wake-up would leave them touching freed memory.
asio::io_context& shared_runtime() {
  static asio::io_context io;
  return io;
}

template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context& io = shared_runtime();
  io.restart();
  auto handle = async::spawn(io, std::move(task));
  std::optional<T> out;
  async::spawn_detached(io, [](auto h, std::optional<T>& o) -> asio::awaitable<void> {
    auto joined = co_await h.join();
    if (joined) o.emplace(std::move(*joined));
  }(std::move(handle), out));
  io.run();
  return std::move(*out);
}

// A take of the given sources (id, file extension), one media each ("m1", "m2", ...), written
// nowhere: the encoders are scripted.
LocalCaptureRecordingOptions unwritten_take(const std::vector<std::pair<std::string, std::string>>& sources) {
  LocalCaptureRecordingOptions options;
  options.context = {"p", "s", "t"};
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string media = "m" + std::to_string(i + 1);
    options.destination_ids[sources[i].first] = media;
    options.destination_paths[media] = "/unused/" + media + sources[i].second;
  }
  return options;
}

TEST(EncodeWorker, AFullQueueSkipsOnlyTheSampleAndFinalisationReportsTheWorker) {
  auto script = std::make_shared<Script>();
  script->gate_open = false;
  auto worker = block_on(spawn_encode_worker({}, "w", scripted(script)));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(offer_audio_sample(*worker, audio_at(0)));
  script->wait([&] { return script->writes_started == 1; });  // the worker holds the first one
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(offer_audio_sample(*worker, audio_at(i))) << i;
  auto refused = offer_audio_sample(*worker, audio_at(21));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Skipped sample");
  script->open();
  std::vector<EncodeWorker> workers;
  workers.push_back(std::move(*worker));
  std::vector<size_t> finalized;
  auto done = block_on(finalize_encode_workers(workers, [&](size_t i) -> std::expected<void, EncodeWorkerError> {
    finalized.push_back(i);
    return {};
  }));
  EXPECT_TRUE(done);
  EXPECT_EQ(finalized, std::vector<size_t>{0});
  EXPECT_EQ(script->written, 21);
  EXPECT_TRUE(script->finished);
}

// An audio worker's queue is bounded by the sound it holds: a stream's first half second, which
// arrives in one burst, fits whole (a queue of 20 chunks held 0.2 s of it); past 2 s a chunk
// is refused.
TEST(EncodeWorker, AnAudioWorkersQueueHoldsTwoSecondsOfSound) {
  auto script = std::make_shared<Script>();
  script->gate_open = false;
  encode::EncoderOptions options;
  options.audio = encode::AudioCodec::Wav;
  auto worker = block_on(spawn_encode_worker(options, "mic", scripted(script)));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(offer_audio_sample(*worker, audio_at(0)));
  script->wait([&] { return script->writes_started == 1; });  // taken: no longer queued
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(offer_audio_sample(*worker, audio_at(i * 10'000'000))) << i;
  auto refused = offer_audio_sample(*worker, audio_at(201 * 10'000'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Skipped sample");
  // Each chunk taken makes room for as much sound again.
  script->open();
  script->wait([&] { return script->written == 201; });
  EXPECT_TRUE(offer_audio_sample(*worker, audio_at(202 * 10'000'000)));
  std::vector<EncodeWorker> workers;
  workers.push_back(std::move(*worker));
  EXPECT_TRUE(block_on(finalize_encode_workers(workers, [](size_t) -> std::expected<void, EncodeWorkerError> {
    return {};
  })));
  EXPECT_EQ(script->written, 202);
}

// The worker tells its encoder to send on a frame it is still converting only once nothing is
// queued: samples that queued up while it was busy are written back to back first.
TEST(EncodeWorker, TheEncoderSendsItsPendingFrameWhenTheQueueIsEmpty) {
  auto script = std::make_shared<Script>();
  script->gate_open = false;
  auto worker = block_on(spawn_encode_worker({}, "w", scripted(script)));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(offer_video_sample(*worker, video_at(0)));
  script->wait([&] { return script->writes_started == 1; });  // the worker holds the first one
  ASSERT_TRUE(offer_video_sample(*worker, video_at(1)));
  ASSERT_TRUE(offer_video_sample(*worker, video_at(2)));
  script->open();
  script->wait([&] { return !script->calls.empty() && script->calls.back() == "pending" && script->written == 3; });
  std::vector<std::string> calls;
  {
    std::lock_guard lock(script->mutex);
    calls = script->calls;
  }
  // A "pending" may come before the first sample, as the worker starts with an empty queue.
  const auto first_write = std::find(calls.begin(), calls.end(), "write 0");
  ASSERT_NE(first_write, calls.end());
  EXPECT_EQ(std::vector<std::string>(first_write, calls.end()),
            (std::vector<std::string>{"write 0", "write 1", "write 2", "pending"}));
  std::vector<EncodeWorker> workers;
  workers.push_back(std::move(*worker));
  EXPECT_TRUE(block_on(finalize_encode_workers(workers, [](size_t) -> std::expected<void, EncodeWorkerError> {
    return {};
  })));
  EXPECT_TRUE(script->finished);
}

TEST(EncodeWorker, StartFailuresCrashesAndForcedFinalisation) {
  // The encoder cannot be made: the start fails with its error.
  EncoderFactory failing = [](encode::EncoderOptions) -> sample::MediaResult<std::unique_ptr<encode::Encoder>> {
    return sample::media_fail("cannot open file");
  };
  auto failed = block_on(spawn_encode_worker({}, "w", failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cannot open file");

  // A write fails: the thread ends, and finalisation reports the crash.
  auto crashing = std::make_shared<Script>();
  crashing->fail_write = true;
  auto worker = block_on(spawn_encode_worker({}, "c", scripted(crashing)));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(offer_video_sample(*worker, video_at(0)));
  std::vector<EncodeWorker> workers;
  workers.push_back(std::move(*worker));
  auto done = block_on(finalize_encode_workers(workers, [](size_t) -> std::expected<void, EncodeWorkerError> { return {}; }));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Worker crashed");

  // Dropped without Finalize: the worker finishes its file by itself.
  auto dropped = std::make_shared<Script>();
  {
    auto w = block_on(spawn_encode_worker({}, "d", scripted(dropped)));
    ASSERT_TRUE(w);
  }
  dropped->wait([&] { return dropped->finished; });
}

// ---- recording session -----------------------------------------------------------------

TEST(RecordingSession, TimesAreRebasedOverPausesAndCursorEventsOfScreensWithoutAFileAreIgnored) {
  asio::io_context& io = shared_runtime();
  async::VirtualClock clock;
  auto script = std::make_shared<Script>();
  async::Channel<MediaUpdate> updates(16);
  const auto options = unwritten_take({{"mic", ".wav"}, {"screen", ".mp4"}});
  auto mic = source("mic", capture::NativeSourceKind::Microphone);
  auto screen = source("screen", capture::NativeSourceKind::Display);
  const int64_t t0 = 1'000'000'000'000;
  RecordingSession::Start start{options, {mic, screen}, updates.sender, clock, io.get_executor(), scripted(script),
                                time::Time{t0, 1000000000}};
  CachedFrames cached;
  auto started = block_on(RecordingSession::start(std::move(start), cached));
  ASSERT_TRUE(started) << started.error().text();
  auto& session = **started;

  ASSERT_TRUE(session.handle_audio_sample("mic", audio_at(t0)));
  ASSERT_TRUE(session.handle_video_sample("screen", video_at(t0 + 5'000'000)));
  // Both have started: the offsets go out (the screen started 5 ms later).
  io.restart();
  io.run();
  std::map<std::string, double> offsets;
  while (auto u = updates.receiver.try_recv()) offsets[u->source_id] = *u->offset;
  EXPECT_NEAR(offsets["mic"], 0.005, 1e-9);
  EXPECT_NEAR(offsets["screen"], 0.0, 1e-9);

  session.pause();
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(session.handle_audio_sample("mic", audio_at(t0 + 1'500'000'000)));  // paused: counted, dropped
  session.resume();
  ASSERT_TRUE(session.handle_audio_sample("mic", audio_at(t0 + 3'000'000'000)));
  // The screen has no cursor file: its cursor events are ignored, not an error.
  capture::CursorEvent cursor{screen, time::Time{t0 + 3'000'000'000, 1000000000}, 10, 10, 100, 100, 0, 2};
  EXPECT_TRUE(session.handle_cursor_event(cursor));
  EXPECT_EQ(session.metrics().paused.at("mic"), 1u);
  EXPECT_EQ(session.metrics().total.at("mic"), 3u);

  auto final_updates = block_on(session.finalize(cached, {{"mic", AudioStats{-9, 0.5f, -8, 30.0f}}}));
  ASSERT_TRUE(final_updates) << final_updates.error().text();
  ASSERT_EQ(final_updates->size(), 2u);
  // Rebased: 3 s after the start with a 2 s pause is 1 s, plus the packet's 10 ms.
  EXPECT_EQ((*final_updates)[0].source_id, "mic");
  EXPECT_NEAR(*(*final_updates)[0].duration, 1.01, 1e-9);
  ASSERT_TRUE((*final_updates)[0].audio_stats);
  EXPECT_EQ((*final_updates)[0].audio_stats->snr_db, 30.0f);
  EXPECT_FALSE((*final_updates)[1].audio_stats);
  std::vector<int64_t> written;
  for (const auto& t : script->times) written.push_back(t.value);
  EXPECT_NE(std::find(written.begin(), written.end(), t0 + 1'000'000'000), written.end());
}

TEST(RecordingSession, AStillScreenIsRepeatedFromItsCachedFrameAndEndsAtTheStop) {
  // The screen's last frame arrived 5 s before the take; nothing new comes during the 2 s take.
  asio::io_context& io = shared_runtime();
  async::VirtualClock clock;
  auto script = std::make_shared<Script>();
  async::Channel<MediaUpdate> updates(16);
  const auto options = unwritten_take({{"screen", ".mp4"}});
  const int64_t t0 = 1'000'000'000'000;
  CachedFrames cached;
  cached["screen"] = CachedFrame{video_at(t0), clock.now()};
  clock.advance(std::chrono::seconds(5));
  RecordingSession::Start start{options, {source("screen", capture::NativeSourceKind::Display)}, updates.sender, clock,
                                io.get_executor(), scripted(script), time::Time{t0 + 5'000'000'000, 1000000000}};
  auto started = block_on(RecordingSession::start(std::move(start), cached));
  ASSERT_TRUE(started) << started.error().text();
  auto& session = **started;
  // Repeated only once it is a full interval old; paused, not at all.
  for (int step = 1; step <= 8; ++step) {
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(session.repeat_still_frames(cached, std::chrono::milliseconds(250)));
  }
  session.pause();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(session.repeat_still_frames(cached, std::chrono::milliseconds(250)));
  session.resume();
  clock.advance(std::chrono::milliseconds(200));
  auto final_updates = block_on(session.finalize(cached, {}));
  ASSERT_TRUE(final_updates) << final_updates.error().text();
  // The jump-start at 5 s, repeats at 5.3 and 5.6 s of capture time, the last frame at the stop
  // (7 s of capture time less the 1 s pause): the take lasts its 1 s of recording, and the age
  // of the cached frame at the start is not counted again at the stop.
  std::vector<double> written;
  for (const auto& t : script->times) written.push_back(double(t.value - t0) / 1e9);
  const std::vector<double> expected = {5.0, 5.3, 5.6, 6.0};
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(written[i], expected[i], 1e-6) << i;
  ASSERT_EQ(final_updates->size(), 1u);
  EXPECT_NEAR(*(*final_updates)[0].duration, 1.0 + 1.0 / 60, 1e-6);
}

// A take of the microphone "mic" and the camera "camera", each on a scripted encoder, whose
// start on the capture clock is kStart.
struct MicAndCameraTake {
  static constexpr int64_t kStart = 1'000'000'000'000;
  asio::io_context& io = shared_runtime();
  async::VirtualClock clock;
  std::shared_ptr<Script> mic = std::make_shared<Script>(), camera = std::make_shared<Script>();
  async::Channel<MediaUpdate> updates{16};
  CachedFrames cached;
  std::unique_ptr<RecordingSession> session;

  ::testing::AssertionResult start() {
    EncoderFactory encoders = [mic = mic, camera = camera](encode::EncoderOptions o)
        -> sample::MediaResult<std::unique_ptr<encode::Encoder>> {
      return std::make_unique<ScriptedEncoder>(o.audio ? mic : camera);
    };
    RecordingSession::Start start{unwritten_take({{"mic", ".wav"}, {"camera", ".mp4"}}),
                                  {source("mic", capture::NativeSourceKind::Microphone),
                                   source("camera", capture::NativeSourceKind::Camera)},
                                  updates.sender,
                                  clock,
                                  io.get_executor(),
                                  std::move(encoders),
                                  time::Time{kStart, 1000000000}};
    auto started = block_on(RecordingSession::start(std::move(start), cached));
    if (!started) return ::testing::AssertionFailure() << started.error().text();
    session = std::move(*started);
    return ::testing::AssertionSuccess();
  }
  // The start offsets sent so far, by source.
  std::map<std::string, double> offsets() {
    io.restart();
    io.run();
    std::map<std::string, double> out;
    while (auto u = updates.receiver.try_recv()) {
      if (u->offset) out[u->source_id] = *u->offset;
    }
    return out;
  }
  // The times its encoder was given, from the start.
  static std::vector<int64_t> written(const Script& script) {
    std::vector<int64_t> out;
    for (const auto& t : script.times) out.push_back(t.value - kStart);
    return out;
  }
};

// A take holds what was captured from its start on. Sound from before it (a microphone's first
// half second arrives late, in one burst) is left out, and the chunk that spans the start keeps
// its frames from the start; a camera's first frame from before the start is shown from the
// start, its other early frames are left out. Then the offsets agree.
TEST(RecordingSession, SamplesCapturedBeforeTheTakeAreLeftOutOrCutAtItsStart) {
  MicAndCameraTake take;
  ASSERT_TRUE(take.start());
  auto& session = *take.session;
  const int64_t start_ns = MicAndCameraTake::kStart;

  // Chunks of 10 ms (480 frames at 48 kHz) by their first frame's time from the start.
  struct Chunk {
    int64_t at_ns;
    std::optional<int64_t> written_at_ns;  // none: left out
    uint64_t written_frames;
  };
  const std::vector<Chunk> chunks = {
      {-500'000'000, std::nullopt, 0},  // the burst's first chunk, half a second old
      {-20'000'000, std::nullopt, 0},
      {-10'000'000, std::nullopt, 0},  // ends where the take begins
      {-2'500'000, 0, 360},            // spans the start: its last 7.5 ms
      {7'500'000, 7'500'000, 480},
  };
  for (const auto& c : chunks) ASSERT_TRUE(session.handle_audio_sample("mic", audio_at(start_ns + c.at_ns)));
  // Camera frames 1/30 s apart: the one captured 20 ms before the start is shown from it.
  for (int64_t at : {-53'333'333, -20'000'000, 13'333'333}) {
    ASSERT_TRUE(session.handle_video_sample("camera", video_at(start_ns + at)));
  }
  ASSERT_TRUE(session.handle_video_sample("camera", video_at(start_ns - 5'000'000)));  // late, and before the start
  EXPECT_EQ(take.offsets(), (std::map<std::string, double>{{"mic", 0.0}, {"camera", 0.0}}));
  EXPECT_EQ(session.before_start("mic"), 4u);
  EXPECT_EQ(session.before_start("camera"), 2u);

  auto final_updates = block_on(session.finalize(take.cached, {}));
  ASSERT_TRUE(final_updates) << final_updates.error().text();
  std::vector<int64_t> expected_times;
  std::vector<uint64_t> expected_frames;
  for (const auto& c : chunks) {
    if (!c.written_at_ns) continue;
    expected_times.push_back(*c.written_at_ns);
    expected_frames.push_back(c.written_frames);
  }
  EXPECT_EQ(MicAndCameraTake::written(*take.mic), expected_times);
  EXPECT_EQ(take.mic->frames, expected_frames);
  EXPECT_EQ(MicAndCameraTake::written(*take.camera), (std::vector<int64_t>{0, 13'333'333}));
  // The microphone's file lasts from the start to its last chunk's end.
  ASSERT_EQ(final_updates->size(), 2u);
  EXPECT_EQ((*final_updates)[0].source_id, "mic");
  EXPECT_NEAR(*(*final_updates)[0].duration, 0.0175, 1e-9);
}

// Of a camera's frames captured before the take, the latest is the one on screen at the start:
// it is recorded from the start when the camera's first frame of the take comes, or when the
// take pauses or stops before that. A first frame of the take less than the encoder's step
// (1/120 s) after the start stands for the start itself, so that two frames never share a step.
TEST(RecordingSession, TheFrameOnScreenAtTheStartIsRecordedFromIt) {
  enum class Then { Nothing, Pause, Stop };
  struct Frame {
    int64_t at_ns;  // from the start
    uint8_t mark;
  };
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    Then then;
    std::vector<int64_t> written_ns;
    std::vector<uint8_t> written_marks;
    uint64_t before_start;
    double camera_starts_after_mic;  // seconds
  };
  const std::vector<Row> rows = {
      {"the latest early frame, then the take's", {{-53'333'333, 1}, {-20'000'000, 2}, {13'333'333, 3}}, Then::Nothing,
       {0, 13'333'333}, {2, 3}, 1, 0.0},
      {"a first frame just after the start takes its place", {{-29'000'000, 1}, {4'000'000, 2}, {37'333'333, 3}},
       Then::Nothing, {4'000'000, 37'333'333}, {2, 3}, 1, 0.004},
      {"a first frame one step after the start", {{-25'000'000, 1}, {8'400'000, 2}}, Then::Nothing, {0, 8'400'000},
       {1, 2}, 0, 0.0},
      {"an early frame and a late one from before the start", {{-10'000'000, 1}, {20'000'000, 2}, {-5'000'000, 3}},
       Then::Nothing, {0, 20'000'000}, {1, 2}, 1, 0.0},
      {"only an early frame, then a stop", {{-10'000'000, 1}}, Then::Stop, {0}, {1}, 0, 0.0},
      {"only an early frame, then a pause", {{-10'000'000, 1}}, Then::Pause, {0}, {1}, 0, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MicAndCameraTake take;
    ASSERT_TRUE(take.start());
    auto& session = *take.session;
    const int64_t start_ns = MicAndCameraTake::kStart;
    ASSERT_TRUE(session.handle_audio_sample("mic", audio_at(start_ns)));
    for (const auto& f : row.frames) ASSERT_TRUE(session.handle_video_sample("camera", video_at(start_ns + f.at_ns, f.mark)));
    if (row.then == Then::Pause) {
      session.pause();
      // A frame of the pause is not recorded.
      ASSERT_TRUE(session.handle_video_sample("camera", video_at(start_ns + 30'000'000, 9)));
    }
    auto final_updates = block_on(session.finalize(take.cached, {}));
    ASSERT_TRUE(final_updates) << final_updates.error().text();
    auto offsets = take.offsets();
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_NEAR(offsets["mic"] - offsets["camera"], row.camera_starts_after_mic, 1e-9);
    EXPECT_EQ(MicAndCameraTake::written(*take.camera), row.written_ns);
    EXPECT_EQ(take.camera->marks, row.written_marks);
    EXPECT_EQ(session.before_start("camera"), row.before_start);
  }
}

// The session's skipped figure counts the samples a full queue refused and those the source's
// encoder dropped (two frames on one step of its time base).
TEST(RecordingSession, TheSkippedFigureCountsTheEncodersOwnDrops) {
  asio::io_context& io = shared_runtime();
  async::VirtualClock clock;
  auto script = std::make_shared<Script>();
  async::Channel<MediaUpdate> updates(16);
  const auto options = unwritten_take({{"screen", ".mp4"}});
  const int64_t t0 = 1'000'000'000'000;
  RecordingSession::Start start{options, {source("screen", capture::NativeSourceKind::Display)}, updates.sender, clock,
                                io.get_executor(), scripted(script), time::Time{t0, 1000000000}};
  CachedFrames cached;
  auto started = block_on(RecordingSession::start(std::move(start), cached));
  ASSERT_TRUE(started) << started.error().text();
  auto& session = **started;
  script->encoder_skipped = 2;
  ASSERT_TRUE(session.handle_video_sample("screen", video_at(t0)));
  // Finalising joins the worker, which has read its encoder's count after its last write.
  ASSERT_TRUE(block_on(session.finalize(cached, {})));
  EXPECT_EQ(session.skipped("screen"), 2u);
  log::Capture logs;
  session.log_metrics();
  EXPECT_TRUE(logs.contains(log::Level::Info, "- [screen] total: 1, paused: 0, out of order: 0, encoder skipped: 2"));
}

TEST(RecordingSession, MissingDestinationsFailTheStart) {
  asio::io_context& io = shared_runtime();
  async::Channel<MediaUpdate> updates(16);
  struct Case {
    std::map<std::string, std::string> ids;
    std::map<std::string, std::filesystem::path> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {}, "No destination ID for source mic"},
      {{{"mic", "m1"}}, {}, "No destination path for media ID m1"},
  };
  for (const auto& c : cases) {
    LocalCaptureRecordingOptions options;
    options.destination_ids = c.ids;
    options.destination_paths = c.paths;
    RecordingSession::Start start{options, {source("mic", capture::NativeSourceKind::Microphone)}, updates.sender,
                                  async::Clock::steady(), io.get_executor(), scripted(std::make_shared<Script>())};
    CachedFrames none;
    auto started = block_on(RecordingSession::start(std::move(start), none));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
  }
}

// ---- capture options -------------------------------------------------------------------

TEST(LocalCaptureOptions, QueueCapacitiesScaleWithTheSourcesOfEachKind) {
  using K = capture::NativeSourceKind;
  struct Case {
    LocalCaptureQueueConfiguration configuration;
    std::vector<K> kinds;
    size_t audio, camera, screen;
  };
  const std::vector<Case> cases = {
      {LocalCaptureQueueConfiguration::HighQuality, {}, 150, 8, 6},
      {LocalCaptureQueueConfiguration::Balanced, {K::Microphone, K::Microphone, K::Display}, 200, 6, 4},
      {LocalCaptureQueueConfiguration::HighQuality, {K::Microphone, K::Microphone, K::SystemSound}, 300, 8, 6},
      {LocalCaptureQueueConfiguration::LowMemory, {K::Display, K::Window, K::Display}, 50, 3, 6},
  };
  for (const auto& c : cases) {
    LocalCaptureArgs args;
    args.queue_configuration = c.configuration;
    std::vector<std::pair<capture::SharedSource, std::optional<LocalCaptureSourceConfiguration>>> sources;
    for (size_t i = 0; i < c.kinds.size(); ++i) sources.emplace_back(source("s" + std::to_string(i), c.kinds[i]), std::nullopt);
    const auto options = local_capture_options(args, sources, false);
    EXPECT_EQ(options.audio_queue_capacity, c.audio);
    EXPECT_EQ(options.camera_queue_capacity, c.camera);
    EXPECT_EQ(options.screen_queue_capacity, c.screen);
  }
}

// ---- the service loop on a virtual clock -----------------------------------------------

TEST(LocalCaptureLoop, ASourceWithoutPermissionIsReportedOnceAndAMissingOneAtStart) {
  asio::io_context io;
  async::VirtualClock clock;
  async::Channel<ipc::IpcServiceEnvelope> outgoing(4096);
  auto client = std::make_shared<ipc::IpcClient>(outgoing.sender, async::CancellationToken{}, std::nullopt);
  async::Channel<LocalCaptureMainMessage> main(16);
  async::CancellationToken cancel;
  LocalCaptureEnvironment environment;
  environment.clock = clock;
  environment.sources = []() -> capture::Result<std::vector<capture::NativeSourceEntry>> {
    return std::vector<capture::NativeSourceEntry>{{source("cam", capture::NativeSourceKind::Camera), false}};
  };
  environment.permissions = [] { return CapturePermissions{false, true, true}; };
  LocalCaptureArgs args;
  args.sources = {{"cam", std::nullopt}, {"gone", std::nullopt}};
  ServiceContext<LocalCaptureMainMessage> context{client, std::move(main.receiver), cancel};
  auto task = async::spawn(io, local_capture_service_main(args, std::move(context), environment));
  async::advance_and_run(io, clock, std::chrono::seconds(15));
  cancel.cancel();
  async::run_ready(io);
  std::map<std::string, int> errors;
  int statuses = 0;
  while (auto envelope = outgoing.receiver.try_recv()) {
    if (envelope->kind != ipc::IpcServiceEnvelope::Kind::Payload) continue;
    auto message = json::from_tree<LocalCaptureServiceMessage>(envelope->value);
    ASSERT_TRUE(message);
    if (auto* e = message->get_if<LocalCaptureServiceMessage::ErrorPacket>()) {
      errors[*e->source + ":" + std::string(variant_name(e->error.kind()))]++;
    }
    if (auto* s = message->get_if<LocalCaptureServiceMessage::StatusUpdate>()) {
      EXPECT_TRUE(s->status.is<LocalCaptureStatus::Initializing>());
      ++statuses;
    }
  }
  EXPECT_EQ(errors, (std::map<std::string, int>{{"cam:InitializationSourceTimeout", 1}, {"gone:SourceNotFound", 1}}));
  EXPECT_GE(statuses, 15);
}

// The owner can end a session right after starting it, while the child is still starting: an
// Exit that came before the service's start-up, or while it lists the machine's sources, ends
// the service there, well, without opening any source (nothing to start, nothing to stop).
TEST(LocalCaptureLoop, AnExitBeforeTheSourcesAreOpenedEndsTheServiceWithoutOpeningThem) {
  struct Row {
    const char* name;
    bool exit_during_listing;  // else before the start-up
    int listings;
  };
  const Row rows[] = {{"exit before the start-up", false, 0}, {"exit while the sources are listed", true, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    async::VirtualClock clock;
    async::Channel<ipc::IpcServiceEnvelope> outgoing(4096);
    auto client = std::make_shared<ipc::IpcClient>(outgoing.sender, async::CancellationToken{}, std::nullopt);
    async::Channel<LocalCaptureMainMessage> main(16);
    async::CancellationToken exit;
    int listings = 0, managers = 0;
    LocalCaptureEnvironment environment;
    environment.clock = clock;
    environment.sources = [&]() -> capture::Result<std::vector<capture::NativeSourceEntry>> {
      ++listings;
      if (row.exit_during_listing) exit.cancel();
      return std::vector<capture::NativeSourceEntry>{{source("mic", capture::NativeSourceKind::Microphone), false}};
    };
    environment.create_manager = [&](capture::CaptureOptions) -> capture::Result<std::unique_ptr<capture::CaptureManager>> {
      ++managers;
      return std::unexpected(capture::Error("no capture back end in this test"));
    };
    LocalCaptureArgs args;
    args.sources = {{"mic", std::nullopt}};
    if (!row.exit_during_listing) exit.cancel();
    ServiceContext<LocalCaptureMainMessage> context{client, std::move(main.receiver), exit};
    auto ended = async::testing::start(io, local_capture_service_main(args, std::move(context), environment));
    async::run_ready(io);
    ASSERT_TRUE(ended->done);
    ASSERT_TRUE(ended->value);
    EXPECT_TRUE(ended->value->has_value()) << ended->value->error().text();
    EXPECT_EQ(listings, row.listings);
    EXPECT_EQ(managers, 0);
  }
}

}  // namespace
}  // namespace ostrel::service::local_capture
