// The player actor with the real player service as its child (this binary in its service role,
// tests/actors/child_main.cpp) playing a real file made with the ffmpeg tool, audio through the
// null audio host. The readiness ticker runs on a virtual clock that the test advances; every
// other wait is for a real event (a message of the child, its exit).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/player/player_actor.hpp"
#include "support.hpp"

namespace ostrel::app::actors::player {
namespace {

namespace fs = std::filesystem;
namespace cmd = store::cmd;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

// The pids of this process's children started as the player service.
std::vector<pid_t> player_children() { return test_support::service_children("player"); }

class PlayerActorTest : public ChildActorTest {
 public:
  void SetUp() override {
    ::setenv("OSTREL_AUDIO_HOST", "null", 1);
    open_manager("/tmp/ostrel-player-actor-XXXXXX");
    file = dir + "/clip.mp4";
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=160x90:r=30:d=3 -f lavfi "
                             "-i sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -pix_fmt yuv420p "
                             "-c:a aac -shortest " + file;
    ASSERT_EQ(std::system(make.c_str()), 0);
    handle = spawn_actor();
    async::spawn_detached(io, note_commands());
    add_project("p", false);
  }
  PlayerActorHandle spawn_actor() {
    PlayerActorOptions options;
    options.clock = clock;
    options.executable = executable;
    options.frame_sink = [this](std::string channel, sample::VideoSamplePtr sample) {
      frames.push_back(channel);
      last_frame = std::move(sample);
    };
    auto registry = runtime::framebuffers_new(store::store_view_new(store),
                                              ::ostrel::window::WindowHandle(::ostrel::window::WindowEventQueue::create()),
                                              commands.sender);
    return spawn_player_actor(io.get_executor(), std::move(registry), *manager, pool, commands.sender, store, options);
  }
  void TearDown() override {
    if (handle.available()) {
      handle.shutdown.request_stop();
      wait(handle.shutdown.wait_stopped());
    }
    // The released handle ends its child: run until every child of this process is gone.
    run_until([] { return !test_support::has_children(); });
    stop.cancel();
    manager.reset();
    io.restart();
    io.run_for(100ms);
    ::unsetenv("OSTREL_AUDIO_HOST");
    fs::remove_all(dir);
  }

  asio::awaitable<void> note_commands() {
    for (;;) {
      auto next = co_await commands.receiver.recv(stop);
      if (!next || !*next) co_return;
      if (const auto* u = (*next)->kind.get_if<cmd::PlayerUpdate>()) {
        const auto* scope = (*next)->scope ? (*next)->scope->get_if<store::ProjectScope>() : nullptr;
        updates.push_back({scope ? scope->project_id : "?", *u});
      }
    }
  }

  void post(PlayerActorRequest request) {
    auto sent = wait(handle.requests.send(std::move(request)));
    ASSERT_TRUE(sent) << sent.error().message;
  }
  // One turn of the readiness ticker.
  void tick() {
    async::advance_and_run(io, clock, kMediasReadyPoll);
    io.restart();
    io.poll();
  }
  // Every request posted before it has been handled (needs a session: the warning of an
  // unregister for another session marks the point).
  void barrier() {
    const std::string id = "barrier" + std::to_string(++barriers);
    post(request::Unregister{id});
    run_until([&] { return logs.contains(Level::Warn, "Attempted to unregister session " + id + " from player actor"); });
  }
  bool reported(store::PlayerStatus status) const {
    return std::any_of(updates.begin(), updates.end(), [&](const auto& u) { return u.second.status == status; });
  }

  void add_project(const std::string& id, bool ready) {
    auto guard = store->store->blocking_write();
    store::Project p;
    p.id = id;
    auto& m = p.medias["m"];
    m.id = "m";
    m.tracks = {store::MediaTrack::Video, store::MediaTrack::Audio};
    m.status = store::MediaStatus::Recording{};
    guard->root.projects[id] = std::move(p);
    if (ready) make_ready_locked(guard->root.projects[id].medias["m"]);
  }
  void make_ready_locked(store::Media& m) {
    m.status = store::MediaStatus::Ready{};
    m.location = file;
    m.duration = 3.0;
  }
  void make_ready() {
    auto guard = store->store->blocking_write();
    make_ready_locked(guard->root.projects["p"].medias["m"]);
  }
  request::Register registration(std::string session, bool autoplay, std::vector<std::string> medias = {"m"}) {
    request::Register r{"p", std::move(session), {}, autoplay};
    for (auto& m : medias) r.medias.push_back(store::PlayerMedia{std::move(m), store::PlayerMediaKind::Video, 0.5});
    return r;
  }

  async::VirtualClock clock;
  // The main process's side of the children's frame pools.
  runtime::SharedPoolConsumerRef pool = shared_pool::shared_pool_consumer_new();
  std::string file;
  async::Channel<store::GenericCommand> commands{10000};
  store::StoreManagerHandle store = store::store_manager_new();
  PlayerActorHandle handle;
  log::Capture logs;
  std::vector<std::pair<std::string, cmd::PlayerUpdate>> updates;
  std::vector<std::string> frames;
  sample::VideoSamplePtr last_frame;
  int barriers = 0;
  // The program started as the child; this binary when empty.
  std::string executable;
};

// The child's program is reached through a link that the test takes away: the next session
// cannot start, and the one that plays stays.
class UnstartablePlayerActorTest : public PlayerActorTest {
 public:
  void SetUp() override {
    link = "/tmp/ostrel-player-exe-" + std::to_string(::getpid());
    fs::remove(link);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), link);
    executable = link;
    PlayerActorTest::SetUp();
  }
  void TearDown() override {
    PlayerActorTest::TearDown();
    fs::remove(link);
  }
  std::string link;
};

// The s1 child may take the Play before or after its medium is announced, so its report on the
// announcement carries Playing or Loading: each step waits for what only that step brings about.
TEST_F(UnstartablePlayerActorTest, ASessionThatCannotStartLeavesTheCurrentOne) {
  add_project("p", true);
  post(registration("s1", false));
  run_until([] { return player_children().size() == 1; });
  const pid_t first = player_children()[0];
  fs::remove(link);
  post(registration("s2", false));
  run_until([&] { return logs.contains(Level::Error, "Failed to handle player actor request: "); });
  // The start of the child is what failed.
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle player actor request: No such file or directory"));
  // s1 still plays: its requests are its own and reach its child, the only one there.
  post(request::Play{"s1"});
  run_until([&] { return reported(store::PlayerStatus::Playing); });
  EXPECT_FALSE(logs.contains(Level::Warn, "Attempted to play session s1"));
  EXPECT_EQ(player_children(), std::vector<pid_t>{first});
  // And its medium is still announced to its child, whose reports then carry the medium's
  // duration less its start offset (before that, 0).
  tick();
  run_until([&] {
    return std::any_of(updates.begin(), updates.end(), [](const auto& u) { return u.second.duration == 2.5; });
  });
}

// A session's medium is announced once it is ready; autoplay then plays it: frames reach the
// channel named by the frame's media id and the child's reports reach the store.
TEST_F(PlayerActorTest, AnnouncesReadyMediaAutoplaysAndRelaysTheChildsReports) {
  post(registration("s1", true));
  run_until([] { return player_children().size() == 1; });
  // Not ready yet (no file, still recording): stays pending, nothing is logged or sent.
  tick();
  tick();
  EXPECT_TRUE(updates.empty());
  make_ready();
  tick();
  run_until([&] { return reported(store::PlayerStatus::Playing) && !frames.empty(); });
  EXPECT_EQ(updates.front().first, "p");
  // The medium's duration less its start offset.
  EXPECT_EQ(updates.front().second.duration, 2.5);
  EXPECT_EQ(frames.front(), "m-video");
  ASSERT_TRUE(last_frame);
  EXPECT_EQ(last_frame->width(), 160u);

  // Requests for another session change nothing.
  const size_t before = updates.size();
  post(request::Pause{"other"});
  barrier();
  EXPECT_TRUE(logs.contains(Level::Warn, "Attempted to pause session other from player actor, but session is different"));
  post(request::Pause{"s1"});
  run_until([&] {
    return std::any_of(updates.begin() + long(before), updates.end(),
                       [](const auto& u) { return u.second.status == store::PlayerStatus::Paused; });
  });
  post(request::Seek{"s1", 1.0});

  // A child that dies is reported as the status Error instead of staying "Playing"; the
  // session's requests then fail with the handle's error until the page lets it go.
  post(request::Play{"s1"});
  run_until([&] { return updates.back().second.status == store::PlayerStatus::Playing; });
  const auto children = player_children();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  run_until([&] { return updates.back().second.status == store::PlayerStatus::Error; });
  EXPECT_EQ(updates.back().first, "p");
  post(request::Play{"s1"});
  run_until([&] { return logs.contains(Level::Error, "Failed to handle player actor request: service_handle: [name=player, pid=" +
                                                         std::to_string(children[0]) + "] service is already terminated"); });
  post(request::Unregister{"s1"});
  run_until([] { return player_children().empty(); });
}

TEST_F(PlayerActorTest, OneSessionAtATime) {
  add_project("p", true);
  post(registration("s1", false, {"m", "gone"}));
  run_until([] { return player_children().size() == 1; });
  const pid_t first = player_children()[0];
  // A medium that is not in the project is logged at every check; the ready one is announced.
  tick();
  tick();
  EXPECT_EQ(logs.count(Level::Warn, "Media gone not found in project p"), 2u);
  run_until([&] { return !updates.empty(); });
  EXPECT_FALSE(reported(store::PlayerStatus::Playing));  // no autoplay

  // The same session id again: nothing happens, not even a new child.
  post(registration("s1", true));
  barrier();
  EXPECT_EQ(player_children(), std::vector<pid_t>{first});
  // Another session id: the new child starts, then the old session ends.
  post(registration("s2", false));
  run_until([&] {
    auto now = player_children();
    return now.size() == 1 && now[0] != first;
  });
  // The old session's name no longer plays anything.
  post(request::Play{"s1"});
  // Closing another project leaves the session; closing its own ends it and its child.
  post(request::TeardownProjectSession{"elsewhere"});
  barrier();
  EXPECT_TRUE(logs.contains(Level::Warn, "Attempted to play session s1 from player actor, but session is different"));
  EXPECT_EQ(player_children().size(), 1u);
  EXPECT_FALSE(logs.contains(Level::Info, "Tearing down player session for project elsewhere"));
  post(request::TeardownProjectSession{"p"});
  run_until([&] { return logs.contains(Level::Info, "Tearing down player session for project p"); });
  run_until([] { return player_children().empty(); });
  // With no session, requests do nothing and log nothing (a new session marks their end).
  const size_t warnings = logs.count(Level::Warn, "player actor");
  post(request::Play{"s2"});
  post(request::Unregister{"s2"});
  post(registration("s3", false));
  run_until([] { return player_children().size() == 1; });
  EXPECT_EQ(logs.count(Level::Warn, "player actor"), warnings);
}

TEST_F(PlayerActorTest, ShutdownEndsTheLoopAndTheChild) {
  post(registration("s1", false));
  run_until([] { return player_children().size() == 1; });
  handle.shutdown.request_stop();
  wait(handle.shutdown.wait_stopped());
  run_until([] { return player_children().empty(); });
  // The actor has ended: waiting requests fail.
  auto refused = wait(handle.requests.send(PlayerActorRequest{request::Play{"s1"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Player actor request queue closed");
}

// With a scripted child that notes what it is sent (tests/actors/child_main.cpp, "player").
class ScriptedPlayerActorTest : public PlayerActorTest {
 public:
  void SetUp() override {
    ::setenv("OSTREL_ACTOR_PEER", "1", 1);
    PlayerActorTest::SetUp();
    ::setenv("OSTREL_ACTOR_PLAYER_LOG", (dir + "/sent").c_str(), 1);
  }
  void TearDown() override {
    PlayerActorTest::TearDown();
    ::unsetenv("OSTREL_ACTOR_PEER");
    ::unsetenv("OSTREL_ACTOR_PLAYER_LOG");
  }
  std::vector<std::string> sent() const {
    std::ifstream in(dir + "/sent");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ScriptedPlayerActorTest, VoiceEnhancementOnlyForMicrophoneMediaAndPlayAfterTheEndStartsOver) {
  {
    auto guard = store->store->blocking_write();
    auto& p = guard->root.projects["p"];
    for (const auto& [id, kind] : {std::pair{"mic", store::SourceKind(store::SourceKind::Microphone{})},
                                   std::pair{"cam", store::SourceKind(store::SourceKind::Camera{})}}) {
      auto& source = p.sources[id];
      source.id = id;
      source.kind = kind;
    }
    const std::vector<std::pair<std::string, std::optional<std::string>>> medias{
        {"a", "mic"}, {"b", "cam"}, {"c", std::nullopt}, {"d", "gone"}};
    for (const auto& [id, source] : medias) {
      auto& m = p.medias[id];
      m.id = id;
      m.project_source = source;
      make_ready_locked(m);
    }
  }
  request::Register r{"p", "s1", {}, true};
  r.medias.push_back(store::PlayerMedia{"a", store::PlayerMediaKind::Audio, 0.5});
  for (const char* id : {"b", "c", "d"}) r.medias.push_back(store::PlayerMedia{id, store::PlayerMediaKind::Audio, std::nullopt});
  post(std::move(r));
  run_until([] { return player_children().size() == 1; });
  tick();
  // Four announcements in the registered order, then the automatic Play, once.
  run_until([&] { return sent().size() >= 5; });
  auto lines = sent();
  ASSERT_EQ(lines.size(), 5u);
  struct Row {
    const char* id;
    bool enhancement;
    const char* offset;
  };
  const Row rows[] = {{"a", true, "\"start_offset\":0.5"}, {"b", false, "\"start_offset\":0"},
                      {"c", false, "\"start_offset\":0"}, {"d", false, "\"start_offset\":0"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find("\"MediaUpdate\""), std::string::npos);
    EXPECT_NE(lines[i].find(std::string("\"id\":\"") + rows[i].id + "\""), std::string::npos);
    EXPECT_NE(lines[i].find(std::string("\"can_use_voice_enhancement\":") + (rows[i].enhancement ? "true" : "false")),
              std::string::npos);
    EXPECT_NE(lines[i].find(rows[i].offset), std::string::npos);
  }
  EXPECT_NE(lines[4].find("Play"), std::string::npos);
  // No more checks once everything was announced.
  tick();
  tick();
  EXPECT_EQ(sent().size(), 5u);

  // After the child reported the end, Play starts over from 0.
  post(request::ServiceMessage{1, ::ostrel::service::PlayerServiceMessage{
                                      ::ostrel::service::PlayerServiceMessage::UpdatePlayer{store::PlayerStatus::End, 1, 1, 1}}});
  post(request::Play{"s1"});
  run_until([&] { return sent().size() >= 7; });
  lines = sent();
  EXPECT_NE(lines[5].find("\"Seek\""), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("\"time\":0"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("Play"), std::string::npos) << lines[6];
  // The stale report of another session's child is not taken for this session's state.
  const size_t before = updates.size();
  post(request::ServiceMessage{7, ::ostrel::service::PlayerServiceMessage{
                                      ::ostrel::service::PlayerServiceMessage::UpdatePlayer{store::PlayerStatus::Playing, 9, 9, 1}}});
  post(request::Pause{"s1"});
  run_until([&] { return sent().size() >= 8; });
  EXPECT_EQ(updates.size(), before);
}

// Every frame names the session whose child's connection it came on. A frame of a session that
// was replaced or ended is stale by design: it is dropped quietly and its buffer is not even
// opened (the pool it names may have ended with its child). A frame of the current session is
// shown, or reported when its buffer is missing. The frames are posted as a session's forwarder
// posts them, in the order of the rows; their buffers are in a pool of this process, and one
// buffer that no producer makes stands for those of a pool that is gone.
TEST_F(ScriptedPlayerActorTest, FramesOfAnotherSessionAreDroppedBeforeTheirBufferIsOpened) {
  shared_pool::SharedPoolConfig config;
  config.scope = "playeractor-" + std::to_string(::getpid());
  auto producer = shared_pool::shared_pool_producer_new(config);
  ASSERT_TRUE(producer);
  auto live = shared_pool::shared_pool_allocate(producer, 48);
  auto stale = shared_pool::shared_pool_allocate(producer, 48);
  ASSERT_TRUE(live && stale);
  shared_pool::SharedBufferRef gone = stale->ref();
  gone.producer = "1-gone";

  enum class Buffer { Live, Stale, Gone };
  enum class Outcome { Dropped, Shown, Reported };
  struct Row {
    const char* label;
    std::optional<PlayerActorRequest> before;
    uint64_t session;  // the serial its forwarder gives: s1 is 1, s2 is 2, ...
    Buffer buffer;
    Outcome outcome;
  };
  const Row rows[] = {
      {"the current session's frame", registration("s1", false), 1, Buffer::Live, Outcome::Shown},
      {"the current session's frame whose buffer is gone", std::nullopt, 1, Buffer::Gone, Outcome::Reported},
      {"a replaced session's frame whose buffer is gone", registration("s2", false), 1, Buffer::Gone, Outcome::Dropped},
      {"a replaced session's frame whose buffer is there", std::nullopt, 1, Buffer::Stale, Outcome::Dropped},
      {"the new session's frame whose buffer is gone", std::nullopt, 2, Buffer::Gone, Outcome::Reported},
      {"an ended session's frame whose buffer is there", request::TeardownProjectSession{"p"}, 2, Buffer::Stale,
       Outcome::Dropped},
      {"an ended session's frame whose buffer is gone", std::nullopt, 2, Buffer::Gone, Outcome::Dropped},
      {"an old session's frame once another one plays", registration("s3", false), 2, Buffer::Gone, Outcome::Dropped},
      {"the next session's frame", std::nullopt, 3, Buffer::Live, Outcome::Shown},
  };
  const std::string reported = "Failed to deserialize video packet from player actor: Shared buffer not found";
  const std::string opened_gone = "Failed to open shared memory";
  size_t shown = 0, warned = 0;
  bool session = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.before) {
      session = std::holds_alternative<request::Register>(*row.before);
      post(*row.before);
    }
    const auto ref = row.buffer == Buffer::Live ? live->ref() : row.buffer == Buffer::Stale ? stale->ref() : gone;
    sample::VideoSamplePacket packet;
    packet.width = 8;
    packet.height = 4;
    packet.data = sample::VideoSamplePacketShared{ref, sample::VideoPixelFormat::NV12, {{0, 32, 8}, {32, 16, 8}}};
    post(request::ServiceMessage{row.session, ::ostrel::service::PlayerServiceMessage{
                                                  ::ostrel::service::PlayerServiceMessage::VideoPacket{"m-video", packet}}});
    // What the row brings about marks its end; a dropped frame brings nothing, so a barrier does
    // while a session is there to answer it (without one, the next row's end covers it: the
    // counts below are totals).
    if (row.outcome == Outcome::Shown) {
      ++shown;
      run_until([&] { return frames.size() == shown; });
      EXPECT_EQ(frames.back(), "m-video");
      ASSERT_TRUE(last_frame);
      EXPECT_EQ(last_frame->width(), 8u);
      // The frame holds its buffer's view; a buffer is opened by one view at a time.
      last_frame.reset();
    } else if (row.outcome == Outcome::Reported) {
      ++warned;
      run_until([&] { return logs.count(Level::Warn, reported) == warned; });
    } else if (session) {
      barrier();
    }
    EXPECT_EQ(frames.size(), shown);
    EXPECT_EQ(logs.count(Level::Warn, reported), warned);
    EXPECT_EQ(logs.count(Level::Warn, opened_gone), warned);
    EXPECT_FALSE(pool->has_cached_mapping(stale->ref())) << "a stale frame's buffer was opened";
  }
  EXPECT_TRUE(updates.empty());
}

// A stop ends the loop before any request still queued, whether it came before the loop looked
// at its queue or while the loop was starting a session (held here at the store, which the start
// reads): the session under way starts and its child is let go with the end, a queued Register
// starts no child. The rows are repeated, so that a loop that let a draw decide between the stop
// and the queue would be caught starting a child after the stop.
TEST_F(ScriptedPlayerActorTest, AStopLeavesTheQueuedRequestsUnhandled) {
  struct Row {
    const char* label;
    bool while_starting;
  };
  for (const Row row : {Row{"before the loop looks", false}, Row{"while the loop starts a session", true}}) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      auto actor = spawn_actor();
      const size_t spawned = logs.count(Level::Info, "Spawning service 'player'");
      decltype(store->store->try_write()) held;
      if (row.while_starting) {
        held = store->store->try_write();
        ASSERT_TRUE(held.has_value());
        ASSERT_TRUE(actor.requests.try_send(registration("under-way", false)));
        // The loop takes it and waits for the store.
        async::run_ready(io);
      }
      ASSERT_TRUE(actor.requests.try_send(registration("queued", false)));
      actor.shutdown.request_stop();
      held.reset();
      wait(actor.shutdown.wait_stopped());
      EXPECT_EQ(logs.count(Level::Info, "Spawning service 'player'") - spawned, row.while_starting ? 1u : 0u)
          << "a queued Register started a child after the stop";
      run_until([] { return player_children().empty(); });
      auto refused = wait(actor.requests.send(PlayerActorRequest{request::Play{"queued"}}));
      EXPECT_FALSE(refused);
    }
  }
}

}  // namespace
}  // namespace ostrel::app::actors::player
