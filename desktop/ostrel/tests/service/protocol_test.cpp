// The protocol types' JSON forms (exact texts), the selection order of the service loops, the
// recording clock, the audio meter thread, the small texts of the handle and the audio-filter
// model locations.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <fstream>
#include <functional>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "service/handle/handle.hpp"
#include "service/services/detect.hpp"
#include "service/services/local_capture/audio_meter.hpp"
#include "service/services/local_capture/recording_clock.hpp"
#include "service/types/paths.hpp"
#include "service/types/select.hpp"
#include "service/types/send.hpp"
#include "shared/timeline/render/provider/model_paths.hpp"

namespace ostrel::service {
namespace {

// The text must be valid JSON, since the parse result is dereferenced unchecked. Rows that expect
// a refusal therefore use well-formed JSON of the wrong shape, so that the refusal comes from the
// typed reader and not from the parser.
json::Value tree_of(std::string_view text) { return *json::from_text<json::Value>(text); }

// Each instantiation has the same plain signature, so tables can hold readers of different message
// kinds as function pointers. The error is dropped here; tests that check its text call read_main
// themselves.
template <class K>
bool main_reads(std::string_view text) {
  return K::read_main(tree_of(text)).has_value();
}
// The counterpart for the opposite direction: what a service sends is read with read_service,
// whose set of messages differs from that of read_main for the same kind.
template <class K>
bool service_reads(std::string_view text) {
  return K::read_service(tree_of(text)).has_value();
}

TEST(ProtocolJson, ArgumentsTakeAnyObjectOrAnEmptyArray) {
  EXPECT_EQ(json::print(json::to_tree(TaskWorkerArgs{})), "{}");
  // Members of the object are ignored, whatever their names, so arguments with extra members still
  // read.
  for (std::string_view text : {"{}", "{\"anything\":1}", "[]"}) {
    EXPECT_TRUE(json::from_tree<TaskWorkerArgs>(tree_of(text))) << text;
    EXPECT_TRUE(json::from_tree<SourceDetectArgs>(tree_of(text))) << text;
    EXPECT_TRUE(json::from_tree<AudioOutputDetectArgs>(tree_of(text))) << text;
  }
  // "[1]" is refused although "[]" is accepted above: the array form stands for no arguments at
  // all, so an element in it is an error.
  for (std::string_view text : {"null", "1", "\"s\"", "[1]"}) {
    EXPECT_FALSE(json::from_tree<TaskWorkerArgs>(tree_of(text))) << text;
    EXPECT_FALSE(json::from_tree<AudioOutputDetectArgs>(tree_of(text))) << text;
  }
}

// These texts are compared byte for byte. Members are expected in alphabetical order, not in the
// order in which the fields are set here, and a float keeps its fraction (30.0f gives 30.0).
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
  // An error without data is written as its bare name ("Cancelled"), one with a text as an object
  // of one member ({"Other":"disk full"}). The transport, which is not set above, is still
  // written, as null. Writers that return a result are dereferenced, so these rows also need the
  // write to succeed.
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
    // A plain function pointer is enough because the readers capture nothing; it lets one table
    // mix message kinds and both directions.
    bool (*read)(std::string_view);
    std::string_view text;
    bool accepted;
  };
  // A variant without data reads as its bare name or as an object holding null, but not with
  // another value, and its case must match. The task number must be a non-negative integer: 17
  // passes, -1 and 1.5 do not. A source may leave out "transport", and an unknown member such as
  // "volume" is skipped, but an output device without its "id" is refused.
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

// The source-detect service takes no message after its arguments: its reader refuses every
// payload with the texts of an externally tagged enum that has no variants.
TEST(ProtocolJson, TheSourceDetectMainMessageRefusesEveryPayload) {
  // The shape decides the text. A string, or a map with a single key, gets as far as its name and
  // fails as an unknown variant; a map with no key or two keys is an invalid value; anything else
  // is an invalid type. An array is refused as a sequence even when its one element is a string.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"("RequestRescan")", "unknown variant `RequestRescan`, there are no variants"},
      {R"({"RequestRescan":null})", "unknown variant `RequestRescan`, there are no variants"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Play":null,"Pause":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["RequestRescan"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, error] : rows) {
    auto read = SourceDetectKind::read_main(tree_of(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, error) << text;
  }
}

TEST(ProtocolJson, NonFiniteNumbersAreSanitisedBeforeWriting) {
  SourceMetadata camera;
  camera.id = "c";
  camera.kind = SourceKind::Camera{};
  // The two bad frame rates cover both kinds of non-finite value, not-a-number and infinity, in
  // one message. Both sit in a list inside a list, so the sanitizing has to reach nested members.
  camera.supported_configurations.push_back(SupportedSourceConfiguration::Camera{{640, 480}, NAN});
  camera.supported_configurations.push_back(SupportedSourceConfiguration::Camera{{640, 480}, INFINITY});
  SourceDetectServiceMessage message{SourceDetectServiceMessage::SourcesUpdated{{camera}}};
  // Written as it is, the message could not be read back: null is no frame rate.
  EXPECT_FALSE(SourceDetectKind::read_service(json::to_tree(message)));
  // The message is changed in place and the count of replaced numbers returned: one for each of
  // the two configurations. It has to run before to_tree, because the tree made from the untouched
  // message is the one refused above.
  EXPECT_EQ(sanitize_non_finite(message), 2u);
  auto read = SourceDetectKind::read_service(json::to_tree(message));
  ASSERT_TRUE(read);
  // Index 1 is the configuration that held infinity. Its frame rate must read back as 0, and the
  // configuration itself stays in the list.
  const auto& configuration = read->get_if<SourceDetectServiceMessage::SourcesUpdated>()->value[0].supported_configurations[1];
  EXPECT_EQ(configuration.get_if<SupportedSourceConfiguration::Camera>()->framerate, 0.0f);
}

// A service's IPC client whose outgoing queue the test reads (no writer thread).
struct QueuedClient {
  explicit QueuedClient(size_t capacity) : channel(capacity), client(channel.sender, {}, std::nullopt) {}
  // Takes one queued envelope without waiting. If none was queued it returns a text that no
  // expected body equals, so a missing message fails the comparison instead of hanging the test.
  std::string next_body() {
    auto envelope = channel.receiver.try_recv();
    if (!envelope) return "<nothing queued>";
    std::string body;
    ipc::serialize_ipc_service_envelope(*envelope, body);
    return body;
  }
  // Must stay declared before the client: members are initialized in declaration order, and the
  // client is built from this channel's sender.
  async::Channel<ipc::IpcServiceEnvelope> channel;
  ipc::IpcClient client;
};

// Runs a coroutine to its end on the calling thread. The optional lets T be a type without a
// default constructor.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
  // Returns once the context has no work left. The task must have finished by then, since the
  // result is dereferenced next; a task waiting for something outside this context would leave it
  // empty.
  io.run();
  return std::move(*result);
}

TEST(SendOperations, PlaybackAndPlayerMessagesAreQueuedAsPayloads) {
  // Two BGRA pixels of 4 bytes each make one row of 8 bytes, which is the bytes_per_row given
  // below. Time, rotation and metadata keep their defaults and show up in the expected bodies as
  // 0/0, 0 and null.
  sample::VideoSamplePacket packet;
  packet.width = 2;
  packet.height = 1;
  packet.data = sample::VideoSamplePacketOwned{sample::VideoPixelFormat::BGRA, {{{1, 2, 3, 4, 5, 6, 7, 8}, 8}}};
  struct Row {
    // A std::function and not a function pointer, because the packet rows capture their own copy
    // of the packet.
    std::function<asio::awaitable<ServiceResult>(const ipc::IpcClient&)> send;
    std::string_view body;
  };
  const Row rows[] = {
      {[](const ipc::IpcClient& c) {
         PlaybackServiceMessage::UpdatePlayback update{store::PlaybackStatus::Playing, 3.5, 60.0, 1.0, std::nullopt};
         return service_send_playback(c, PlaybackServiceMessage{std::move(update)});
       },
       R"({"Payload":{"UpdatePlayback":{"duration":60.0,"metadata":null,"playback_speed":1.0,"status":{"kind":"Playing"},"time":3.5}}})"},
      // A non-finite number would make the whole update unreadable: it is sent as 0.
      {[](const ipc::IpcClient& c) {
         PlaybackServiceMessage::UpdatePlayback update{store::PlaybackStatus::End, NAN, INFINITY, -INFINITY, std::nullopt};
         return service_send_playback(c, PlaybackServiceMessage{std::move(update)});
       },
       R"({"Payload":{"UpdatePlayback":{"duration":0.0,"metadata":null,"playback_speed":0.0,"status":{"kind":"End"},"time":0.0}}})"},
      {[packet](const ipc::IpcClient& c) {
         return service_send_playback(c, PlaybackServiceMessage{PlaybackServiceMessage::VideoPacket{packet}});
       },
       R"({"Payload":{"VideoPacket":{"packet":{"data":{"Owned":{"format":"BGRA","planes":[{"bytes_per_row":8,)"
       R"("data":[1,2,3,4,5,6,7,8]}]}},"height":1,"metadata":null,"rotation":0,"time":{"timescale":0,"value":0},"width":2}}}})"},
      {[](const ipc::IpcClient& c) {
         // The duration is not-a-number here to show that player updates are sanitized on their
         // way out just as playback updates are: it arrives as 0.0.
         PlayerServiceMessage::UpdatePlayer update{store::PlayerStatus::Loading, 0.0, NAN, 1.0};
         return service_send_player(c, PlayerServiceMessage{std::move(update)});
       },
       R"({"Payload":{"UpdatePlayer":{"duration":0.0,"playback_speed":1.0,"status":{"kind":"Loading"},"time":0.0}}})"},
      {[packet](const ipc::IpcClient& c) {
         // Unlike the playback packet, a player packet carries the id of its medium beside the
         // packet.
         return service_send_player(c, PlayerServiceMessage{PlayerServiceMessage::VideoPacket{"m1", packet}});
       },
       R"({"Payload":{"VideoPacket":{"media_id":"m1","packet":{"data":{"Owned":{"format":"BGRA","planes":[{"bytes_per_row":8,)"
       R"("data":[1,2,3,4,5,6,7,8]}]}},"height":1,"metadata":null,"rotation":0,"time":{"timescale":0,"value":0},"width":2}}}})"},
  };
  for (const auto& row : rows) {
    // Each row has its own queue, so the body read is the one this row sent. With room for 4 and a
    // single send, the send does not have to wait for a reader, which run_to_end needs in order to
    // finish.
    QueuedClient queued(4);
    auto sent = run_to_end(row.send(queued.client));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(queued.next_body(), row.body);
  }
  // Once the IPC client has ended its queue is closed: nothing is queued.
  QueuedClient closed(4);
  // Closing the receiving end makes the later send return an error to its caller.
  closed.channel.receiver.close();
  auto sent = run_to_end(service_send_player(closed.client, PlayerServiceMessage{PlayerServiceMessage::UpdatePlayer{}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "channel closed");
}

TEST(ProtocolJson, PathsThatAreNotUtf8FailTheWrite) {
  // Builds the message around raw bytes: on POSIX a path keeps the bytes it is given, so a
  // malformed name reaches the check unchanged.
  auto media_update = [](std::string location) {
    PlayerMainMessage::MediaUpdate update;
    update.id = "m1";
    update.location = std::filesystem::path(std::move(location));
    update.duration = 2;
    return PlayerMainMessage{std::move(update)};
  };
  // The options hold two separate maps of paths, one for recordings and one for cursor tracking.
  // Both are filled, so a row can spoil one while the other stays valid and show that each map is
  // checked.
  auto start_recording = [](std::string path, std::string cursor_path) {
    LocalCaptureRecordingOptions options;
    options.destination_paths["m1"] = std::filesystem::path(std::move(path));
    options.destination_cursor_tracking_paths["m1"] = std::filesystem::path(std::move(cursor_path));
    return LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{{{"s1"}, std::move(options)}}};
  };
  struct Row {
    std::string_view name;
    json::Status checked;
    bool accepted;
  };
  // The checks run while the table is built; the loop only compares results. The malformed cases
  // differ in kind: a lone Latin-1 byte, a three-byte sequence cut after two bytes, the byte 0xff,
  // which UTF-8 does not use, and the overlong form 0xc0 0xaf. A message that has no path passes.
  const Row rows[] = {
      {"player: UTF-8 path", check_utf8_paths(media_update("/tmp/caf\xc3\xa9/a.mov")), true},
      {"player: Latin-1 byte", check_utf8_paths(media_update("/tmp/caf\xe9/a.mov")), false},
      {"player: truncated sequence", check_utf8_paths(media_update("/tmp/\xe2\x82")), false},
      {"player: a message without a path", check_utf8_paths(PlayerMainMessage{PlayerMainMessage::Play{}}), true},
      {"capture: both maps UTF-8", check_utf8_paths(start_recording("/r/\xc3\xa9.mp4", "/r/c.json")), true},
      {"capture: recording path", check_utf8_paths(start_recording("/r/\xff.mp4", "/r/c.json")), false},
      {"capture: cursor path", check_utf8_paths(start_recording("/r/a.mp4", "/r/\xc0\xaf.json")), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.checked.has_value(), row.accepted) << row.name;
    if (!row.checked) {
      EXPECT_EQ(row.checked.error().text(), kInvalidUtf8Path) << row.name;
    }
  }
  // The player kind's writer refuses such a message instead of writing replaced bytes; a valid
  // path is written as its text.
  auto refused = PlayerKind::write_main(media_update("/tmp/caf\xe9.mov"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
  auto written = PlayerKind::write_main(media_update("/tmp/caf\xc3\xa9.mov"));
  ASSERT_TRUE(written);
  // The accented letter is written as its UTF-8 bytes, not as an escape. Fields that were not set
  // appear with their defaults, and the duration of 2 as 2.0.
  EXPECT_EQ(json::print(*written),
            R"({"MediaUpdate":{"audio_stats":null,"can_use_voice_enhancement":false,"duration":2.0,"id":"m1",)"
            R"("location":"/tmp/café.mov","start_offset":0.0}})");
}

TEST(ProtocolText, HandleAndLifecycleTexts) {
  EXPECT_EQ(handle_prefix("player", 42), "service_handle: [name=player, pid=42] ");
  // Only the last argument is compared here; the next check fixes the complete command line and
  // shows that nothing is appended when the flag is false.
  EXPECT_EQ(service_command_line("playback", "N:::x:::3", true).back(), "--enable-gpu");
  EXPECT_EQ(service_command_line("player", "N:::x:::3", false),
            (std::vector<std::string>{"service", "--service", "player", "--ipc", "N:::x:::3"}));
  EXPECT_EQ(exit_status_text({3, std::nullopt}), "exit code: 3");
  // The cast makes this code negative (-1073741819 as a 32-bit int). It is expected as the
  // hexadecimal form of its 32 bits, while the small code above stays decimal.
  EXPECT_EQ(exit_status_text({int(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9");
  auto error = ServiceLifecycleEvent::initialization_error(app::ContextError::of("no encoder"));
  EXPECT_EQ(lifecycle_event_text(error), "InitializationError(no encoder)");
  // The optional overload wraps the same text in "Some(...)" and gives "None" when empty.
  EXPECT_EQ(lifecycle_event_text(std::optional(error)), "Some(InitializationError(no encoder))");
  EXPECT_EQ(lifecycle_event_text(std::optional<ServiceLifecycleEvent>()), "None");
  EXPECT_EQ(lifecycle_event_text(ServiceLifecycleEvent::finalization_success()), "FinalizationSuccess");
}

// No earlier list counts as a change even when the new list is empty, so a first scan that finds
// no device is still a change. After that the same devices in another order, a moved default flag
// or a shorter list each count as one.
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
  // The coroutine uses the variables captured by this lambda, so the lambda object must outlive
  // it. It does, as a local of the test, because io.run() returns before the test ends.
  auto body = [&]() -> asio::awaitable<void> {
    async::CancellationToken cancelled;
    // Cancelled once and left so, which keeps branch 0 ready in every round.
    cancelled.cancel();
    async::Channel<int> results(4), updates(4), messages(4);
    for (int i = 0; i < 12; ++i) {
      (void)results.sender.try_send(i);
      (void)updates.sender.try_send(i);
      (void)messages.sender.try_send(i);
      // Branch indexes follow the arguments: 0 is the cancellation, 1 the results, 2 the updates,
      // 3 the messages.
      auto event = co_await select_task_worker_event(cancelled, results.receiver, updates.receiver, messages.receiver);
      winners.push_back(event.index());
      // The winning branch takes at most its own item. The rest are drained so that each round
      // starts with one item per queue; left alone, the queues of 4 would fill up during the 12
      // rounds.
      while (results.receiver.try_recv()) {}
      while (updates.receiver.try_recv()) {}
      while (messages.receiver.try_recv()) {}
    }
  };
  // Seeded before the coroutine is first polled, and on the thread that runs it below, so the
  // first start drawn is already a seeded one.
  seed_thread_select_rng(0x12345678u, 0x9abcdef0u);
  async::spawn_detached(io, body());
  io.run();
  // With all four branches ready these are the starts themselves, in the order drawn. Another
  // seed, another way of drawing a start or an extra draw per round changes the list.
  EXPECT_EQ(winners, (std::vector<size_t>{2, 0, 0, 2, 2, 0, 1, 0, 3, 1, 1, 0}));
}

// Updates (2) and main messages (3) ready: the update wins for starts 0, 1, 2; the message for 3.
TEST(Selection, CyclicOrderFromTheStart) {
  asio::io_context io;
  std::vector<size_t> winners;
  auto body = [&]() -> asio::awaitable<void> {
    // Not cancelled during the loop, and nothing is ever sent to the results, so branches 0 and 1
    // are never ready there and the search has to pass over them.
    async::CancellationToken idle;
    async::Channel<int> results(1), updates(1), messages(1);
    for (size_t start = 0; start < 4; ++start) {
      (void)updates.sender.try_send(1);
      (void)messages.sender.try_send(1);
      // Replaces the random draw by a fixed start and ignores the argument it is given.
      auto at = [start](size_t) { return start; };
      auto event = co_await async::select_starting(at, idle, results.receiver, updates.receiver, messages.receiver);
      winners.push_back(event.index());
      // The queues hold a single item, so the loser's item must go before the next round can send
      // again.
      while (updates.receiver.try_recv()) {}
      while (messages.receiver.try_recv()) {}
    }
    // Fixed order (local capture): the lowest ready branch wins.
    idle.cancel();
    (void)updates.sender.try_send(1);
    // Both branches are ready now: the token has just been cancelled and an update is queued.
    // Index 0, the cancellation, is the final entry of the list below.
    auto fixed = co_await select_local_capture_event(idle, updates.receiver);
    winners.push_back(fixed.index());
  };
  async::spawn_detached(io, body());
  io.run();
  EXPECT_EQ(winners, (std::vector<size_t>{2, 2, 2, 3, 0}));
}

TEST(RecordingClockTest, RecordedAndPausedTime) {
  using namespace std::chrono_literals;
  // Every call gets its time as an argument, so the test needs no sleeping and its sums are exact.
  const auto t0 = async::TimePoint{} + 100s;
  auto clock = RecordingClock::start(t0);
  EXPECT_EQ(total_pause_duration(clock, t0), 0ns);
  clock.resume(t0 + 1s);  // not paused: nothing changes
  EXPECT_EQ(total_recording_duration(clock, t0 + 10s), 10s);
  clock.pause(t0 + 10s);
  clock.pause(t0 + 12s);  // already paused: nothing changes
  // A pause still in progress is already left out: 14 s since the start less the 4 s since the
  // pause gives 10 s.
  EXPECT_EQ(total_recording_duration(clock, t0 + 14s), 10s);
  // The 4 s count from the first pause at 10 s. Had the second one at 12 s restarted the pause,
  // this would be 2 s.
  EXPECT_EQ(total_pause_duration(clock, t0 + 14s), 4s);
  clock.resume(t0 + 15s);
  // 18 s since the start less the finished pause from 10 s to 15 s gives 13 s; the pause total
  // stays at 5 s from then on.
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
    // The receive yields an empty value once all senders are gone, and that ends the loop.
    while (auto request = co_await requests.recv()) {
      {
        // The lock is held in a scope of its own so that it is released before the send. The
        // output has room for one item, so the send may wait for the reader, who must still be
        // able to take the levels.
        auto guard = co_await levels->lock();
        (*guard)["mic"] = float(*request);
      }
      (void)co_await sender.send(*request);
    }
  };
  auto meter = spawn_audio_meter<int, float>(loop);
  ASSERT_TRUE(meter);
  EXPECT_EQ(meter->requests.max_capacity(), kAudioMeterQueueCapacity);
  // The test body is no coroutine, so it uses the blocking forms of send, receive and lock while
  // the loop runs on the meter's thread.
  ASSERT_TRUE(meter->requests.blocking_send(5));
  // Waiting for this answer also orders the next check: the loop stores the level before it sends,
  // so once 5 has arrived the "mic" entry exists.
  EXPECT_EQ(output.receiver.blocking_recv(), 5);
  EXPECT_EQ(meter->levels->blocking_lock()->at("mic"), 5.0f);
  // Releasing the only request sender ends the loop and its thread.
  meter->requests = async::Channel<int>(1).sender;
  // Joined only after the sender has been replaced. In the other order the loop would still be
  // waiting for a request and the join would not return.
  meter->thread.join();
}

}  // namespace
}  // namespace ostrel::service

namespace ostrel::app {
namespace {

// The resources folder beside this test binary, filled per row.
TEST(AudioFilterModels, FoundBesideTheExecutableDeepFilterNetFirst) {
  // The test owns this folder: it is deleted whole before each row and again at the end, so
  // nothing else should be kept there.
  const auto resources = folders::executable_path()->parent_path() / "resources";
  struct Row {
    bool deepfilternet;
    bool nnnoiseless;
    const char* missing;  // the file the error names, none when found
  };
  // With both files absent the error names deepfilternet.tar.gz, which shows that it is looked up
  // first. The other file is named only when the first one is there.
  const Row rows[] = {{true, true, nullptr}, {true, false, "nnnoiseless.rnn"}, {false, false, "deepfilternet.tar.gz"}};
  for (const auto& row : rows) {
    // Without this, files of an earlier row would remain: the second row would find the
    // nnnoiseless.rnn written by the first and report no error.
    std::filesystem::remove_all(resources);
    std::filesystem::create_directories(resources);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the lookup. One byte of content is enough, since the lookup does not need a real
    // model.
    if (row.deepfilternet) std::ofstream(resources / "deepfilternet.tar.gz") << "x";
    if (row.nnnoiseless) std::ofstream(resources / "nnnoiseless.rnn") << "x";
    auto paths = audio_filter_model_paths();
    if (!row.missing) {
      ASSERT_TRUE(paths);
      EXPECT_EQ(paths->deepfilternet_path, resources / "deepfilternet.tar.gz");
      EXPECT_EQ(paths->nnnoiseless_path, resources / "nnnoiseless.rnn");
    } else {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().message, "Resource not found: " + (resources / row.missing).string());
    }
  }
  std::filesystem::remove_all(resources);
}

}  // namespace
}  // namespace ostrel::app
