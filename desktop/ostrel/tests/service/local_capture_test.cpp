// The local capture service as the main process drives it: a real service child (this binary
// in its service role) capturing a private Xvfb display, a private PulseAudio server (a tone on
// the virtual microphone and on the default output) and the synthetic camera. Takes are
// recorded, paused, resumed and stopped, and their files decoded; then the faults: a child
// killed mid-take (also while the screen shows a still picture), a window closed during a take,
// a source that never delivers, a source that is not there, starts that fail part-way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <atomic>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "../../../media/ostrel-capture/tests/pulse.hpp"
#include "../../../media/ostrel-capture/tests/xvfb.hpp"
#include "ostrel/audio_stats/audio_stats.hpp"
#include "ostrel/capture/camera.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/cursor_format/cursor_format.hpp"
#include "ostrel/decode/probe.hpp"
#include "ostrel/recovery/recovery.hpp"
#include "support.hpp"

namespace ostrel::service::testing {
namespace {

using Capture = ServiceHandle<LocalCaptureKind>;
using Message = LocalCaptureServiceMessage;
namespace fs = std::filesystem;

constexpr const char* kMic = "ci_mic";
constexpr const char* kSystem = "global://";

LocalCaptureArgs capture_args(const std::vector<std::string>& ids) {
  LocalCaptureArgs args;
  for (const auto& id : ids) args.sources.push_back({id, std::nullopt});
  args.queue_configuration = LocalCaptureQueueConfiguration::HighQuality;
  return args;
}

struct Take {
  std::string name;
  std::vector<std::string> sources;
  std::set<std::string> cursor;  // sources with a cursor file
};

class LocalCaptureTest : public ServiceFixture {
 public:
  void SetUp() override {
    ServiceFixture::SetUp();
    ::setenv("OSTREL_SYNTHETIC_CAMERA", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_SYNTHETIC_CAMERA");
    ServiceFixture::TearDown();
  }

  std::string path(const std::string& take, const std::string& source, const char* ext) const {
    std::string name = source;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return dir + "/" + take + "-" + name + ext;
  }

  // One media id per source ("<take>-<source>"); video to MP4, audio to WAV.
  LocalCaptureRecordingOptions options(const Take& take, const std::map<std::string, bool>& audio) const {
    LocalCaptureRecordingOptions o;
    o.context = {"project", "scene", take.name};
    for (const auto& id : take.sources) {
      const std::string media = take.name + "-" + id;
      o.destination_ids[id] = media;
      o.destination_paths[media] = path(take.name, id, audio.count(id) && audio.at(id) ? ".wav" : ".mp4");
      if (take.cursor.count(id)) o.destination_cursor_tracking_paths[media] = path(take.name, id, ".cursor");
    }
    o.preferred_video_encoder = StoreVideoEncoderKind::Hardware;
    return o;
  }

  // The service of `sources`, its log (its standard error, inherited from this process while it
  // is spawned) written to `log_file`.
  Capture spawn_logged(const std::vector<std::string>& sources, const std::string& log_file) {
    const int saved = ::dup(2);
    const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out, 0) << log_file;
    if (out >= 0) ::dup2(out, 2);
    auto service = spawn<LocalCaptureKind>(capture_args(sources));
    ::dup2(saved, 2);
    ::close(saved);
    if (out >= 0) ::close(out);
    return service;
  }

  // Takes messages until `done` accepts one; every message seen is kept in `seen`.
  bool until(async::Receiver<Message>& rx, const std::function<bool(const Message&)>& done) {
    for (;;) {
      auto message = run(rx.recv());
      if (!message) return false;
      seen.push_back(*message);
      if (done(*message)) return true;
    }
  }
  static bool is_status(const Message& m, LocalCaptureStatus::Kind kind) {
    auto* s = m.get_if<Message::StatusUpdate>();
    return s && s->status.kind() == kind;
  }
  static double recording_time(const Message& m) {
    auto* s = m.get_if<Message::StatusUpdate>();
    auto* r = s ? s->status.get_if<LocalCaptureStatus::Recording>() : nullptr;
    return r ? r->time : -1;
  }
  // The start offsets of `count` sources of take `name`.
  std::map<std::string, double> offsets(async::Receiver<Message>& rx, const std::string& name, size_t count) {
    std::map<std::string, double> out;
    EXPECT_TRUE(until(rx, [&](const Message& m) {
      if (auto* u = m.get_if<Message::MediaUpdates>(); u && u->context.take_id == name) {
        for (const auto& update : u->updates) {
          if (update.offset) out[update.source_id] = *update.offset;
        }
      }
      return out.size() == count;
    }));
    return out;
  }
  std::vector<MediaUpdate> final_updates(async::Receiver<Message>& rx, const std::string& name) {
    std::vector<MediaUpdate> out;
    EXPECT_TRUE(until(rx, [&](const Message& m) {
      auto* u = m.get_if<Message::MediaUpdates>();
      if (!u || u->context.take_id != name || u->updates.empty() || !u->updates[0].duration) return false;
      out = u->updates;
      return true;
    }));
    return out;
  }
  // Ends the service while taking its messages, and gives how it ended. A child that goes on
  // sending (previews) while it ends must not be held back by a full queue that nobody reads:
  // its sends would block, its end would be forced, and the handle's pump would wait on that
  // queue for ever.
  template <class Handle>
  ServiceStatus end_service(Handle& service, async::Receiver<Message>& rx) {
    auto ending = [&]() -> asio::awaitable<ServiceStatus> {
      auto executor = co_await asio::this_coro::executor;
      auto terminating = async::spawn(executor, service_terminate(service, std::chrono::seconds(30)));
      while (auto message = co_await rx.recv()) {
      }
      (void)co_await terminating.join();
      co_return co_await service_wait_exited(service);
    };
    return run(ending());
  }
  size_t count_errors(const std::string& source, LocalCaptureError::Kind kind) const {
    size_t n = 0;
    for (const auto& m : seen) {
      if (auto* e = m.get_if<Message::ErrorPacket>(); e && e->source == source && e->error.kind() == kind) ++n;
    }
    return n;
  }

  std::vector<Message> seen;
};

std::string display_id() {
  auto screens = capture::list_screen_sources();
  if (!screens) return {};
  for (const auto& s : *screens) {
    if (s->kind() == capture::NativeSourceKind::Display) return s->id();
  }
  return {};
}

void fake_move(capture::testing::Painter& p, int16_t x, int16_t y) {
  xcb_test_fake_input(p.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, p.root(), x, y, 0);
  p.sync();
}

// The complete media-data boxes of an MP4 file that may still be being written: the fragments
// that a reader (and recovery) can use.
size_t complete_fragments(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::error_code ec;
  const uint64_t length = fs::file_size(file, ec);
  uint64_t at = 0;
  size_t fragments = 0;
  for (;;) {
    unsigned char head[16];
    in.seekg(std::streamoff(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    uint64_t size = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
    }
    if (size < 8 || at + size > length) break;
    if (std::string(reinterpret_cast<char*>(head + 4), 4) == "mdat") ++fragments;
    at += size;
  }
  return fragments;
}

// The time of every video packet of a file and whether it is a keyframe, by ffprobe.
std::vector<std::pair<double, bool>> video_packets(const std::string& file) {
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" + file + "'";
  std::vector<std::pair<double, bool>> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    const auto comma = text.find(',');
    if (comma == std::string::npos) continue;
    out.emplace_back(std::strtod(text.c_str(), nullptr), text.find('K', comma) != std::string::npos);
  }
  ::pclose(pipe);
  return out;
}

size_t decoded_video_frames(const std::string& file) {
  decode::DecoderOptions decoding;
  decoding.path = file;
  decoding.streams = decode::DecodeStreams::Video;
  auto decoder = decode::open_decoder(decoding);
  if (!decoder) return 0;
  size_t frames = 0;
  for (;;) {
    auto next = (*decoder)->next_sample();
    if (!next || !*next) break;
    ++frames;
  }
  return frames;
}

TEST_F(LocalCaptureTest, RecordsPausesResumesAndStopsATakeOfEverySourceKind) {
#if defined(__SANITIZE_THREAD__)
  // The take runs in real time: at ThreadSanitizer's speed the encoders cannot keep up, and the
  // durations and levels this test checks would measure the slowdown instead.
  GTEST_SKIP() << "the real-time take is not run under ThreadSanitizer";
#endif
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  capture::testing::TonePlayer mic_tone("ci_tone", 0.5f);
  capture::testing::TonePlayer output_tone("ci_out", 0.25f);
  capture::testing::Painter p;
  const xcb_window_t win = p.window(100, 100, 320, 240, 0x3366ff, "moving");
  const std::string display = display_id();
  ASSERT_FALSE(display.empty());
  const std::string window = std::to_string(win);
  const std::string camera(capture::kSyntheticCameraId);
  const std::vector<std::string> all = {display, window, camera, kMic, kSystem};
  const std::map<std::string, bool> audio = {{kMic, true}, {kSystem, true}};

  auto service = spawn<LocalCaptureKind>(capture_args(all));
  auto rx = std::move(*run(take_service_receiver(service)));
  // Asked before any source has delivered: the start waits for readiness without holding up
  // the samples that bring it.
  const Take first{"first", all, {display}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {all, options(first, audio)}}})));
  ASSERT_TRUE(until(rx, [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Recording); }));
  std::set<std::string> ready;
  size_t previews = 0;
  for (const auto& m : seen) {
    if (auto* r = m.get_if<Message::SourceReady>()) {
      EXPECT_TRUE(ready.insert(r->source).second) << r->source;
    }
    if (m.is<Message::PreviewVideoPacket>()) ++previews;
  }
  EXPECT_EQ(ready, std::set<std::string>(all.begin(), all.end()));
  const auto sync = std::find_if(seen.begin(), seen.end(), [](const Message& m) { return m.is<Message::SyncAdjustmentUpdated>(); });
  ASSERT_NE(sync, seen.end());
  EXPECT_TRUE(sync->get_if<Message::SyncAdjustmentUpdated>()->adjustments.empty());

  // Every source has started once the offsets arrive. The screens start from their cached frame,
  // which may be older than the take; all starts lie in one cluster, the latest at offset 0.
  auto starts = offsets(rx, "first", all.size());
  double zero_offsets = 0;
  for (const auto& [id, offset] : starts) {
    EXPECT_GE(offset, 0.0) << id;
    EXPECT_LE(offset, 10.0) << id;
    if (offset == 0.0) ++zero_offsets;
  }
  EXPECT_GE(zero_offsets, 1);

  // The cursor and the window move, one step per status tick (the cursor is sampled, so moves
  // closer together may merge); then a pause of at least one status tick.
  const std::vector<std::pair<int16_t, int16_t>> moves = {{300, 200}, {640, 360}, {900, 500}};
  for (size_t i = 0; i < moves.size(); ++i) {
    fake_move(p, moves[i].first, moves[i].second);
    p.move_resize(win, 100 + 50 * int32_t(i), 100, 320, 240);
    int statuses = 0;
    ASSERT_TRUE(until(rx, [&](const Message& m) { return recording_time(m) >= 0 && ++statuses == 2; }));
  }
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::PauseRecording{}})));
  int paused = 0;
  ASSERT_TRUE(until(rx, [&](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Paused) && ++paused == 2; }));
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::ResumeRecording{}})));
  ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 3.0; }));
  double recorded = 0;
  for (const auto& m : seen) recorded = std::max(recorded, recording_time(m));

  // A second start during the take: the running take is finished and reported first.
  const Take second{"second", {display, kMic}, {}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {second.sources, options(second, audio)}}})));
  auto updates = final_updates(rx, "first");
  ASSERT_EQ(updates.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& u = updates[i];
    EXPECT_EQ(u.source_id, all[i]);  // in worker order
    EXPECT_EQ(u.media_id, "first-" + all[i]);
    EXPECT_FALSE(u.offset);
    // Every source ends at the stop: its duration less its start offset is the time recorded
    // since the latest start, which the status had counted (without the pause) to `recorded`.
    const double since_latest_start = *u.duration - starts[u.source_id];
    EXPECT_GE(since_latest_start, recorded - 1.0) << u.source_id;
    EXPECT_LT(since_latest_start, recorded + 1.5) << u.source_id;
    const bool is_audio = audio.count(u.source_id) > 0;
    const std::string file = path("first", u.source_id, is_audio ? ".wav" : ".mp4");
    auto probed = decode::probe_media(file);
    ASSERT_TRUE(probed) << file << ": " << probed.error().chain();
    EXPECT_EQ(probed->has_video, !is_audio) << file;
    EXPECT_EQ(probed->has_audio, is_audio) << file;
    if (is_audio) {
      // A WAV file lasts as long as reported, within one 10 ms packet.
      EXPECT_NEAR(probed->duration, *u.duration, 0.011) << file;
      continue;
    }
    // The video decodes.
    decode::DecoderOptions decoding;
    decoding.path = file;
    decoding.streams = decode::DecodeStreams::Video;
    auto decoder = decode::open_decoder(decoding);
    ASSERT_TRUE(decoder) << decoder.error().chain();
    size_t frames = 0;
    for (;;) {
      auto next = (*decoder)->next_sample();
      ASSERT_TRUE(next) << next.error().chain();
      if (!*next) break;
      ++frames;
    }
    EXPECT_GE(frames, 2u) << file;
    // The file spans the take: from its start (the jump-start frame stands for the still screen
    // at that instant) to the stop, within one frame and the last packet.
    EXPECT_NEAR(probed->duration, *u.duration, 2.0 / 30) << file;
  }
  // The tone on the microphone: a peak of 0.5 on each of its two identical channels. The meter
  // and the file statistics measure the same mono mix (the two channels summed at -3 dB each,
  // as the clips' decoder mixes them): about -6 dB mean square.
  const auto& mic = updates[3];
  ASSERT_TRUE(mic.audio_stats);
  ASSERT_TRUE(mic.audio_stats->max_peak);
  EXPECT_NEAR(*mic.audio_stats->max_peak, 0.5, 0.05);
  ASSERT_TRUE(mic.audio_stats->overall_lufs_db);
  EXPECT_NEAR(*mic.audio_stats->overall_lufs_db, -6.02, 1.5);
  ASSERT_TRUE(mic.audio_stats->max_lufs_db);  // the loudest tick; a short one may hold only a crest
  EXPECT_GE(*mic.audio_stats->max_lufs_db, *mic.audio_stats->overall_lufs_db);
  ASSERT_TRUE(mic.audio_stats->snr_db);
  auto file_stats = audio_stats::compute_media_audio_stats(path("first", kMic, ".wav"), 48000);
  ASSERT_TRUE(file_stats) << file_stats.error().chain();
  EXPECT_NEAR(file_stats->max_peak, 0.5 * M_SQRT2, 0.1);
  EXPECT_NEAR(file_stats->overall_lufs_db, -6.02, 1.0);
  // The cursor file of the display holds the moves; the window has no cursor file.
  auto reader = cursor::cursor_file_open(path("first", display, ".cursor"));
  ASSERT_TRUE(reader) << reader.error().message;
  std::set<std::pair<float, float>> positions;
  for (;;) {
    auto event = cursor::cursor_file_read(*reader);
    ASSERT_TRUE(event) << event.error().message;
    if (!*event) break;
    EXPECT_GE((*event)->time.value, 0);
    positions.insert({(*event)->x, (*event)->y});
  }
  for (const auto& [x, y] : moves) EXPECT_TRUE(positions.count({float(x), float(y)})) << x << "," << y;
  EXPECT_FALSE(fs::exists(path("first", window, ".cursor")));

  // The second take runs; it is stopped and reported as well.
  ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 0.5; }));
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}})));
  auto second_updates = final_updates(rx, "second");
  ASSERT_EQ(second_updates.size(), 2u);
  ASSERT_TRUE(until(rx, [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Ready); }));
  EXPECT_GT(previews, 0u);
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));
}

// The sound of a WAV file as one mono channel, 48000 values a second, by ffmpeg.
std::vector<float> mono_samples(const std::string& file) {
  const std::string command = "ffmpeg -v error -i '" + file + "' -ac 1 -ar 48000 -f f32le - 2>/dev/null";
  std::vector<float> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  float buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  ::pclose(pipe);
  return out;
}

// The stretches of a sound that hold a tone, as [start, end) seconds: 1 ms windows whose peak
// passes a quarter of the tone's, joined where they touch.
std::vector<std::pair<double, double>> tone_stretches(const std::vector<float>& sound, float tone_peak) {
  constexpr size_t kWindow = 48;
  std::vector<std::pair<double, double>> out;
  std::optional<size_t> since;
  for (size_t at = 0; at < sound.size(); at += kWindow) {
    float peak = 0;
    for (size_t i = at; i < std::min(sound.size(), at + kWindow); ++i) peak = std::max(peak, std::abs(sound[i]));
    const bool loud = peak > tone_peak / 4;
    if (loud && !since) since = at;
    if (!loud && since) {
      out.emplace_back(double(*since) / 48000, double(at) / 48000);
      since.reset();
    }
  }
  if (since) out.emplace_back(double(*since) / 48000, double(sound.size()) / 48000);
  return out;
}

// A take asked for as soon as the service reports Ready, as the program asks for one: the
// microphone's first half second reaches the service late, in one burst of chunks up to half a
// second old, and the first of them makes it Ready. The take holds only what the microphone
// heard from the take's start on (no sound from before it, no chunk of the burst skipped, no
// hole padded): its start lies with the screen's, and every tone burst of the fixture (100 ms
// of 1 kHz every 250 ms) is in its file, whole and in its place.
TEST_F(LocalCaptureTest, ATakeStartedOnReadyHoldsTheMicrophoneFromItsStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the real-time take is not run under ThreadSanitizer";
#endif
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  constexpr double kPeriod = 0.25, kBurst = 0.1;
  constexpr float kPeak = 0.5f;
  std::vector<float> bursts(size_t(30 * 48000) * 2, 0.0f);
  for (size_t n = 0; n < bursts.size() / 2; ++n) {
    const double t = double(n) / 48000;
    if (std::fmod(t, kPeriod) >= kBurst) continue;
    bursts[2 * n] = bursts[2 * n + 1] = kPeak * float(std::sin(2.0 * M_PI * 1000.0 * t));
  }
  capture::testing::SoundPlayer player("ci_tone", std::move(bursts));
  ASSERT_TRUE(player.playing());
  const std::string display = display_id();
  ASSERT_FALSE(display.empty());
  const std::vector<std::string> sources = {display, kMic};
  const std::string log_file = dir + "/child-ready.log";
  auto service = spawn_logged(sources, log_file);
  auto rx = std::move(*run(take_service_receiver(service)));
  ASSERT_TRUE(until(rx, [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Ready); }));
  const Take take{"ready", sources, {}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {sources, options(take, {{kMic, true}})}}})));
  auto starts = offsets(rx, "ready", sources.size());
  ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 2.5; }));
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}})));
  auto updates = final_updates(rx, "ready");
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));

  // The microphone starts at the take's start, which the screen's first frame (its picture at
  // that instant) marks: not before it, and within a chunk or two after it.
  const double mic_after_screen = starts[display] - starts[kMic];
  EXPECT_GE(mic_after_screen, -0.01) << "the microphone's file begins before the take";
  EXPECT_LE(mic_after_screen, 0.02);
  std::map<std::string, double> durations;
  for (const auto& u : updates) durations[u.source_id] = u.duration.value_or(0);
  // Both end at the stop: the microphone's file is the take's length.
  EXPECT_NEAR(durations[kMic] - mic_after_screen, durations[display], 2.0 / 30);
  const auto sound = mono_samples(path("ready", kMic, ".wav"));
  EXPECT_NEAR(double(sound.size()) / 48000, durations[kMic], 0.011);

  // Every burst is whole, one period after the one before; only the first and the last may be
  // cut by the take's start and stop.
  const auto stretches = tone_stretches(sound, kPeak);
  ASSERT_GE(stretches.size(), 8u) << "the take holds " << stretches.size() << " bursts";
  for (size_t i = 1; i < stretches.size(); ++i) {
    if (i + 1 < stretches.size()) {
      EXPECT_NEAR(stretches[i].second - stretches[i].first, kBurst, 0.003) << "burst " << i << " at " << stretches[i].first;
    }
    EXPECT_NEAR(stretches[i].first - stretches[i - 1].second, kPeriod - kBurst, 0.003)
        << "the silence before burst " << i << " at " << stretches[i].first;
  }
  const double length = double(sound.size()) / 48000;
  EXPECT_NEAR(double(stretches.size()), std::ceil(length / kPeriod), 1.0);
  // The child's log: no chunk refused by a full queue, no hole filled by the padder.
  std::map<std::string, std::vector<std::string>> faults;
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);) {
    for (const char* text : {"Skipped audio sample", "padding with"}) {
      if (line.find(text) != std::string::npos) faults[text].push_back(line);
    }
  }
  for (const auto& [text, lines] : faults) ADD_FAILURE() << lines.size() << " lines \"" << text << "\", the first: " << lines[0];
}

TEST_F(LocalCaptureTest, AKilledServiceLeavesFilesThatRecover) {
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  capture::testing::TonePlayer mic_tone("ci_tone", 0.5f);
  const std::string camera(capture::kSyntheticCameraId);
  const std::vector<std::string> sources = {camera, kMic};
  auto service = spawn<LocalCaptureKind>(capture_args(sources));
  auto rx = std::move(*run(take_service_receiver(service)));
  const Take take{"killed", sources, {}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {sources, options(take, {{kMic, true}})}}})));
  offsets(rx, "killed", sources.size());
  // Killed once the camera's file holds a finished fragment (checked at each status), or after
  // 30 s of recording, which fails below.
  const std::string camera_file = path("killed", camera, ".mp4");
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const double t = recording_time(m);
    return t >= 30.0 || (t >= 1.0 && fs::exists(camera_file) && fs::file_size(camera_file) > 64 * 1024);
  }));
  ASSERT_EQ(::kill(pid_t(pid_of(service)), SIGKILL), 0);
  EXPECT_EQ(run(service_wait_exited(service)).kind, ServiceStatus::Kind::Exited);
  // Both files recover: the WAV with what was written, the fragmented MP4 up to its last
  // complete fragment (a keyframe at least every 30 frames).
  for (const auto& [source, ext] : std::vector<std::pair<std::string, std::string>>{{camera, ".mp4"}, {kMic, ".wav"}}) {
    recovery::RecoverRecordingArgs args{path("killed", source, ext.c_str()), path("recovered", source, ext.c_str()),
                                        std::nullopt};
    auto recovered = recovery::recover_recording(args);
    ASSERT_TRUE(recovered) << ext << " (" << fs::file_size(args.input_path) << " bytes): " << recovered.error().message;
    EXPECT_GT(*recovered, 0.5) << ext;
    auto probed = decode::probe_media(args.output_path);
    ASSERT_TRUE(probed) << probed.error().chain();
    EXPECT_GT(probed->duration, 0.5) << ext;
    EXPECT_EQ(probed->has_video, ext == ".mp4");
  }
}

// A service told to end while the screen keeps changing: its capture threads still deliver until
// they are stopped, which is no capture failure. The child's log (its standard error, inherited
// from this process while it is spawned) holds no error line of the screen capture.
TEST_F(LocalCaptureTest, AServiceEndedWhileTheScreenChangesLogsNoCaptureFailure) {
  OSTREL_START_XVFB(xserver);
  struct Row {
    const char* label;
    bool recording;
  };
  for (const Row& row : {Row{"idle", false}, Row{"during a take", true}}) {
    SCOPED_TRACE(row.label);
    capture::testing::Painter p;
    const xcb_window_t win = p.window(0, 0, 200, 200, 0xff0000, "moving");
    const std::string display = display_id();
    ASSERT_FALSE(display.empty());
    const std::vector<std::string> sources = {display};
    const std::string log_file = dir + "/child-" + std::string(row.recording ? "take" : "idle") + ".log";
    auto service = spawn_logged(sources, log_file);
    auto rx = std::move(*run(take_service_receiver(service)));
    ASSERT_TRUE(until(rx, [](const Message& m) { return m.is<Message::SourceReady>(); }));
    if (row.recording) {
      const Take take{"ended", sources, {}};
      ASSERT_TRUE(run(service_send_main(
          service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{{sources, options(take, {})}}})));
      ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 0.5; }));
    }
    // The window moves on its own thread until the child has ended, so that every capture thread
    // has a frame to deliver whenever the service ends.
    std::atomic<bool> ended{false};
    std::thread mover([&] {
      capture::testing::Painter painter;
      for (int i = 0; !ended; ++i) painter.move_resize(win, (i * 7) % 1000, 0, 200, 200);
    });
    run(service_terminate(service, std::chrono::seconds(30)));
    EXPECT_EQ(run(service_wait_exited(service)), ServiceStatus::exited(true, true));
    ended = true;
    mover.join();
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find("Error sending sample"), std::string::npos) << line;
      EXPECT_EQ(line.find("Error capturing screen"), std::string::npos) << line;
    }
  }
}

TEST_F(LocalCaptureTest, AWindowClosedDuringATakeLeavesTheTakeGoing) {
  OSTREL_START_XVFB(xserver);
  capture::testing::Painter p;
  const xcb_window_t win = p.window(50, 50, 200, 150, 0xff0000, "closing");
  const std::string display = display_id();
  const std::string window = std::to_string(win);
  const std::vector<std::string> sources = {display, window};
  auto service = spawn<LocalCaptureKind>(capture_args(sources));
  auto rx = std::move(*run(take_service_receiver(service)));
  const Take take{"closed", sources, {display}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {sources, options(take, {})}}})));
  offsets(rx, "closed", sources.size());
  p.destroy(win);
  // The take goes on: the status keeps counting after the window has gone.
  ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 2.0; }));
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}})));
  auto updates = final_updates(rx, "closed");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_GE(*updates[0].duration, 1.5);
  for (const auto& u : updates) {
    auto probed = decode::probe_media(path("closed", u.source_id, ".mp4"));
    ASSERT_TRUE(probed) << u.source_id << ": " << probed.error().chain();
  }
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));
}

TEST_F(LocalCaptureTest, ASourceThatNeverDeliversIsReportedAsTimedOut) {
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  // A source fed by a FIFO that nobody writes: listed like any microphone, never delivers.
  const std::string fifo = dir + "/silent.fifo";
  ASSERT_EQ(pulse->pactl("load-module module-pipe-source source_name=ci_silent file=" + fifo +
                         " format=float32le rate=48000 channels=2 source_properties=device.description=CI_Silent"),
            0);
  const std::string display = display_id();
  const std::vector<std::string> sources = {display, "ci_silent", "missing-source"};
  auto service = spawn<LocalCaptureKind>(capture_args(sources));
  auto rx = std::move(*run(take_service_receiver(service)));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    auto* e = m.get_if<Message::ErrorPacket>();
    return e && e->source == "ci_silent" && e->error.is<LocalCaptureError::InitializationSourceTimeout>();
  }));
  EXPECT_EQ(count_errors("missing-source", LocalCaptureError::Kind::SourceNotFound), 1u);
  bool display_ready = false;
  for (const auto& m : seen) {
    if (auto* r = m.get_if<Message::SourceReady>()) {
      EXPECT_NE(r->source, "ci_silent");
      display_ready |= r->source == display;
    }
    EXPECT_FALSE(is_status(m, LocalCaptureStatus::Kind::Ready));
  }
  EXPECT_TRUE(display_ready);
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));
}

// The child reads the machine's sources once, at its start, and keeps no thread that lists
// them again: nothing reads a later list, each listing connects to the sound server and opens
// the camera devices and the X server again, and the service's end would wait for a listing in
// progress.
TEST_F(LocalCaptureTest, TheChildListsTheSourcesOnceAndKeepsNoListingThread) {
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  auto service = spawn<LocalCaptureKind>(capture_args({display_id(), kMic}));
  auto rx = std::move(*run(take_service_receiver(service)));
  ASSERT_TRUE(until(rx, [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Ready); }));
  std::vector<std::string> threads;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_of(service)) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.push_back(name);
  }
  EXPECT_FALSE(threads.empty());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "source-manager"), 0);
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));
}

TEST_F(LocalCaptureTest, AStillScreenKilledEarlyKeepsItsVideo) {
  // Nothing on the display changes, so the capture delivers its first frame and then none. The
  // take must still reach the disk in fragments of about a second of media time.
  OSTREL_START_XVFB(xserver);
  const std::string display = display_id();
  ASSERT_FALSE(display.empty());
  const std::vector<std::string> sources = {display};
  auto service = spawn<LocalCaptureKind>(capture_args(sources));
  auto rx = std::move(*run(take_service_receiver(service)));
  const Take take{"still", sources, {}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {sources, options(take, {})}}})));
  // Killed after 2 s of recording once two fragments are complete, or after 30 s, which fails.
  const std::string file = path("still", display, ".mp4");
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const double t = recording_time(m);
    return t >= 30.0 || (t >= 2.0 && complete_fragments(file) >= 2);
  }));
  const size_t fragments = complete_fragments(file);
  ASSERT_EQ(::kill(pid_t(pid_of(service)), SIGKILL), 0);
  EXPECT_EQ(run(service_wait_exited(service)).kind, ServiceStatus::Kind::Exited);
  ASSERT_GE(fragments, 2u) << "no fragment reached the disk of a still screen";

  recovery::RecoverRecordingArgs args{file, path("recovered", display, ".mp4"), std::nullopt};
  auto recovered = recovery::recover_recording(args);
  ASSERT_TRUE(recovered) << fs::file_size(file) << " bytes: " << recovered.error().message;
  EXPECT_GE(*recovered, 0.9);
  EXPECT_GE(decoded_video_frames(args.output_path), 2u);
  // A keyframe, where a fragment begins, once a second of media time has passed since the last:
  // every other frame lies within a second of the keyframe before it.
  const auto packets = video_packets(args.output_path);
  ASSERT_GE(packets.size(), 2u);
  EXPECT_TRUE(packets[0].second);
  EXPECT_NEAR(packets[0].first, 0.0, 1e-3);
  double last_key = packets[0].first;
  size_t keys = 0;
  for (const auto& [time, key] : packets) {
    if (key) {
      last_key = time;
      ++keys;
    } else {
      EXPECT_LT(time - last_key, 1.0 + 1e-3) << "a frame at " << time << " s without a keyframe since " << last_key;
    }
  }
  EXPECT_GE(keys, 2u);
}

TEST_F(LocalCaptureTest, AMissingSourceIsReportedOnceAndTheOthersRecord) {
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  capture::testing::TonePlayer mic_tone("ci_tone", 0.5f);
  const std::string display = display_id();
  ASSERT_FALSE(display.empty());
  const std::vector<std::string> sources = {display, kMic, "missing-source"};
  auto service = spawn<LocalCaptureKind>(capture_args(sources));
  auto rx = std::move(*run(take_service_receiver(service)));
  // The take names the missing source as well, as the main process asks for what it was given.
  const Take take{"partial", sources, {display}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {sources, options(take, {{kMic, true}})}}})));
  // The start waits for readiness at most 5 s; 20 statuses later it has either started or not.
  int statuses = 0;
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    return is_status(m, LocalCaptureStatus::Kind::Recording) || (m.is<Message::StatusUpdate>() && ++statuses >= 20);
  }));
  ASSERT_TRUE(is_status(seen.back(), LocalCaptureStatus::Kind::Recording)) << "the take never started";
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Ready); }));
  offsets(rx, "partial", 2);
  ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 1.0; }));
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}})));
  auto updates = final_updates(rx, "partial");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].source_id, display);
  EXPECT_EQ(updates[1].source_id, kMic);
  for (const auto& u : updates) EXPECT_GE(*u.duration, 0.9) << u.source_id;
  auto video = decode::probe_media(path("partial", display, ".mp4"));
  ASSERT_TRUE(video) << video.error().chain();
  EXPECT_TRUE(video->has_video);
  auto audio = decode::probe_media(path("partial", kMic, ".wav"));
  ASSERT_TRUE(audio) << audio.error().chain();
  EXPECT_TRUE(audio->has_audio);
  EXPECT_FALSE(fs::exists(path("partial", "missing-source", ".mp4")));
  EXPECT_EQ(count_errors("missing-source", LocalCaptureError::Kind::SourceNotFound), 1u);
  size_t other_errors = 0;
  for (const auto& m : seen) other_errors += m.is<Message::ErrorPacket>();
  EXPECT_EQ(other_errors, 1u);
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));
}

TEST_F(LocalCaptureTest, AStartThatFailsPartWayLeavesNoFiles) {
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  const std::string display = display_id();
  ASSERT_FALSE(display.empty());
  const std::string camera(capture::kSyntheticCameraId);
  const std::vector<std::string> all = {display, kMic, camera};
  const std::map<std::string, bool> audio = {{kMic, true}};
  auto service = spawn<LocalCaptureKind>(capture_args(all));
  auto rx = std::move(*run(take_service_receiver(service)));
  ASSERT_TRUE(until(rx, [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Ready); }));
  // Each start fails at its last source, after the files of the earlier ones were opened.
  struct Case {
    Take take;
    std::function<void(LocalCaptureRecordingOptions&)> spoil;
  };
  const std::string absent = dir + "/absent-folder/file";
  const std::vector<Case> cases = {
      {{"nopath", all, {display}}, [&](auto& o) { o.destination_paths.erase("nopath-" + camera); }},
      {{"badfile", all, {display}}, [&](auto& o) { o.destination_paths["badfile-" + camera] = absent + ".mp4"; }},
      {{"badcursor", {kMic, display}, {display}},
       [&](auto& o) { o.destination_cursor_tracking_paths["badcursor-" + display] = absent + ".cursor"; }},
  };
  for (const auto& c : cases) {
    auto o = options(c.take, audio);
    c.spoil(o);
    ASSERT_TRUE(run(service_send_main(
        service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{{c.take.sources, std::move(o)}}})));
  }
  // Requests are served in order: once a good take records, the failed ones are done with.
  const Take good{"good", {display, kMic}, {display}};
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                                 {good.sources, options(good, audio)}}})));
  ASSERT_TRUE(until(rx, [](const Message& m) { return is_status(m, LocalCaptureStatus::Kind::Recording); }));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const auto& c : cases) {
      if (name.rfind(c.take.name + "-", 0) == 0) left.push_back(name);
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left.front();
  ASSERT_TRUE(until(rx, [](const Message& m) { return recording_time(m) >= 0.5; }));
  ASSERT_TRUE(run(service_send_main(service, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}})));
  auto updates = final_updates(rx, "good");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(fs::exists(path("good", display, ".cursor")));
  EXPECT_EQ(end_service(service, rx), ServiceStatus::exited(true, true));
}

}  // namespace
}  // namespace ostrel::service::testing
