#include "process/main/runtime/framebuffer.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::app::runtime {

store::GenericCommand command_of(store::CommandKind kind) {
  store::GenericCommand command;
  command.kind = std::move(kind);
  return command;
}

FramebufferRegistry::FramebufferRegistry(StoreView store_view, window::WindowHandle window_manager,
                                         CommandSender command_sender)
    : window_manager_(std::move(window_manager)),
      store_view_(std::move(store_view)),
      command_sender_(std::move(command_sender)),
      shared_(std::make_shared<Shared>()) {}

FramebufferRegistry framebuffers_new(StoreView store_view, window::WindowHandle window_manager,
                                     CommandSender command_sender) {
  return FramebufferRegistry(std::move(store_view), std::move(window_manager), std::move(command_sender));
}

void FramebufferRegistry::update_framebuffer_metadata(window::FramebufferList framebuffers) const {
  // The frames go first, whatever happens to their sizes: channel strings are copied, samples
  // shared.
  window::window_handle_send(window_manager_,
                             window::window_request_packet_new(window::request::UpdateFramebufferData{framebuffers}));

  auto fail = [](std::string_view why) {
    log::error(kFramebufferTarget, "Failed to update framebuffer metadata: {}", why);
  };
  std::vector<store::FramebufferMetadata> changed;
  {
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return fail("Failed to lock framebuffers to update metadata");
    for (const auto& [channel, sample] : framebuffers) {
      store::FramebufferMetadata metadata{channel, double(sample->width()), double(sample->height())};
      // A channel listed twice compares with its own earlier entry of this call.
      const store::FramebufferMetadata* previous = nullptr;
      for (const auto& c : changed)
        if (c.id == channel) previous = &c;
      if (!previous) {
        auto found = shared_->by_channel.find(channel);
        if (found != shared_->by_channel.end()) previous = &found->second;
      }
      if (previous && previous->width == metadata.width && previous->height == metadata.height) continue;
      changed.push_back(std::move(metadata));
    }
  }
  if (changed.empty()) return;
  auto offered = command_sender_.try_send(command_of(store::cmd::AppFramebufferMetadataUpdate{changed}));
  if (!offered) return fail(offered.error().text());
  // Accepted: the store will learn these sizes. A caller that holds the lock now only makes the
  // next frame offer them once more.
  std::unique_lock lock(shared_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (auto& metadata : changed) shared_->by_channel.insert_or_assign(metadata.id, std::move(metadata));
}

}  // namespace ostrel::app::runtime
