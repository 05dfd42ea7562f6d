#pragma once
// The service kinds as the handle and the service process see them: the kind name, the argument
// type, the two message types and their JSON writers and readers.
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/service/gen/local_capture.hpp"
#include "ostrel/service/gen/local_capture_json.hpp"
#include "ostrel/service/gen/playback_json.hpp"
#include "service/types/paths.hpp"
#include "service/types/protocol.hpp"

namespace ostrel::service {

// The readers of a kind whose two message types have generated codecs.
template <class Main, class Service>
struct GeneratedMessageReaders {
  static json::Result<Main> read_main(json::Value v) { return json::from_tree<Main>(std::move(v)); }
  static json::Result<Service> read_service(json::Value v) { return json::from_tree<Service>(std::move(v)); }
};

struct TaskWorkerKind {
  static constexpr std::string_view name = "task_worker";
  static constexpr bool enable_gpu = false;
  using Args = TaskWorkerArgs;
  using MainMessage = TaskWorkerMainMessage;
  using ServiceMessage = TaskWorkerServiceMessage;
  static json::Result<json::Value> write_main(const MainMessage& m) { return task::task_worker_main_message_to_tree(m); }
  static json::Result<MainMessage> read_main(json::Value v) { return task::task_worker_main_message_from_tree(std::move(v)); }
  static json::Result<ServiceMessage> read_service(json::Value v) {
    return task::task_worker_service_message_from_tree(std::move(v));
  }
};

struct SourceDetectKind {
  static constexpr std::string_view name = "source_detect";
  static constexpr bool enable_gpu = false;
  using Args = SourceDetectArgs;
  using MainMessage = SourceDetectMainMessage;
  using ServiceMessage = SourceDetectServiceMessage;
  // No value of the main-message type exists, so nothing is ever written.
  static json::Result<json::Value> write_main(const MainMessage&) {
    return std::unexpected(json::Error::data("source detection takes no messages"));
  }
  static json::Result<MainMessage> read_main(json::Value v) { return source_detect_main_message_from_tree(v); }
  static json::Result<ServiceMessage> read_service(json::Value v) { return json::from_tree<ServiceMessage>(std::move(v)); }
};

struct AudioOutputDetectKind
    : GeneratedMessageReaders<AudioOutputDetectMainMessage, AudioOutputDetectServiceMessage> {
  static constexpr std::string_view name = "audio_output_detect";
  static constexpr bool enable_gpu = false;
  using Args = AudioOutputDetectArgs;
  using MainMessage = AudioOutputDetectMainMessage;
  using ServiceMessage = AudioOutputDetectServiceMessage;
  static json::Result<json::Value> write_main(const MainMessage& m) { return json::to_tree(m); }
};

struct PlaybackKind : GeneratedMessageReaders<PlaybackMainMessage, PlaybackServiceMessage> {
  static constexpr std::string_view name = "playback";
  static constexpr bool enable_gpu = true;
  using Args = PlaybackArgs;
  using MainMessage = PlaybackMainMessage;
  using ServiceMessage = PlaybackServiceMessage;
  static json::Result<json::Value> write_main(const MainMessage& m) { return json::to_tree(m); }
};

struct PlayerKind : GeneratedMessageReaders<PlayerMainMessage, PlayerServiceMessage> {
  static constexpr std::string_view name = "player";
  static constexpr bool enable_gpu = false;
  using Args = PlayerArgs;
  using MainMessage = PlayerMainMessage;
  using ServiceMessage = PlayerServiceMessage;
  // A medium whose file path is not UTF-8 is refused rather than written with replaced bytes.
  static json::Result<json::Value> write_main(const MainMessage& m) {
    if (auto ok = check_utf8_paths(m); !ok) return std::unexpected(std::move(ok.error()));
    return json::to_tree(m);
  }
};

struct LocalCaptureKind : GeneratedMessageReaders<LocalCaptureMainMessage, LocalCaptureServiceMessage> {
  static constexpr std::string_view name = "local_capture";
  static constexpr bool enable_gpu = false;
  using Args = LocalCaptureArgs;
  using MainMessage = LocalCaptureMainMessage;
  using ServiceMessage = LocalCaptureServiceMessage;
  // A recording whose output paths are not UTF-8 is refused rather than written with replaced bytes.
  static json::Result<json::Value> write_main(const MainMessage& m) {
    if (auto ok = check_utf8_paths(m); !ok) return std::unexpected(std::move(ok.error()));
    return json::to_tree(m);
  }
};

}  // namespace ostrel::service
