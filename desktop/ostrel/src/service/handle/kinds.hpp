#pragma once
// The service kinds as the handle and the service process see them: the kind name, the argument
// type, the two message types and their JSON writers and readers. The kinds whose protocol types
// are not built yet (playback, player) have no traits yet.
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/service/gen/local_capture.hpp"
#include "ostrel/service/gen/local_capture_json.hpp"
#include "service/types/protocol.hpp"

namespace ostrel::service {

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

struct AudioOutputDetectKind {
  static constexpr std::string_view name = "audio_output_detect";
  static constexpr bool enable_gpu = false;
  using Args = AudioOutputDetectArgs;
  using MainMessage = AudioOutputDetectMainMessage;
  using ServiceMessage = AudioOutputDetectServiceMessage;
  static json::Result<json::Value> write_main(const MainMessage& m) { return json::to_tree(m); }
  static json::Result<MainMessage> read_main(json::Value v) { return json::from_tree<MainMessage>(std::move(v)); }
  static json::Result<ServiceMessage> read_service(json::Value v) { return json::from_tree<ServiceMessage>(std::move(v)); }
};

struct LocalCaptureKind {
  static constexpr std::string_view name = "local_capture";
  static constexpr bool enable_gpu = false;
  using Args = LocalCaptureArgs;
  using MainMessage = LocalCaptureMainMessage;
  using ServiceMessage = LocalCaptureServiceMessage;
  static json::Result<json::Value> write_main(const MainMessage& m) { return json::to_tree(m); }
  static json::Result<MainMessage> read_main(json::Value v) { return json::from_tree<MainMessage>(std::move(v)); }
  static json::Result<ServiceMessage> read_service(json::Value v) { return json::from_tree<ServiceMessage>(std::move(v)); }
};

}  // namespace ostrel::service
