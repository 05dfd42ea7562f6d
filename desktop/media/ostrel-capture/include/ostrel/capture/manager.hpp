#pragma once
// The capture manager: one run's pool "capture-<scope>", its five broadcast channels and its
// back ends, created, started and stopped in a fixed order. And the source manager, which keeps
// the list of the machine's capture sources current.
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/capture/audio.hpp"
#include "ostrel/capture/camera.hpp"
#include "ostrel/capture/monitor.hpp"
#include "ostrel/capture/screen.hpp"

namespace ostrel::capture {

class CaptureManager {
 public:
  static Result<std::unique_ptr<CaptureManager>> create(CaptureOptions options);
  // Drops the back ends in order: microphones, cameras, screens, cursor, system sound, window
  // monitor; every back-end thread has ended when this returns.
  ~CaptureManager();

  Result<void> start();
  Result<void> stop();
  Result<void> refresh_frame_sizes();

  PacketReceiver subscribe_audio_samples() const { return audio_.subscribe(); }
  PacketReceiver subscribe_camera_samples() const { return camera_.subscribe(); }
  PacketReceiver subscribe_screen_samples() const { return screen_.subscribe(); }
  EventReceiver subscribe_events() const { return events_.subscribe(); }
  ErrorReceiver subscribe_errors() const { return errors_.subscribe(); }
  const std::string& pool_scope() const { return pool_scope_; }

 private:
  CaptureManager(PacketSender a, PacketSender c, PacketSender s, EventSender e, ErrorSender r)
      : audio_(std::move(a)), camera_(std::move(c)), screen_(std::move(s)), events_(std::move(e)), errors_(std::move(r)) {}

  std::vector<std::unique_ptr<AudioCaptureSession>> microphones_;
  std::vector<std::unique_ptr<CameraCaptureSession>> cameras_;
  std::vector<std::unique_ptr<ScreenCaptureSession>> screens_;
  std::unique_ptr<CursorCapture> cursor_;
  SystemSoundCapture system_sound_;
  std::unique_ptr<WindowMonitor> window_monitor_;
  PacketSender audio_, camera_, screen_;
  EventSender events_;
  ErrorSender errors_;
  std::string pool_scope_;
};

// "capture-" and the execution scope's word.
std::string capture_pool_scope();

// ---- source manager ----------------------------------------------------------------------

// Lists every source of the machine, in this order: microphones, cameras, displays and
// windows, the system sound.
using SourceLister = std::function<Result<std::vector<SharedSource>>()>;
SourceLister default_source_lister();

// One listing merged into the current list: the entries that changed (a source that has gone
// with disconnected set). A source whose only change is its name keeps its old entry.
std::vector<NativeSourceEntry> diff_sources(std::vector<NativeSourceEntry>& current, const std::vector<SharedSource>& listed);

class SourceManager {
 public:
  // The first listing must succeed; then the thread relists every 2 s.
  static Result<std::unique_ptr<SourceManager>> create(SourceLister lister = default_source_lister(),
                                                       std::chrono::milliseconds period = std::chrono::seconds(2));
  ~SourceManager();
  std::vector<NativeSourceEntry> sources() const;
  async::BroadcastReceiver<std::vector<NativeSourceEntry>> subscribe() const { return updates_.subscribe(); }
  // One listing now (the thread's cycle); returns the change list.
  Result<std::vector<NativeSourceEntry>> update();

 private:
  SourceManager(SourceLister l, async::BroadcastSender<std::vector<NativeSourceEntry>> u)
      : lister_(std::move(l)), updates_(std::move(u)) {}
  SourceLister lister_;
  mutable std::mutex mutex_;
  std::vector<NativeSourceEntry> sources_;
  async::BroadcastSender<std::vector<NativeSourceEntry>> updates_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ostrel::capture
