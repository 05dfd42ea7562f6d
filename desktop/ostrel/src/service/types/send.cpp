/*
 * Converts typed service messages to JSON trees and hands them to the IPC client as Payload
 * envelopes. The awaitable senders all end in service_send_payload, while local capture also has a
 * path through service_ipc_try_send that does not wait. Messages that carry measured numbers are
 * cleaned of NaN and infinities before the tree is built, because the tree is made from the
 * message as it stands at that moment. The functions keep no state between calls. The lifecycle
 * texts at the end are separate from sending.
 */
#include "service/types/send.hpp"

#include <cmath>

#include "ostrel/log/log.hpp"
#include "ostrel/service/gen/local_capture_json.hpp"
#include "ostrel/service/gen/playback_json.hpp"

namespace ostrel::service {

namespace {
constexpr std::string_view kSendTarget = "ostrel::service::types";
}

// The client is held by reference while the coroutine is suspended, so it must outlive the
// awaitable. The value is moved into the envelope and is gone from here even when the send fails.
asio::awaitable<ServiceResult> service_send_payload(const ipc::IpcClient& client, json::Value value) {
  auto envelope = ipc::IpcServiceEnvelope::payload(std::move(value));
  auto sent = co_await ipc::ipc_client_send(client, std::move(envelope));
  // Only the message of the IPC error is carried over into the ContextError.
  if (!sent) co_return std::unexpected(app::ContextError::of(sent.error().message));
  co_return ServiceResult{};
}

asio::awaitable<ServiceResult> service_send_source_detect(const ipc::IpcClient& client,
                                                          SourceDetectServiceMessage message) {
  // The message was taken by value, so the replacing changes this coroutine's own copy and not the
  // caller's. A count of 0 skips the warning.
  if (const size_t replaced = sanitize_non_finite(message)) {
    log::warn(kSendTarget, "Replaced {} non-finite numbers with 0 in a source list", replaced);
  }
  auto tree = json::to_tree(message);
  co_return co_await service_send_payload(client, std::move(tree));
}

asio::awaitable<ServiceResult> service_send_audio_output_detect(const ipc::IpcClient& client,
                                                                AudioOutputDetectServiceMessage message) {
  auto tree = json::to_tree(message);
  co_return co_await service_send_payload(client, std::move(tree));
}

asio::awaitable<ServiceResult> service_send_task_worker_message(const ipc::IpcClient& client,
                                                                TaskWorkerServiceMessage message) {
  // This conversion can fail, unlike json::to_tree in the other senders. On failure the function
  // returns before anything is queued.
  auto tree = task::task_worker_service_message_to_tree(message);
  if (!tree) co_return std::unexpected(app::ContextError::of(tree.error().text()));
  co_return co_await service_send_payload(client, std::move(*tree));
}

namespace {
// Replaces a number that is not finite by 0; answers whether it did.
template <class Number>
size_t zero_non_finite(Number& v) {
  // False for NaN and for both infinities. The result is a count rather than a bool so that
  // callers can add up several fields.
  if (std::isfinite(v)) return 0;
  v = 0;
  return 1;
}

// A status update (`Update`, with a time, a duration and a speed) gets its non-finite numbers
// replaced before the message is written and queued.
template <class Update, class Message>
asio::awaitable<ServiceResult> send_with_status_numbers(const ipc::IpcClient& client, Message message,
                                                        std::string_view what) {
  // Other kinds of message give null here and are sent unchanged.
  if (auto* update = message.template get_if<Update>()) {
    // The sum runs all three calls, where a short-circuiting "or" would stop at the first bad
    // field and leave the rest. A NaN time with an infinite speed and a finite duration gives 2.
    const size_t replaced =
        zero_non_finite(update->time) + zero_non_finite(update->duration) + zero_non_finite(update->playback_speed);
    if (replaced) log::warn(kSendTarget, "Replaced {} non-finite numbers with 0 in a {} update", replaced, what);
  }
  auto tree = json::to_tree(message);
  co_return co_await service_send_payload(client, std::move(tree));
}
}  // namespace

asio::awaitable<ServiceResult> service_send_playback(const ipc::IpcClient& client, PlaybackServiceMessage message) {
  co_return co_await send_with_status_numbers<PlaybackServiceMessage::UpdatePlayback>(client, std::move(message),
                                                                                      "playback");
}

asio::awaitable<ServiceResult> service_send_player(const ipc::IpcClient& client, PlayerServiceMessage message) {
  co_return co_await send_with_status_numbers<PlayerServiceMessage::UpdatePlayer>(client, std::move(message), "player");
}

namespace {

// Resets instead of writing 0, because 0 is an ordinary reading on a decibel scale and would pass
// for a measurement.
void finite_or_absent(std::optional<float>& value) {
  if (value && !std::isfinite(*value)) value.reset();
}

}  // namespace

// Works in place on whichever one of the three kinds the message holds and leaves other kinds as
// they are. Both local capture send paths call it before building the tree.
void sanitize_local_capture_message(LocalCaptureServiceMessage& message) {
  using M = LocalCaptureServiceMessage;
  if (auto* updates = message.get_if<M::MediaUpdates>()) {
    for (auto& update : updates->updates) {
      // An absent offset or duration stays absent; only a present value that is not finite becomes
      // 0.
      if (update.offset && !std::isfinite(*update.offset)) update.offset = 0.0;
      if (update.duration && !std::isfinite(*update.duration)) update.duration = 0.0;
      if (update.audio_stats) {
        finite_or_absent(update.audio_stats->overall_lufs_db);
        finite_or_absent(update.audio_stats->max_peak);
        finite_or_absent(update.audio_stats->max_lufs_db);
        finite_or_absent(update.audio_stats->snr_db);
      }
    }
  } else if (auto* level = message.get_if<M::AudioLevelUpdate>()) {
    // The returned counts are dropped, so unlike the playback path no warning is logged.
    zero_non_finite(level->current_peak);
    zero_non_finite(level->current_lufs_db);
  } else if (auto* status = message.get_if<M::StatusUpdate>()) {
    // The status is itself one of several kinds, and only Recording and Paused have their time
    // checked here.
    if (auto* recording = status->status.get_if<LocalCaptureStatus::Recording>()) zero_non_finite(recording->time);
    if (auto* paused = status->status.get_if<LocalCaptureStatus::Paused>()) zero_non_finite(paused->time);
  }
}

asio::awaitable<ServiceResult> service_send_local_capture(const ipc::IpcClient& client,
                                                          LocalCaptureServiceMessage message) {
  sanitize_local_capture_message(message);
  auto tree = json::to_tree(message);
  co_return co_await service_send_payload(client, std::move(tree));
}

std::expected<bool, app::ContextError> service_try_send_local_capture(const ipc::IpcClient& client,
                                                                      LocalCaptureServiceMessage message) {
  sanitize_local_capture_message(message);
  auto envelope = ipc::IpcServiceEnvelope::payload(json::to_tree(message));
  auto sent = ipc::service_ipc_try_send(client, std::move(envelope));
  if (!sent) return std::unexpected(app::ContextError::of(sent.error().message));
  // False is passed on as a value and not as an error, so the caller can tell a full queue from a
  // failed one.
  return *sent;
}

// Folds the three outcomes of service_try_send_local_capture into two. A caller that must treat a
// full queue differently from a closed one should use that function directly.
ServiceResult try_send_local_capture_message(const ipc::IpcClient& client, LocalCaptureServiceMessage message) {
  auto sent = service_try_send_local_capture(client, std::move(message));
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return std::unexpected(app::ContextError::of("Service IPC channel full"));
  return {};
}

std::string lifecycle_event_text(const ServiceLifecycleEvent& event) {
  switch (event.kind) {
    case ServiceLifecycleEvent::Kind::InitializationSuccess: return "InitializationSuccess";
    // The error field is read for the two error kinds only; the success kinds leave it empty.
    case ServiceLifecycleEvent::Kind::InitializationError: return "InitializationError(" + event.error.text() + ")";
    case ServiceLifecycleEvent::Kind::FinalizationSuccess: return "FinalizationSuccess";
    case ServiceLifecycleEvent::Kind::FinalizationError: return "FinalizationError(" + event.error.text() + ")";
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

std::string lifecycle_event_text(const std::optional<ServiceLifecycleEvent>& event) {
  // A finalization error whose text is "disk full" gives "Some(FinalizationError(disk full))".
  return event ? "Some(" + lifecycle_event_text(*event) + ")" : "None";
}

}  // namespace ostrel::service
