/*
 * Converts the capture back ends' entries to protocol metadata and republishes their change
 * notices as complete lists. A forwarder thread blocks on the changes, reads the current entries
 * under the mutex, merges in the sources that have gone and broadcasts the result to the
 * subscribers. The mutex guards the back ends' manager, which sources() and the forwarder both
 * read and the destructor takes away. Shutdown depends on order: the manager goes first, which
 * ends the forwarder, and only then is the thread joined.
 */
#include "service/services/listings/sources.hpp"

#include <pthread.h>

#include <algorithm>
#include <set>
#include <string>

#include "ostrel/log/log.hpp"

namespace ostrel::service {

namespace {

constexpr std::string_view kSourcesTarget = "ostrel::service::services::source_detect";

// Displays and windows share the Screen kind and differ only in its flag, which is true for a
// window.
SourceKind kind_of(capture::NativeSourceKind kind) {
  switch (kind) {
    case capture::NativeSourceKind::Display: return SourceKind::Screen{false};
    case capture::NativeSourceKind::Window: return SourceKind::Screen{true};
    case capture::NativeSourceKind::Camera: return SourceKind::Camera{};
    case capture::NativeSourceKind::Microphone: return SourceKind::Microphone{};
    case capture::NativeSourceKind::SystemSound: return SourceKind::SystemSound{};
  }
  // Reached only by a value outside the enumerators above; without it the function would run off
  // its end.
  return SourceKind::SystemSound{};
}

SourceTransport transport_of(capture::SourceTransport transport) {
  switch (transport) {
    case capture::SourceTransport::BuiltIn: return SourceTransport::BuiltIn;
    case capture::SourceTransport::USB: return SourceTransport::USB;
    case capture::SourceTransport::HDMI: return SourceTransport::HDMI;
    case capture::SourceTransport::Bluetooth: return SourceTransport::Bluetooth;
    case capture::SourceTransport::ContinuityCaptureWired: return SourceTransport::ContinuityCaptureWired;
    case capture::SourceTransport::ContinuityCaptureWireless: return SourceTransport::ContinuityCaptureWireless;
    case capture::SourceTransport::Other: return SourceTransport::Other;
  }
  return SourceTransport::Other;
}

}  // namespace

SourceMetadata source_metadata_from_entry(const capture::NativeSourceEntry& entry) {
  // The entry must hold a source: the pointer is dereferenced unchecked.
  const auto& source = *entry.source;
  SourceMetadata out;
  out.id = source.id();
  out.name = source.name();
  out.kind = kind_of(source.kind());
  out.status = entry.disconnected ? SourceStatus::Disconnected : SourceStatus::Connected;
  out.is_default = source.is_default();
  if (auto transport = source.transport()) out.transport = transport_of(*transport);
  for (const auto& c : source.supported_configurations()) {
    // The negated comparison also drops a NaN frame rate, which `framerate < 24.0` would let
    // through. 1280 by 720 at 30 is kept, 640 by 480 at 30 is not.
    if (c.width < 720 || c.height < 720 || !(c.framerate >= 24.0)) continue;
    SupportedSourceConfiguration::Camera camera{{int32_t(c.width), int32_t(c.height)}, float(c.framerate)};
    SupportedSourceConfiguration configuration{camera};
    // Compared after conversion, so modes that differ only in details the protocol does not carry
    // become one, at the place of the first.
    if (std::find(out.supported_configurations.begin(), out.supported_configurations.end(), configuration) ==
        out.supported_configurations.end()) {
      out.supported_configurations.push_back(std::move(configuration));
    }
  }
  return out;
}

std::vector<SourceMetadata> complete_source_list(const std::vector<capture::NativeSourceEntry>& current,
                                                 const std::vector<capture::NativeSourceEntry>& changes) {
  std::vector<SourceMetadata> out;
  std::set<std::string> listed;
  for (const auto& entry : current) {
    out.push_back(source_metadata_from_entry(entry));
    listed.insert(out.back().id);
  }
  for (const auto& entry : changes) {
    // With A and B current and changes of B gone, C gone and D connected, the result is A, B, C:
    // the current list outranks a disconnect notice, and a connected change counts only through
    // the current list.
    if (!entry.disconnected || listed.contains(entry.source->id())) continue;
    out.push_back(source_metadata_from_entry(entry));
    // Recorded so that a source reported gone twice in one change is listed once.
    listed.insert(out.back().id);
  }
  return out;
}

std::expected<std::shared_ptr<CaptureSourceManager>, app::ContextError> CaptureSourceManager::create(
    capture::SourceLister lister, std::chrono::milliseconds period) {
  auto manager = capture::SourceManager::create(std::move(lister), period);
  if (!manager) return std::unexpected(app::ContextError{manager.error().message, manager.error().causes});
  // Subscribed before the manager's thread can publish a first change.
  auto changes = (*manager)->subscribe();
  async::Broadcast<std::vector<SourceMetadata>> lists(kSourceBroadcastCapacity);
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<CaptureSourceManager> out(new CaptureSourceManager(std::move(*manager), std::move(lists.sender)));
  // Started only once the object is complete, since the thread uses its members. It gets a raw
  // pointer because a shared one would keep the object alive, and the destructor that ends the
  // thread would never run.
  out->forwarder_ = std::thread([raw = out.get(), changes = std::move(changes)]() mutable { raw->forward(std::move(changes)); });
  return out;
}

CaptureSourceManager::~CaptureSourceManager() {
  // Dropping the back ends' manager joins its thread and drops the only sender of its changes,
  // which ends the forwarder; the forwarder no longer reaches the manager once it is taken out.
  std::unique_ptr<capture::SourceManager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = std::move(manager_);
  }
  manager.reset();
  // Must finish before the members are destroyed, since the thread reaches them through its raw
  // pointer. It is not joinable if it was never started.
  if (forwarder_.joinable()) forwarder_.join();
}

std::expected<std::vector<SourceMetadata>, app::ContextError> CaptureSourceManager::sources() {
  std::lock_guard lock(mutex_);
  return complete_source_list(manager_->sources(), {});
}

void CaptureSourceManager::forward(async::BroadcastReceiver<std::vector<capture::NativeSourceEntry>> changes) {
  // Linux allows 15 characters for a thread name; a longer one is refused, and the result is not
  // checked here.
  pthread_setname_np(pthread_self(), "source-lists");
  for (;;) {
    auto changed = changes.blocking_recv();
    // Stays empty after a lag, so sources that went in the meantime are simply absent from the
    // list instead of being reported Disconnected.
    std::vector<capture::NativeSourceEntry> gone;
    if (changed) {
      gone = std::move(*changed);
    } else if (changed.error().is_lagged()) {
      // Changes were dropped: the current list still says what is there now.
      log::warn(kSourcesTarget, "Source changes lagged by {}, sending the current list", changed.error().missed);
    } else {
      return;
    }
    std::vector<SourceMetadata> list;
    {
      std::lock_guard lock(mutex_);
      // The destructor has already taken the manager, so there is nothing left to list.
      if (!manager_) return;
      list = complete_source_list(manager_->sources(), gone);
    }
    // Nobody subscribed yet is no fault: a later subscriber reads the current list first.
    (void)lists_.send(std::move(list));
  }
}

}  // namespace ostrel::service
