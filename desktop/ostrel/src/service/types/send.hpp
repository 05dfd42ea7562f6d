#pragma once
// The send operations of the service kinds: a service message becomes a JSON tree (objects with
// their members in byte order), is wrapped as a Payload and queued on the IPC client's outgoing
// queue, waiting while it is full. Success means queued; a closed queue is "channel closed".
// Nothing is logged here: the caller decides what a failure means.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "ostrel/ipc/client.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/service/gen/local_capture.hpp"
#include "ostrel/service/gen/playback.hpp"
#include "service/types/protocol.hpp"
#include "util/error.hpp"

namespace ostrel::service {

using ServiceResult = std::expected<void, app::ContextError>;

// Queues {"Payload": value}.
asio::awaitable<ServiceResult> service_send_payload(const ipc::IpcClient& client, json::Value value);

asio::awaitable<ServiceResult> service_send_source_detect(const ipc::IpcClient& client,
                                                          SourceDetectServiceMessage message);
asio::awaitable<ServiceResult> service_send_audio_output_detect(const ipc::IpcClient& client,
                                                                AudioOutputDetectServiceMessage message);
// Fails with the writer's error when a boxed result or update cannot be written.
asio::awaitable<ServiceResult> service_send_task_worker_message(const ipc::IpcClient& client,
                                                                TaskWorkerServiceMessage message);

// The playback and player kinds. A non-finite time, duration or speed of a status update is
// replaced by 0 first (with a warning): the reader would refuse the whole update otherwise.
asio::awaitable<ServiceResult> service_send_playback(const ipc::IpcClient& client, PlaybackServiceMessage message);
asio::awaitable<ServiceResult> service_send_player(const ipc::IpcClient& client, PlayerServiceMessage message);
// ---- local capture ----
// Audio statistics that are not finite numbers (a silent source's overall level is minus
// infinity) are sent as absent; any other number that is not finite becomes 0.
void sanitize_local_capture_message(LocalCaptureServiceMessage& message);
// Waits for room in the outgoing queue.
asio::awaitable<ServiceResult> service_send_local_capture(const ipc::IpcClient& client,
                                                          LocalCaptureServiceMessage message);
// Never waits: true when queued, false when the queue was full (the message is dropped); a
// closed queue is an error.
std::expected<bool, app::ContextError> service_try_send_local_capture(const ipc::IpcClient& client,
                                                                      LocalCaptureServiceMessage message);
// Never waits; a full queue is the error "Service IPC channel full".
ServiceResult try_send_local_capture_message(const ipc::IpcClient& client, LocalCaptureServiceMessage message);

// The replies of the encoder workers of a recording inside the capture service; never sent.
struct ServiceLifecycleEvent {
  enum class Kind { InitializationSuccess, InitializationError, FinalizationSuccess, FinalizationError };
  Kind kind = Kind::InitializationSuccess;
  app::ContextError error;  // for the two error variants

  static ServiceLifecycleEvent initialization_success() { return {Kind::InitializationSuccess, {}}; }
  static ServiceLifecycleEvent initialization_error(app::ContextError e) { return {Kind::InitializationError, std::move(e)}; }
  static ServiceLifecycleEvent finalization_success() { return {Kind::FinalizationSuccess, {}}; }
  static ServiceLifecycleEvent finalization_error(app::ContextError e) { return {Kind::FinalizationError, std::move(e)}; }
};

// "InitializationSuccess", "InitializationError(<error>)", ...
std::string lifecycle_event_text(const ServiceLifecycleEvent& event);
// "None" or "Some(<event>)".
std::string lifecycle_event_text(const std::optional<ServiceLifecycleEvent>& event);

}  // namespace ostrel::service
