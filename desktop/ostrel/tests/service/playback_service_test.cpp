// The playback service as the main process drives it: a real service child (this binary in its
// service role) renders a small real project (a screen recording and a microphone made with the
// ffmpeg tool) on the CPU back end and plays its audio through the null audio host. The test
// sends the snapshot, plays, seeks, changes the speed and forwards a layout change mid-play,
// and reads the frames and playback updates the child sends back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/store/store_engine.hpp"
#include "ostrel/test_support/one_take_scene.hpp"
#include "service/handle/handle.hpp"
#include "service/handle/kinds.hpp"
#include "service/services/playback/service.hpp"
#include "support.hpp"

namespace ostrel::service::testing {
namespace {

namespace st = ostrel::store;
using Message = PlaybackServiceMessage;

void pb_ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

st::CustomLayoutSource pb_screen_box(double x, double width) {
  return st::CustomLayoutSource{st::LayoutSource{st::VideoContentKind::Screen, 0}, x, 0, width, 1, 0, true,
                                std::nullopt, std::nullopt};
}

// One scene of `length` seconds (3 by default): the screen recording over the whole frame and the
// microphone under it.
st::Store pb_project_store(const std::string& screen, const std::string& mic, double length = 3) {
  st::Project project = st::project_new_default();
  project.id = "p1";
  project.name = "Preview";
  auto& screen_media = project.medias["m-screen"];
  screen_media.id = "m-screen";
  screen_media.tracks = {st::MediaTrack::Video};
  screen_media.location = screen;
  auto& mic_media = project.medias["m-mic"];
  mic_media.id = "m-mic";
  mic_media.tracks = {st::MediaTrack::Audio};
  mic_media.location = mic;

  ::ostrel::test_support::OneTakeScene scene(project);
  for (auto [clip_id, media] : {std::pair{"c-screen", "m-screen"}, std::pair{"c-mic", "m-mic"}})
    scene.clip(clip_id, media).start_offset = 0;
  scene.segment("v-screen", 0, length, scene.video("c-screen", st::VideoContentKind::Screen));
  scene.segment("a-mic", 0, length, scene.microphone("c-mic"));
  scene.segment("l-main", 0, length,
                st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{pb_screen_box(0, 1)}}});
  project.timeline.background.main_kind = st::BackgroundKind::Solid{st::RgbColor{0, 255, 0}};

  st::Store store{st::store_new(), 0};
  store.root.projects["p1"] = std::move(project);
  return store;
}

// The records of a command run against `store` (which then holds their result).
std::vector<st::GenericPatchRecord> pb_records(st::Store& store, st::CommandKind kind) {
  st::GenericCommand command;
  command.kind = std::move(kind);
  command.scope = st::Scope(st::ProjectScope{"p1"});
  auto patches = st::store_handle_command(store, command);
  EXPECT_TRUE(patches);
  auto records = st::number_patch_records(store.patch_sequence, std::move(*patches));
  EXPECT_TRUE(records);
  EXPECT_TRUE(st::store_apply_patch_records(store, *records));
  return *records;
}

double pb_packet_seconds_of(const sample::VideoSamplePacket& p) {
  return double(p.time.value) / double(p.time.timescale);
}
double pb_packet_seconds(const Message::VideoPacket& p) { return pb_packet_seconds_of(p.packet); }

class PlaybackServiceTest : public ServiceFixture {
 public:
  void SetUp() override {
    ServiceFixture::SetUp();
    ::setenv("OSTREL_AUDIO_HOST", "null", 1);
    screen = dir + "/screen.mp4";
    mic = dir + "/mic.wav";
    // Left half red, right half blue, 3 s at 30 frames a second; a 440 Hz tone.
    pb_ffmpeg("-f lavfi -i color=red:s=160x180:r=30:d=3 -f lavfi -i color=blue:s=160x180:r=30:d=3 "
              "-filter_complex hstack -c:v libx264 -pix_fmt yuv420p " + screen);
    pb_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -ac 1 " + mic);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_AUDIO_HOST");
    ServiceFixture::TearDown();
  }

  static PlaybackArgs args() {
    PlaybackArgs a;
    a.project_id = "p1";
    a.resolution = {320, 180};
    a.quality = st::PlaybackQuality::Best;
    return a;
  }

  static const Message::UpdatePlayback* update_of(const Message& m) { return m.get_if<Message::UpdatePlayback>(); }
  static bool is_end(const Message& m) {
    const auto* u = update_of(m);
    return u && u->status == st::PlaybackStatus::End;
  }

  // Takes messages until `done` accepts one, and with `stop_at_end` also at the report of the
  // end: a slow machine can play a short timeline to its end before the awaited report comes,
  // and nothing comes after the end. Notes in `end_reported` whether the end was reported.
  enum class Stop { Done, End, Closed };
  Stop until_or_end(async::Receiver<Message>& rx, const std::function<bool(const Message&)>& done,
                    bool stop_at_end = true) {
    for (;;) {
      auto message = run(rx.recv());
      if (!message) return Stop::Closed;
      const bool end = is_end(*message);
      if (end) end_reported = true;
      if (done(*message)) return Stop::Done;
      if (end && stop_at_end) return Stop::End;
    }
  }
  bool until(async::Receiver<Message>& rx, const std::function<bool(const Message&)>& done) {
    return until_or_end(rx, done, false) == Stop::Done;
  }
  bool end_reported = false;

  std::string screen, mic;
};

// The statistics line after a timeline is built, in the debug form of a record of one float.
TEST(PlaybackTimelineStats, TheDurationInItsDebugForm) {
  const std::vector<std::pair<double, std::string_view>> rows = {
      {12.5, "TimelineStats { duration: 12.5 }"},
      {12.0, "TimelineStats { duration: 12.0 }"},
      {0.0, "TimelineStats { duration: 0.0 }"},
      {0.1, "TimelineStats { duration: 0.1 }"},
  };
  for (const auto& [duration, text] : rows) EXPECT_EQ(playback::timeline_stats_debug_text(duration), text);
}

TEST_F(PlaybackServiceTest, PlaysSeeksChangesSpeedAndFollowsALayoutChange) {
  auto service = spawn<PlaybackKind>(args());
  auto rx = std::move(*run(take_service_receiver(service)));
  st::Store store = pb_project_store(screen, mic);
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{store}})));

  // The first report: paused at 0 with the timeline's duration.
  auto first = run(rx.recv());
  ASSERT_TRUE(first);
  const auto* initial = update_of(*first);
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->status, st::PlaybackStatus::Paused);
  EXPECT_EQ(initial->time, 0.0);
  EXPECT_EQ(initial->playback_speed, 1.0);
  EXPECT_EQ(initial->duration, 3.0);
  EXPECT_FALSE(initial->metadata);

  // Playing: frames from the service's pool, reports with the frame's geometry. A slow machine
  // may play the 3 s to their end before ten frames are shown; the end stops the wait too.
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Play{}})));
  bool playing = false;
  int frames = 0;
  bool framed_report = false;
  std::string pool_scope;
  const Stop played = until_or_end(rx, [&](const Message& m) {
    if (const auto* u = update_of(m); u && u->status == st::PlaybackStatus::Playing) playing = true;
    if (const auto* p = m.get_if<Message::VideoPacket>()) {
      ++frames;
      if (const auto* shared = std::get_if<sample::VideoSamplePacketShared>(&p->packet.data)) {
        pool_scope = shared->shared_ref.scope;
      }
      EXPECT_EQ(p->packet.width, 320U);
      EXPECT_EQ(p->packet.height, 180U);
    }
    const auto* u = update_of(m);
    if (u && u->metadata) framed_report = true;
    return playing && frames >= 10 && u && u->metadata && u->time > 0.2;
  });
  ASSERT_NE(played, Stop::Closed);
  EXPECT_TRUE(playing);
  EXPECT_GE(frames, 1);
  EXPECT_TRUE(framed_report);
  EXPECT_EQ(pool_scope.rfind("playback-" + std::string(scope::scope_word(scope::execution_scope())), 0), 0U)
      << pool_scope;

  // Pause (a playback at its end is at rest already and reports no pause), then seek: the first
  // frame after the seek shows its time.
  if (!end_reported) {
    ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Pause{}})));
    ASSERT_NE(until_or_end(rx, [&](const Message& m) {
                const auto* u = update_of(m);
                return u && u->status == st::PlaybackStatus::Paused;
              }),
              Stop::Closed);
  }
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Seek{2.0}})));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const auto* p = m.get_if<Message::VideoPacket>();
    return p && std::abs(pb_packet_seconds(*p) - 2.0) < 0.05;
  }));

  // The speed reaches the reports.
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::SetPlaybackSpeed{2.0}})));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const auto* u = update_of(m);
    return u && u->playback_speed == 2.0;
  }));

  // Back to the start and playing; a layout change forwarded mid-play: the screen moves to the
  // right half, and a later frame shows it there.
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::SetPlaybackSpeed{1.0}})));
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Seek{0.0}})));
  end_reported = false;
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Play{}})));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const auto* u = update_of(m);
    return u && u->status == st::PlaybackStatus::Playing && u->metadata && !u->metadata->get()->layers.empty() &&
           u->metadata->get()->layers[0].width_ratio == 1.0F;
  }));
  st::LayoutUpdate layout;
  layout.layout_kind = st::LayoutKind{st::LayoutKind::Custom{{pb_screen_box(0.5, 0.5)}}};
  auto records = pb_records(store, st::cmd::ProjectTimelineLayoutUpdateForSelection{
                                       {st::TimelineSelection::Segment{"s1", "l-main"}}, layout});
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StorePatch{records}})));
  const auto moved = [&](const Message& m) {
    const auto* u = update_of(m);
    if (!u || !u->metadata || u->metadata->get()->layers.empty()) return false;
    const auto& box = u->metadata->get()->layers[0];
    return box.x_ratio == 0.5F && box.width_ratio == 0.5F;
  };
  const Stop followed = until_or_end(rx, moved);
  ASSERT_NE(followed, Stop::Closed);
  if (followed == Stop::End) {
    // The frames already drawn ahead of the change lasted to the end (a slow machine): a frame
    // sought after the end is drawn from the changed timeline.
    ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Seek{1.0}})));
    bool at_one = false;
    ASSERT_TRUE(until(rx, [&](const Message& m) {
      if (const auto* p = m.get_if<Message::VideoPacket>(); p && std::abs(pb_packet_seconds(*p) - 1.0) < 0.05) {
        at_one = true;
      }
      return at_one && moved(m);
    }));
  } else if (!end_reported) {
    // Playing to the end is reported.
    ASSERT_EQ(until_or_end(rx, [](const Message&) { return false; }), Stop::End);
  }
  run(service_terminate(service, std::chrono::seconds(10)));
  EXPECT_TRUE(run(service_wait_exited(service)).is_exited());
}

// What makes the service rebuild its timeline. A snapshot received while it runs replaces its
// copy of the store without a rebuild, and so does a patch of the playback state alone: the
// renderers keep the 3 s timeline. A change of the timeline selection rebuilds from the copy (now
// 1 s long), reports the new duration and, paused at 2 s, shows the frame at 0.9 s. A record that
// leaves a gap in the numbering ends the service with an error.
TEST_F(PlaybackServiceTest, RebuildsOnlyForTimelineRecordsOrASelectionChange) {
  auto service = spawn<PlaybackKind>(args());
  auto rx = std::move(*run(take_service_receiver(service)));
  st::Store store = pb_project_store(screen, mic);
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{store}})));
  ASSERT_TRUE(until(rx, [&](const Message& m) { return update_of(m) != nullptr; }));

  st::Store shorter = pb_project_store(screen, mic, 1.0);
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{shorter}})));
  auto playback_only = pb_records(shorter, st::cmd::PlaybackUpdate{2.0, 3.0, 1.0, st::PlaybackStatus::Paused, std::nullopt});
  ASSERT_FALSE(playback_only.empty());
  EXPECT_FALSE(playback::has_timeline_relevant_record(playback_only));
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StorePatch{playback_only}})));
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Seek{2.0}})));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    if (const auto* u = update_of(m)) {
      EXPECT_EQ(u->duration, 3.0) << "rebuilt without a reason";
    }
    const auto* p = m.get_if<Message::VideoPacket>();
    return p && std::abs(pb_packet_seconds(*p) - 2.0) < 0.05;
  }));
  // The last report of that seek carries its time, so the re-seek below starts from 2 s.
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const auto* u = update_of(m);
    return u && u->time == 2.0;
  }));

  auto selection = pb_records(shorter, st::cmd::ProjectTimelineSelectionUpdate{
                                           {st::TimelineSelection::Segment{"s1", "l-main"}}, std::nullopt});
  ASSERT_FALSE(selection.empty());
  EXPECT_FALSE(playback::has_timeline_relevant_record(selection));
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StorePatch{selection}})));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const auto* u = update_of(m);
    return u && u->duration == 1.0;
  }));
  ASSERT_TRUE(until(rx, [&](const Message& m) {
    const auto* p = m.get_if<Message::VideoPacket>();
    return p && std::abs(pb_packet_seconds(*p) - 0.9) < 0.02;
  }));

  auto gap = pb_records(shorter, st::cmd::PlaybackUpdate{0.9, 1.0, 1.0, st::PlaybackStatus::Paused, std::nullopt});
  ASSERT_FALSE(gap.empty());
  for (auto& record : gap) record.sequence += 5;
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::StorePatch{gap}})));
  while (run(rx.recv())) {
  }
  const ServiceStatus status = run(service_wait_exited(service));
  ASSERT_TRUE(status.is_exited());
  EXPECT_FALSE(status.success);
}

// A message other than the snapshot first ends the service with an error.
TEST_F(PlaybackServiceTest, PlayBeforeTheSnapshotEndsTheService) {
  auto service = spawn<PlaybackKind>(args());
  auto rx = std::move(*run(take_service_receiver(service)));
  ASSERT_TRUE(run(service_send_main(service, PlaybackMainMessage{PlaybackMainMessage::Play{}})));
  EXPECT_FALSE(run(rx.recv()));
  const ServiceStatus status = run(service_wait_exited(service));
  ASSERT_TRUE(status.is_exited());
  EXPECT_FALSE(status.success);
}

// The player service on a real file (video and audio of one medium, offset 0.5 s): frames come
// from the player's pool keyed "<id>-video"; after a seek the first frame shows the new position.
TEST_F(PlaybackServiceTest, PlayerSeeksInARealFile) {
  const std::string file = dir + "/clip.mp4";
  pb_ffmpeg("-f lavfi -i testsrc=s=320x180:r=30:d=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
            "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + file);
  PlayerArgs player_args;
  player_args.medias.push_back({"m", st::PlayerMediaKind::Video, 0.5});
  player_args.medias.push_back({"m", st::PlayerMediaKind::Audio, 0.5});
  auto service = spawn<PlayerKind>(player_args);
  auto rx = std::move(*run(take_service_receiver(service)));
  using PM = PlayerMainMessage;
  using PS = PlayerServiceMessage;
  ASSERT_TRUE(run(service_send_main(service, PM{PM::MediaUpdate{"m", file, 0.5, 4.0, std::nullopt, false}})));
  // The session's own first report may come before the medium's update is handled: it still
  // knows no duration. The answer to the update carries the medium's.
  auto first = run(rx.recv());
  ASSERT_TRUE(first);
  const auto* loading = first->get_if<PS::UpdatePlayer>();
  ASSERT_NE(loading, nullptr);
  while (loading->duration == 0.0 && loading->status == st::PlayerStatus::Loading && loading->time == 0.0) {
    first = run(rx.recv());
    ASSERT_TRUE(first);
    loading = first->get_if<PS::UpdatePlayer>();
    ASSERT_NE(loading, nullptr);
  }
  EXPECT_EQ(loading->status, st::PlayerStatus::Loading);
  EXPECT_EQ(loading->time, 0.0);
  EXPECT_EQ(loading->duration, 3.5);
  EXPECT_EQ(loading->playback_speed, 1.0);

  // The frame at player time 0 is the medium's frame at 0.5 s.
  std::string pool_scope;
  const auto until_frame = [&](const std::function<bool(const PS::VideoPacket&)>& done) {
    for (;;) {
      auto m = run(rx.recv());
      if (!m) return false;
      if (const auto* p = m->get_if<PS::VideoPacket>()) {
        EXPECT_EQ(p->media_id, "m-video");
        if (const auto* shared = std::get_if<sample::VideoSamplePacketShared>(&p->packet.data)) {
          pool_scope = shared->shared_ref.scope;
        }
        if (done(*p)) return true;
      }
    }
  };
  ASSERT_TRUE(until_frame([](const PS::VideoPacket& p) { return std::abs(pb_packet_seconds_of(p.packet)) < 0.02; }));
  EXPECT_EQ(pool_scope.rfind("player-", 0), 0U) << pool_scope;
  ASSERT_TRUE(run(service_send_main(service, PM{PM::Seek{2.0}})));
  ASSERT_TRUE(until_frame([](const PS::VideoPacket& p) { return pb_packet_seconds_of(p.packet) > 0.02; }));
  // That first frame after the seek is the one at the new position; then playing goes on from it.
  ASSERT_TRUE(run(service_send_main(service, PM{PM::Play{}})));
  double last = 0;
  ASSERT_TRUE(until_frame([&](const PS::VideoPacket& p) {
    const double t = pb_packet_seconds_of(p.packet);
    EXPECT_GE(t, 2.0 - 0.02);
    last = t;
    return t > 2.3;
  }));
  EXPECT_GT(last, 2.3);
  run(service_terminate(service, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ostrel::service::testing
