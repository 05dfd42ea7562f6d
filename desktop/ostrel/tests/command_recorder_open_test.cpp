// The recorder's opening: the layout of its window for each kind of target, the wait for the
// target's capture sources on the virtual clock, the preparation and the countdown; and the
// one-request forwarders to the recording actor.
#include <gtest/gtest.h>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/recorder_open.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace cmd = store::cmd;
namespace cs = capture_support;
namespace layout = window::layout;
using window::RecorderAccessory;

// Project "p" with scene "s" (with a script) and "bare" (without), and project sources of every
// kind; cameras bound to capture sources whose pictures are 1280×720 (c1), 720×1280 (c2),
// 500×500 (c3), or have no picture yet (c4).
store::Root layout_root(std::vector<store::SettingsSourceRotation> rotations) {
  store::Root root;
  store::Project project;
  project.id = "p";
  store::Scene scripted;
  scripted.id = "s";
  // The script is empty but set, and that is enough: rows with a screen source in this scene
  // expect true as the first ControlBar value, those in "bare" expect false.
  scripted.script = store::RichText{};
  project.scenes.emplace("s", scripted);
  store::Scene bare;
  bare.id = "bare";
  project.scenes.emplace("bare", bare);
  // Stores a project source under its own id. The id is copied into the source first, because the
  // last line moves it into the map key.
  auto add = [&](std::string id, cs::SourceKind kind, std::optional<std::string> bound) {
    store::ProjectSource source;
    source.id = id;
    source.kind = std::move(kind);
    source.binded_source = std::move(bound);
    project.sources.emplace(std::move(id), std::move(source));
  };
  add("scr", cs::SourceKind::Screen{false}, "d1");
  add("win", cs::SourceKind::Screen{true}, "w1");
  add("cam", cs::SourceKind::Camera{}, "c1");
  add("cam-tall", cs::SourceKind::Camera{}, "c2");
  add("cam-square", cs::SourceKind::Camera{}, "c3");
  // Bound to c4, which gets no framebuffer below. This differs from the next source, which has no
  // binding at all, yet both must lead to the same default layout.
  add("cam-no-picture", cs::SourceKind::Camera{}, "c4");
  add("cam-unbound", cs::SourceKind::Camera{}, std::nullopt);
  add("mic", cs::SourceKind::Microphone{}, "m1");
  add("sys", cs::SourceKind::SystemSound{}, "s1");
  root.projects.emplace("p", std::move(project));
  // Framebuffers are keyed by capture source id, not by project source id, so a camera's size is
  // found through its binding: "cam" leads to c1 and 1280×720.
  root.app.framebuffers.emplace("c1", store::FramebufferMetadata{"c1", 1280, 720});
  root.app.framebuffers.emplace("c2", store::FramebufferMetadata{"c2", 720, 1280});
  root.app.framebuffers.emplace("c3", store::FramebufferMetadata{"c3", 500, 500});
  root.settings.source_rotations = std::move(rotations);
  return root;
}

// A screen source anywhere in the target gives a control bar, with the accessory taken from the
// other sources. Without one, the first camera decides between wide and tall, and wide is the
// answer whenever there is nothing to measure.
TEST(RecorderWindowLayout, FollowsTheTargetsSourcesAndTheFirstCamerasOrientation) {
  struct Row {
    const char* label;
    std::string project;
    std::string scene;
    std::vector<std::string> sources;
    std::vector<store::SettingsSourceRotation> rotations;
    window::RecorderWindowLayout expected;
  };
  // Quarter turns swap the sides: 1280×720 turned by 90 or -270 counts as 720×1280 and gives Tall,
  // while 180 leaves it Wide. Tall needs more height than width, so 500×500 stays Wide. With 360
  // listed before 90 for c1, the 360 is used and the picture stays landscape.
  const std::vector<Row> rows = {
      {"display and camera, scripted scene",
       "p",
       "s",
       {"scr", "cam"},
       {},
       layout::ControlBar{true, RecorderAccessory::Camera}},
      {"window and microphone",
       "p",
       "bare",
       {"mic", "win"},
       {},
       layout::ControlBar{false, RecorderAccessory::Microphone}},
      {"display and system sound",
       "p",
       "s",
       {"scr", "sys"},
       {},
       layout::ControlBar{true, RecorderAccessory::ControlsOnly}},
      {"unknown scene", "p", "nope", {"scr"}, {}, layout::ControlBar{false, RecorderAccessory::ControlsOnly}},
      {"unknown source ids are skipped", "p", "s", {"gone", "mic"}, {}, layout::Wide{}},
      {"landscape camera", "p", "s", {"cam"}, {}, layout::Wide{}},
      {"landscape camera turned 90", "p", "s", {"cam"}, {{"c1", "Cam", 90}}, layout::Tall{}},
      {"landscape camera turned -270", "p", "s", {"cam"}, {{"c1", "Cam", -270}}, layout::Tall{}},
      {"landscape camera turned 180", "p", "s", {"cam"}, {{"c1", "Cam", 180}}, layout::Wide{}},
      {"only the first rotation of a source counts",
       "p",
       "s",
       {"cam"},
       {{"c1", "Cam", 360}, {"c1", "Cam", 90}},
       layout::Wide{}},
      {"portrait camera", "p", "s", {"cam-tall"}, {{"c2", "Cam", 0}}, layout::Tall{}},
      {"square camera", "p", "s", {"cam-square"}, {}, layout::Wide{}},
      {"camera without a picture yet", "p", "s", {"cam-no-picture"}, {}, layout::Wide{}},
      {"camera not bound yet", "p", "s", {"cam-unbound"}, {}, layout::Wide{}},
      {"the first camera is measured", "p", "s", {"cam", "cam-tall"}, {}, layout::Wide{}},
      {"the first camera is measured, portrait", "p", "s", {"mic", "cam-tall", "cam"}, {}, layout::Tall{}},
      {"no sources", "p", "s", {}, {}, layout::Wide{}},
      {"project not in the store", "q", "s", {"scr"}, {}, layout::Wide{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Built anew for each row because the rotations are part of the store. The layout is computed
    // from this root and the target alone, with no context, queue or clock.
    const store::Root root = layout_root(row.rotations);
    EXPECT_EQ(
        handlers::compute_recorder_window_layout(root, store::RecorderTarget{row.project, row.scene, row.sources}),
        row.expected);
  }
}

// Combines the recording actor's queue with the base fixture's virtual clock, so the handler's
// wait can be stepped through without real time passing.
class RecorderOpen : public HandlerFixture {
 protected:
  async::Channel<recording::RecordingActorRequest> recording_queue{kCapacity};
  // These are project source ids. Before anything is prepared they must be resolved through the
  // bindings, here to c1 and m1.
  const store::RecorderTarget target{"p", "s", {"cam", "mic"}};

  CommandActorContext open_context() {
    auto c = context();
    c.recording.requests =
        RequestSender<recording::RecordingActorRequest>(recording::kActorName, recording_queue.sender);
    return c;
  }

  // The layout fixture's project, with capture sources for its bound project sources; the
  // microphone left unbound when asked.
  void add_project(bool microphone_bound = true) {
    change_store([&](store::Root& root) {
      store::Root fixture = layout_root({});
      // Assigned, not merged, so a second call puts the bindings back to their starting state. The
      // active target is left alone; tests that need it gone must reset it themselves.
      root.projects = fixture.projects;
      root.app.framebuffers = fixture.app.framebuffers;
      if (!microphone_bound) root.projects.at("p").sources.at("mic").binded_source.reset();
      for (std::string id : {"c1", "m1"}) {
        store::Source source;
        source.id = id;
        source.kind =
            id == "c1" ? cs::SourceKind(cs::SourceKind::Camera{}) : cs::SourceKind(cs::SourceKind::Microphone{});
        // On a repeated call emplace keeps the entry that is already there, which is the same
        // source.
        root.app.sources.emplace(id, source);
      }
    });
  }
  // What the command actor would do with "recorder.active_target.update".
  void apply_target() {
    change_store([&](store::Root& root) { root.recorder.active_target = target; });
  }
  // Needs add_project first, since at() throws when the project or the source is missing.
  void bind_microphone() {
    change_store([](store::Root& root) { root.projects.at("p").sources.at("mic").binded_source = "m1"; });
  }

  // Empties the window queue as it reads, so an open request is reported once and other window
  // requests are dropped.
  std::vector<window::RecorderWindowLayout> opened_layouts() {
    std::vector<window::RecorderWindowLayout> out;
    for (auto& request : drain(window_queue.receiver))
      if (auto* open = std::get_if<window::request::OpenRecorder>(&request)) out.push_back(open->layout);
    return out;
  }
  // Also empties its queue: a second call counts only what arrived since the first, and other
  // recording requests are lost.
  size_t countdowns() {
    size_t n = 0;
    for (auto& request : drain(recording_queue.receiver))
      if (std::holds_alternative<recording::request::StartCountdown>(request.value)) ++n;
    return n;
  }
};

// Checks the order of the steps: the active target and the window go out at once, the preparation
// waits until the store holds the target, and the countdown depends on the flag.
TEST_F(RecorderOpen, SetsTheTargetOpensTheWindowThenPreparesTheResolvedSources) {
  for (bool countdown : {true, false}) {
    SCOPED_TRACE(countdown ? "with countdown" : "without countdown");
    // The first pass leaves the target in the store. Without the reset the second pass would find
    // it there and have nothing to wait for.
    change_store([](store::Root& root) { root.recorder.active_target.reset(); });
    add_project();
    auto c = open_context();
    log::Capture capture;
    handle(c, make_command(cmd::RequestRecorderOpen{countdown, target}));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Requested to open recorder"));
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind.get_if<cmd::RecorderActiveTargetUpdate>()->target, target);
    EXPECT_EQ(sent[0].scope, std::nullopt);
    // The target has no screen source, and its camera is bound to c1, 1280×720 without rotation,
    // so the window is wide.
    EXPECT_EQ(opened_layouts(), (std::vector<window::RecorderWindowLayout>{layout::Wide{}}));

    // The target is still on its way through the command actor: the handler polls.
    async::advance_and_run(io, clock, 300ms);
    EXPECT_TRUE(drain(commands.receiver).empty());
    apply_target();
    // One more 100 ms step after the store change is enough for the next poll to see the target.
    async::advance_and_run(io, clock, 100ms);
    sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 1u);
    const auto* prepare = sent[0].kind.get_if<cmd::RequestSourcesPrepare>();
    ASSERT_NE(prepare, nullptr);
    // The ids are now those of the capture sources, in the target's order: "cam" became c1 and
    // "mic" became m1.
    EXPECT_EQ(prepare->sources, (std::vector<store::SourceSpec>{{"c1", std::nullopt}, {"m1", std::nullopt}}));
    // The countdown goes straight to the recording actor, while the preparation is sent as a
    // command, so the two are looked for in different queues.
    EXPECT_EQ(countdowns(), countdown ? 1u : 0u);
    EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to dispatch command"));
  }
}

// Separates a condition that may still come true, a missing binding, from one that is given up at
// once, an unknown project. Just the first uses up the waiting time.
TEST_F(RecorderOpen, WaitsForABindingAtMostThreeSecondsAndStopsOnATargetThatCannotResolve) {
  add_project(false);
  // With the target already in the store, the unbound microphone is the one thing left that holds
  // the handler back.
  apply_target();
  auto c = open_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestRecorderOpen{true, target}));
  // Throws away the active target update, so the following checks of this queue are about the
  // preparation alone.
  drain(commands.receiver);
  async::advance_and_run(io, clock, 1s);
  EXPECT_TRUE(drain(commands.receiver).empty());
  bind_microphone();
  // The binding appears after 1 s, well inside the limit, and is picked up by the next poll at 1.1
  // s.
  async::advance_and_run(io, clock, 100ms);
  EXPECT_EQ(drain(commands.receiver).size(), 1u);
  EXPECT_EQ(countdowns(), 1u);

  // Never bound: the time-out, and neither preparation nor countdown.
  add_project(false);
  // The target is still active from above, and add_project(false) has just removed the
  // microphone's binding again, so this open waits from its first check.
  handle(c, make_command(cmd::RequestRecorderOpen{true, target}));
  drain(commands.receiver);
  // Goes just past the three seconds, so the time-out has been reached whichever poll notices it.
  async::advance_and_run(io, clock, 3100ms);
  EXPECT_TRUE(
      capture.contains(log::Level::Error, "Failed to dispatch command: Unable to wait for condition, timed out"));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_EQ(countdowns(), 0u);

  // A target whose project the store does not hold: a wide window, then the resolver's error at once.
  capture.clear();
  const store::RecorderTarget elsewhere{"q", "s", {"cam"}};
  // Makes the wrong target the active one, so the handler does not wait for it to arrive and the
  // missing project is what stops it.
  change_store([&](store::Root& root) { root.recorder.active_target = elsewhere; });
  // The two earlier opens left their window requests in the queue; they would be counted with this
  // one.
  drain(window_queue.receiver);
  handle(c, make_command(cmd::RequestRecorderOpen{true, elsewhere}));
  EXPECT_EQ(opened_layouts(), (std::vector<window::RecorderWindowLayout>{layout::Wide{}}));
  // The clock was not moved since the command was handled, so the error cannot come from the
  // time-out.
  EXPECT_TRUE(capture.contains(
      log::Level::Error, "Failed to dispatch command: Requested to start recording with an invalid project target"));
  EXPECT_EQ(drain(commands.receiver).size(), 1u);  // the active target alone
  EXPECT_EQ(countdowns(), 0u);

  // With the window actor gone, only the target was sent.
  capture.clear();
  // The target is sent before the window is asked for, so one command is still expected. The
  // failed window request ends the handler before any waiting.
  window_queue.receiver.close();
  handle(c, make_command(cmd::RequestRecorderOpen{true, target}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Window actor request queue closed"));
  EXPECT_EQ(drain(commands.receiver).size(), 1u);
}

// The skip, cancel, resume and prepare commands pass straight to the recording actor. The prepare
// command is also what opening the recorder sends at its end, so this is the second half of that
// path.
TEST_F(RecorderOpen, ForwardersQueueOneRequestEach) {
  auto c = open_context();
  handle(c, make_command(cmd::RequestRecorderCountdownSkip{}));
  handle(c, make_command(cmd::RequestRecorderCountdownCancel{}));
  handle(c, make_command(cmd::RequestRecorderResumeRecording{}));
  handle(c, make_command(cmd::RequestSourcesPrepare{}));
  const std::vector<store::SourceSpec> specs = {{"d1", std::nullopt}, {"c1", std::nullopt}};
  handle(c, make_command(cmd::RequestSourcesPrepare{specs}));
  // The requests come out in the order they were sent, which the indexes below rely on.
  auto requests = drain(recording_queue.receiver);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<recording::request::SkipCountdown>(requests[0].value));
  EXPECT_TRUE(std::holds_alternative<recording::request::CancelCountdown>(requests[1].value));
  EXPECT_TRUE(std::holds_alternative<recording::request::ResumeRecording>(requests[2].value));
  // An empty list is passed on as it is; a list keeps its order.
  EXPECT_TRUE(std::get<recording::request::PrepareSources>(requests[3].value).sources.empty());
  // The list d1, c1 is not in alphabetical order, so a forwarder that sorted it would fail here.
  EXPECT_EQ(std::get<recording::request::PrepareSources>(requests[4].value).sources, specs);
  // Nothing is sent back through the command queue: these handlers talk to the recording actor
  // directly.
  EXPECT_TRUE(drain(commands.receiver).empty());

  log::Capture capture;
  recording_queue.receiver.close();
  handle(c, make_command(cmd::RequestRecorderCountdownSkip{}));
  handle(c, make_command(cmd::RequestSourcesPrepare{}));
  // Counted, not just searched for, because both commands give the same message and one of them
  // failing silently would otherwise go unnoticed.
  EXPECT_EQ(capture.count(log::Level::Error, "Failed to dispatch command: Recording actor request queue closed"), 2u);
}

}  // namespace
}  // namespace ostrel::app::actors::command
