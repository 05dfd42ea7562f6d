#pragma once
// The machine's capture sources for source detection, over the capture back ends' source
// manager (X11 displays and windows, PulseAudio microphones, V4L2 cameras, the system sound).
//
// The back ends' manager publishes the entries that changed; the service sends complete lists.
// Each published change therefore becomes the whole current list, followed by the sources that
// have just gone (reported Disconnected), so the main side never mistakes a change for the list.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/capture/manager.hpp"
#include "service/services/context.hpp"

namespace ostrel::service {

// One entry of the back ends' list as the protocol reports it. Camera configurations are kept
// from 720 by 720 pixels and 24 frames per second up, each distinct one once.
SourceMetadata source_metadata_from_entry(const capture::NativeSourceEntry& entry);

// The current entries (connected) followed by the disconnected entries of `changes` that are not
// among them.
std::vector<SourceMetadata> complete_source_list(const std::vector<capture::NativeSourceEntry>& current,
                                                 const std::vector<capture::NativeSourceEntry>& changes);

class CaptureSourceManager final : public SourceManager {
 public:
  // Lists once (its failure is returned), then relists every `period` on the manager's thread.
  static std::expected<std::shared_ptr<CaptureSourceManager>, app::ContextError> create(
      capture::SourceLister lister = capture::default_source_lister(),
      std::chrono::milliseconds period = std::chrono::seconds(2));
  ~CaptureSourceManager() override;

  std::expected<std::vector<SourceMetadata>, app::ContextError> sources() override;
  async::BroadcastReceiver<std::vector<SourceMetadata>> subscribe() override { return lists_.subscribe(); }

 private:
  CaptureSourceManager(std::unique_ptr<capture::SourceManager> manager,
                       async::BroadcastSender<std::vector<SourceMetadata>> lists)
      : manager_(std::move(manager)), lists_(std::move(lists)) {}
  void forward(async::BroadcastReceiver<std::vector<capture::NativeSourceEntry>> changes);

  // Emptied at destruction, under the lock, before the manager is dropped.
  std::mutex mutex_;
  std::unique_ptr<capture::SourceManager> manager_;
  async::BroadcastSender<std::vector<SourceMetadata>> lists_;
  std::thread forwarder_;
};

}  // namespace ostrel::service
