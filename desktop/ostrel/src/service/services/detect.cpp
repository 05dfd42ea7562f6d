/*
 * Runs the two detection services as coroutines that send device lists through the outgoing
 * client, and builds the environment that supplies their back ends. Source detection is driven by
 * the lists its manager publishes. Audio-output detection is driven by a timer and by incoming
 * messages, and passes each listing through publish, which compares it with the previous one. Both
 * end with an empty result on cancellation, and with an error when the back end is absent, the
 * first listing fails or a send fails.
 */
#include "service/services/detect.hpp"

#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "service/services/listings/audio_outputs.hpp"
#include "service/services/listings/sources.hpp"
#include "service/types/select.hpp"
#include "tasks/registry.hpp"

namespace ostrel::service {

namespace {
constexpr std::string_view kSourceTarget = "ostrel::service::services::source_detect";
constexpr std::string_view kOutputTarget = "ostrel::service::services::audio_output_detect";
}  // namespace

asio::awaitable<ServiceResult> source_detect_service_main(SourceDetectArgs, ServiceContext<SourceDetectMainMessage> context,
                                                          const ServiceEnvironment& environment) {
  log::info(kSourceTarget, "Initializing source manager...");
  // Calling an empty std::function throws std::bad_function_call, so a missing factory is turned
  // into an ordinary service error first.
  if (!environment.source_manager) co_return std::unexpected(app::ContextError::of("Source listing is not available"));
  auto manager = environment.source_manager();
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  log::info(kSourceTarget, "Loading connected sources...");
  auto sources = (*manager)->sources();
  if (!sources) co_return std::unexpected(std::move(sources.error()));
  SourceDetectServiceMessage first{SourceDetectServiceMessage::SourcesUpdated{std::move(*sources)}};
  if (auto sent = co_await service_send_source_detect(*context.outgoing, std::move(first)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto subscription = (*manager)->subscribe();
  for (;;) {
    // Index 0 is cancellation; index 1 holds either a published list or the reason the receive
    // failed.
    auto event = co_await select_source_detect_event(context.cancellation, subscription);
    if (event.index() == 0) {
      log::debug(kSourceTarget, "Source detect handler cancelled");
      co_return ServiceResult{};
    }
    auto& published = std::get<1>(event);
    std::vector<SourceMetadata> list;
    if (published) {
      list = std::move(*published);
    } else if (published.error().is_lagged()) {
      // Lists were dropped for this subscriber: the current list replaces all of them.
      log::warn(kSourceTarget, "Source list subscription lagged by {}, reading the current list",
                published.error().missed);
      // A failed re-read ends the service, whereas a failed rescan in audio-output detection is
      // only logged.
      auto current = (*manager)->sources();
      if (!current) co_return std::unexpected(std::move(current.error()));
      list = std::move(*current);
    } else {
      // Any receive error other than a lag ends the service as a failure, not with the empty
      // result that cancellation gives.
      co_return std::unexpected(app::ContextError::of(published.error().text()));
    }
    SourceDetectServiceMessage message{SourceDetectServiceMessage::SourcesUpdated{std::move(list)}};
    if (auto sent = co_await service_send_source_detect(*context.outgoing, std::move(message)); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
}

bool output_devices_changed(const std::optional<std::vector<AudioOutputDevice>>& last,
                            const std::vector<AudioOutputDevice>& next) {
  // Order counts: the same devices relisted as B, A after A, B are a change. An unset last list
  // differs even from an empty one, so a machine without output devices still gets one empty list
  // sent.
  return !last || *last != next;
}

namespace {

// Sends `list` when it differs from the last list sent; the last list follows every listing.
asio::awaitable<ServiceResult> publish(const ServiceContext<AudioOutputDetectMainMessage>& context,
                                       std::optional<std::vector<AudioOutputDevice>>& last,
                                       std::vector<AudioOutputDevice> list) {
  if (output_devices_changed(last, list)) {
    // The message takes a copy, because the list itself is kept below as the baseline for the next
    // comparison.
    AudioOutputDetectServiceMessage message{AudioOutputDetectServiceMessage::OutputDevicesUpdated{list}};
    if (auto sent = co_await service_send_audio_output_detect(*context.outgoing, std::move(message)); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  // A failed send has already returned, so the baseline never holds a list that did not go out,
  // unless it equals the one before it.
  last = std::move(list);
  co_return ServiceResult{};
}

}  // namespace

asio::awaitable<ServiceResult> audio_output_detect_service_main(AudioOutputDetectArgs,
                                                                ServiceContext<AudioOutputDetectMainMessage> context,
                                                                const ServiceEnvironment& environment) {
  log::info(kOutputTarget, "Initializing audio output device detection...");
  if (!environment.audio_outputs) co_return std::unexpected(app::ContextError::of("Audio output listing is not available"));
  auto lister = environment.audio_outputs();
  if (!lister) co_return std::unexpected(std::move(lister.error()));
  log::info(kOutputTarget, "Loading connected output devices...");
  // Only this first listing is fatal; later failures leave the service running.
  auto first = (*lister)->list();
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::optional<std::vector<AudioOutputDevice>> last;
  if (auto sent = co_await publish(context, last, std::move(*first)); !sent) co_return sent;
  async::Interval rescan(environment.clock, kAudioOutputRescanPeriod, async::MissedTicks::Delay);
  for (;;) {
    // Index 0 is cancellation, 1 the rescan timer, 2 a message or the end of the message channel.
    auto event = co_await select_audio_output_detect_event(context.cancellation, rescan, context.messages);
    if (event.index() == 0) {
      log::debug(kOutputTarget, "Audio output detect handler cancelled");
      co_return ServiceResult{};
    }
    if (event.index() == 1) {
      log::debug(kOutputTarget, "Periodic rescan of output devices");
    } else {
      // A closed channel counts as a normal stop. The content of a message is not looked at: each
      // one triggers a rescan.
      if (!std::get<2>(event)) {
        log::debug(kOutputTarget, "Audio output detect message channel closed");
        co_return ServiceResult{};
      }
      log::info(kOutputTarget, "Explicit rescan of output devices requested");
    }
    auto listed = (*lister)->list();
    if (!listed) {
      log::error(kOutputTarget, "Failed to rescan output devices: {}", listed.error().text());
      // The last list stays untouched, so the next good listing is compared with what was really
      // sent: after A, a failure and A again, nothing goes out.
      continue;
    }
    if (auto sent = co_await publish(context, last, std::move(*listed)); !sent) co_return sent;
  }
}

// The back ends are wrapped in factories, so no source manager or thread exists until a service
// calls one, and each call of the source factory creates another manager. The task kinds, in
// contrast, are fetched right here.
ServiceEnvironment default_service_environment() {
  ServiceEnvironment environment;
  environment.task_kinds = app::tasks::task_kinds();
  environment.source_manager = []() -> std::expected<std::shared_ptr<SourceManager>, app::ContextError> {
    auto manager = CaptureSourceManager::create();
    if (!manager) return std::unexpected(std::move(manager.error()));
    return std::shared_ptr<SourceManager>(std::move(*manager));
  };
  environment.audio_outputs = []() -> std::expected<std::shared_ptr<AudioOutputLister>, app::ContextError> {
    return std::make_shared<HostAudioOutputLister>(audio_host::default_host());
  };
  return environment;
}

}  // namespace ostrel::service
