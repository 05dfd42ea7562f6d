#pragma once
// The framebuffer registry: the road of live video frames to the windows. Each call posts the
// frames to the window manager at once, then publishes the picture size of every channel whose
// size changed to the store ("app.framebuffer.metadata.update").
//
// A size counts as published only once the command carrying it was accepted by the command
// queue: when the queue is full or closed the size is not recorded, and the next frame of that
// size offers it again, so the store is never left with a stale size.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::runtime {

inline constexpr std::string_view kFramebufferTarget = "ostrel::process::main::runtime::framebuffer";

class FramebufferRegistry {
 public:
  FramebufferRegistry(StoreView store_view, window::WindowHandle window_manager, CommandSender command_sender);

  // Never waits and never fails: a failure of the metadata step is logged ("Failed to update
  // framebuffer metadata: ...") and the frames are delivered regardless.
  void update_framebuffer_metadata(window::FramebufferList framebuffers) const;

  // Holds the metadata lock, as a concurrent caller would (tests).
  std::unique_lock<std::mutex> hold_metadata_lock() const { return std::unique_lock(shared_->mutex); }

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::string, store::FramebufferMetadata> by_channel;
  };
  window::WindowHandle window_manager_;
  StoreView store_view_;
  CommandSender command_sender_;
  std::shared_ptr<Shared> shared_;
};

FramebufferRegistry framebuffers_new(StoreView store_view, window::WindowHandle window_manager,
                                     CommandSender command_sender);

}  // namespace ostrel::app::runtime
