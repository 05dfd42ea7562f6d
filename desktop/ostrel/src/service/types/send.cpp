#include "service/types/send.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::service {

namespace {
constexpr std::string_view kTarget = "ostrel::service::types";
}

asio::awaitable<ServiceResult> service_send_payload(const ipc::IpcClient& client, json::Value value) {
  auto envelope = ipc::IpcServiceEnvelope::payload(std::move(value));
  auto sent = co_await ipc::ipc_client_send(client, std::move(envelope));
  if (!sent) co_return std::unexpected(app::ContextError::of(sent.error().message));
  co_return ServiceResult{};
}

asio::awaitable<ServiceResult> service_send_source_detect(const ipc::IpcClient& client,
                                                          SourceDetectServiceMessage message) {
  if (const size_t replaced = sanitize_non_finite(message)) {
    log::warn(kTarget, "Replaced {} non-finite numbers with 0 in a source list", replaced);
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
  auto tree = task::task_worker_service_message_to_tree(message);
  if (!tree) co_return std::unexpected(app::ContextError::of(tree.error().text()));
  co_return co_await service_send_payload(client, std::move(*tree));
}

std::string lifecycle_event_text(const ServiceLifecycleEvent& event) {
  switch (event.kind) {
    case ServiceLifecycleEvent::Kind::InitializationSuccess: return "InitializationSuccess";
    case ServiceLifecycleEvent::Kind::InitializationError: return "InitializationError(" + event.error.text() + ")";
    case ServiceLifecycleEvent::Kind::FinalizationSuccess: return "FinalizationSuccess";
    case ServiceLifecycleEvent::Kind::FinalizationError: return "FinalizationError(" + event.error.text() + ")";
  }
  return {};
}

std::string lifecycle_event_text(const std::optional<ServiceLifecycleEvent>& event) {
  return event ? "Some(" + lifecycle_event_text(*event) + ")" : "None";
}

}  // namespace ostrel::service
