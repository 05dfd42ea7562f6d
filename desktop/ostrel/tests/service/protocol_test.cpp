// The protocol types' JSON forms (exact texts), the selection order of the service loops, the
// recording clock and the small texts of the handle.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cmath>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "service/handle/handle.hpp"
#include "service/services/detect.hpp"
#include "service/services/local_capture/audio_meter.hpp"
#include "service/services/local_capture/recording_clock.hpp"
#include "service/types/select.hpp"
#include "service/types/send.hpp"

namespace ostrel::service {
namespace {

json::Value tree_of(std::string_view text) { return *json::from_text<json::Value>(text); }

template <class K>
bool main_reads(std::string_view text) {
  return K::read_main(tree_of(text)).has_value();
}
template <class K>
bool service_reads(std::string_view text) {
  return K::read_service(tree_of(text)).has_value();
}

TEST(ProtocolJson, ArgumentsTakeAnyObjectOrAnEmptyArray) {
  EXPECT_EQ(json::print(json::to_tree(TaskWorkerArgs{})), "{}");
  for (std::string_view text : {"{}", "{\"anything\":1}", "[]"}) {
    EXPECT_TRUE(json::from_tree<TaskWorkerArgs>(tree_of(text))) << text;
    EXPECT_TRUE(json::from_tree<SourceDetectArgs>(tree_of(text))) << text;
    EXPECT_TRUE(json::from_tree<AudioOutputDetectArgs>(tree_of(text))) << text;
  }
  for (std::string_view text : {"null", "1", "\"s\"", "[1]"}) {
    EXPECT_FALSE(json::from_tree<TaskWorkerArgs>(tree_of(text))) << text;
    EXPECT_FALSE(json::from_tree<AudioOutputDetectArgs>(tree_of(text))) << text;
  }
}

TEST(ProtocolJson, ServiceMessagesHaveTheirExactTexts) {
  SourceMetadata window;
  window.id = "w1";
  window.name = "Editor";
  window.kind = SourceKind::Screen{true};
  window.status = SourceStatus::Connected;
  window.supported_configurations.push_back(SupportedSourceConfiguration::Camera{{1280, 720}, 30.0f});
  window.is_default = true;
  struct Row {
    json::Value tree;
    std::string_view text;
  };
  const Row rows[] = {
      {json::to_tree(SourceDetectServiceMessage{SourceDetectServiceMessage::SourcesUpdated{}}), R"({"SourcesUpdated":[]})"},
      {json::to_tree(window),
       R"({"id":"w1","is_default":true,"kind":{"Screen":{"is_window":true}},"name":"Editor","status":"Connected",)"
       R"("supported_configurations":[{"Camera":{"framerate":30.0,"resolution":[1280,720]}}],"transport":null})"},
      {json::to_tree(AudioOutputDetectServiceMessage{
           AudioOutputDetectServiceMessage::OutputDevicesUpdated{{{"d1", "Speakers", true}}}}),
       R"({"OutputDevicesUpdated":[{"id":"d1","is_default":true,"name":"Speakers"}]})"},
      {json::to_tree(AudioOutputDetectMainMessage::RequestRescan), R"("RequestRescan")"},
      {*TaskWorkerKind::write_main(task::CancelTaskMessage{17}), R"({"CancelTask":17})"},
      {*task::task_worker_service_message_to_tree(
           task::TaskResultMessage{3, std::unexpected(task::TaskError::cancelled())}),
       R"({"TaskResult":{"request_id":3,"result":{"Err":"Cancelled"}}})"},
      {*task::task_worker_service_message_to_tree(
           task::TaskResultMessage{3, std::unexpected(task::TaskError::other("disk full"))}),
       R"({"TaskResult":{"request_id":3,"result":{"Err":{"Other":"disk full"}}}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(json::print(row.tree), row.text);
}

TEST(ProtocolJson, ReadersAcceptAndRefuse) {
  struct Row {
    bool (*read)(std::string_view);
    std::string_view text;
    bool accepted;
  };
  const Row rows[] = {
      {&main_reads<AudioOutputDetectKind>, R"("RequestRescan")", true},
      {&main_reads<AudioOutputDetectKind>, R"({"RequestRescan":null})", true},
      {&main_reads<AudioOutputDetectKind>, R"({"RequestRescan":1})", false},
      {&main_reads<AudioOutputDetectKind>, R"("requestrescan")", false},
      {&main_reads<TaskWorkerKind>, R"({"CancelTask":17})", true},
      {&main_reads<TaskWorkerKind>, R"({"CancelTask":-1})", false},
      {&main_reads<TaskWorkerKind>, R"({"CancelTask":1.5})", false},
      {&main_reads<SourceDetectKind>, R"("SourcesUpdated")", false},
      {&main_reads<SourceDetectKind>, R"({"Anything":{}})", false},
      {&service_reads<SourceDetectKind>, R"({"SourcesUpdated":[]})", true},
      {&service_reads<SourceDetectKind>, R"({"SourcesUpdated":{}})", false},
      {&service_reads<SourceDetectKind>, R"({"SourcesUpdated":[{"id":"a","name":"A","kind":"Camera",)"
                                         R"("status":"Disconnected","supported_configurations":[],"is_default":false}]})",
       true},
      {&service_reads<AudioOutputDetectKind>, R"({"OutputDevicesUpdated":[{"name":"A","is_default":true}]})", false},
      {&service_reads<AudioOutputDetectKind>,
       R"({"OutputDevicesUpdated":[{"id":"a","name":"A","is_default":true,"volume":3}]})", true},
      {&service_reads<TaskWorkerKind>, R"({"TaskResult":{"request_id":3,"result":{"Err":"Busy"}},"TaskUpdate":{}})", false},
      {&service_reads<TaskWorkerKind>, R"("TaskUpdate")", false},
      {&service_reads<TaskWorkerKind>, R"({})", false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(row.text), row.accepted) << row.text;
}

TEST(ProtocolJson, NonFiniteNumbersAreSanitisedBeforeWriting) {
  SourceMetadata camera;
  camera.id = "c";
  camera.kind = SourceKind::Camera{};
  camera.supported_configurations.push_back(SupportedSourceConfiguration::Camera{{640, 480}, NAN});
  camera.supported_configurations.push_back(SupportedSourceConfiguration::Camera{{640, 480}, INFINITY});
  SourceDetectServiceMessage message{SourceDetectServiceMessage::SourcesUpdated{{camera}}};
  // Written as it is, the message could not be read back: null is no frame rate.
  EXPECT_FALSE(SourceDetectKind::read_service(json::to_tree(message)));
  EXPECT_EQ(sanitize_non_finite(message), 2u);
  auto read = SourceDetectKind::read_service(json::to_tree(message));
  ASSERT_TRUE(read);
  const auto& configuration = read->get_if<SourceDetectServiceMessage::SourcesUpdated>()->value[0].supported_configurations[1];
  EXPECT_EQ(configuration.get_if<SupportedSourceConfiguration::Camera>()->framerate, 0.0f);
}

TEST(ProtocolText, HandleAndLifecycleTexts) {
  EXPECT_EQ(handle_prefix("player", 42), "service_handle: [name=player, pid=42] ");
  EXPECT_EQ(service_command_line("playback", "N:::x:::3", true).back(), "--enable-gpu");
  EXPECT_EQ(service_command_line("player", "N:::x:::3", false),
            (std::vector<std::string>{"service", "--service", "player", "--ipc", "N:::x:::3"}));
  EXPECT_EQ(exit_status_text({3, std::nullopt}), "exit code: 3");
  EXPECT_EQ(exit_status_text({int(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9");
  auto error = ServiceLifecycleEvent::initialization_error(app::ContextError::of("no encoder"));
  EXPECT_EQ(lifecycle_event_text(error), "InitializationError(no encoder)");
  EXPECT_EQ(lifecycle_event_text(std::optional(error)), "Some(InitializationError(no encoder))");
  EXPECT_EQ(lifecycle_event_text(std::optional<ServiceLifecycleEvent>()), "None");
  EXPECT_EQ(lifecycle_event_text(ServiceLifecycleEvent::finalization_success()), "FinalizationSuccess");
}

TEST(OutputDevices, ChangedPositionByPosition) {
  const std::vector<AudioOutputDevice> ab{{"a", "A", true}, {"b", "B", false}};
  const std::vector<AudioOutputDevice> ba{{"b", "B", false}, {"a", "A", true}};
  const std::vector<AudioOutputDevice> default_moved{{"a", "A", false}, {"b", "B", true}};
  EXPECT_TRUE(output_devices_changed(std::nullopt, {}));
  EXPECT_FALSE(output_devices_changed(ab, ab));
  EXPECT_TRUE(output_devices_changed(ab, ba));
  EXPECT_TRUE(output_devices_changed(ab, default_moved));
  EXPECT_TRUE(output_devices_changed(ab, {ab[0]}));
}

// Four ready sources: the winner of each poll is the start drawn for it.
TEST(Selection, TaskWorkerOrderFollowsTheSeededGenerator) {
  asio::io_context io;
  std::vector<size_t> winners;
  auto body = [&]() -> asio::awaitable<void> {
    async::CancellationToken cancelled;
    cancelled.cancel();
    async::Channel<int> results(4), updates(4), messages(4);
    for (int i = 0; i < 12; ++i) {
      (void)results.sender.try_send(i);
      (void)updates.sender.try_send(i);
      (void)messages.sender.try_send(i);
      auto event = co_await select_task_worker_event(cancelled, results.receiver, updates.receiver, messages.receiver);
      winners.push_back(event.index());
      while (results.receiver.try_recv()) {}
      while (updates.receiver.try_recv()) {}
      while (messages.receiver.try_recv()) {}
    }
  };
  seed_thread_select_rng(0x12345678u, 0x9abcdef0u);
  async::spawn_detached(io, body());
  io.run();
  EXPECT_EQ(winners, (std::vector<size_t>{2, 0, 0, 2, 2, 0, 1, 0, 3, 1, 1, 0}));
}

// Updates (2) and main messages (3) ready: the update wins for starts 0, 1, 2; the message for 3.
TEST(Selection, CyclicOrderFromTheStart) {
  asio::io_context io;
  std::vector<size_t> winners;
  auto body = [&]() -> asio::awaitable<void> {
    async::CancellationToken idle;
    async::Channel<int> results(1), updates(1), messages(1);
    for (size_t start = 0; start < 4; ++start) {
      (void)updates.sender.try_send(1);
      (void)messages.sender.try_send(1);
      auto at = [start](size_t) { return start; };
      auto event = co_await async::select_starting(at, idle, results.receiver, updates.receiver, messages.receiver);
      winners.push_back(event.index());
      while (updates.receiver.try_recv()) {}
      while (messages.receiver.try_recv()) {}
    }
    // Fixed order (local capture): the lowest ready branch wins.
    idle.cancel();
    (void)updates.sender.try_send(1);
    auto fixed = co_await select_local_capture_event(idle, updates.receiver);
    winners.push_back(fixed.index());
  };
  async::spawn_detached(io, body());
  io.run();
  EXPECT_EQ(winners, (std::vector<size_t>{2, 2, 2, 3, 0}));
}

TEST(RecordingClockTest, RecordedAndPausedTime) {
  using namespace std::chrono_literals;
  const auto t0 = async::TimePoint{} + 100s;
  auto clock = RecordingClock::start(t0);
  EXPECT_EQ(total_pause_duration(clock, t0), 0ns);
  clock.resume(t0 + 1s);  // not paused: nothing changes
  EXPECT_EQ(total_recording_duration(clock, t0 + 10s), 10s);
  clock.pause(t0 + 10s);
  clock.pause(t0 + 12s);  // already paused: nothing changes
  EXPECT_EQ(total_recording_duration(clock, t0 + 14s), 10s);
  EXPECT_EQ(total_pause_duration(clock, t0 + 14s), 4s);
  clock.resume(t0 + 15s);
  EXPECT_EQ(total_recording_duration(clock, t0 + 18s), 13s);
  EXPECT_EQ(total_pause_duration(clock, t0 + 18s), 5s);
  // Below 2^-31 s a sum is zero.
  EXPECT_EQ(total_recording_duration(RecordingClock::start(t0), t0 + 0ns), 0ns);
}

TEST(AudioMeter, RunsItsLoopOnItsOwnThreadWithABoundedQueue) {
  async::Channel<int> output(1);
  AudioMeterLoop<int, float> loop = [sender = output.sender](async::Receiver<int> requests,
                                                             std::shared_ptr<AudioMeterHandle<int, float>::Levels> levels)
      -> asio::awaitable<void> {
    while (auto request = co_await requests.recv()) {
      {
        auto guard = co_await levels->lock();
        (*guard)["mic"] = float(*request);
      }
      (void)co_await sender.send(*request);
    }
  };
  auto meter = spawn_audio_meter<int, float>(loop);
  ASSERT_TRUE(meter);
  EXPECT_EQ(meter->requests.max_capacity(), kAudioMeterQueueCapacity);
  ASSERT_TRUE(meter->requests.blocking_send(5));
  EXPECT_EQ(output.receiver.blocking_recv(), 5);
  EXPECT_EQ(meter->levels->blocking_lock()->at("mic"), 5.0f);
  // Releasing the only request sender ends the loop and its thread.
  meter->requests = async::Channel<int>(1).sender;
  meter->thread.join();
}

}  // namespace
}  // namespace ostrel::service
