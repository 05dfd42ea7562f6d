#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"

#include <map>
#include <set>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::source_preview {

namespace {

using Result = std::expected<void, ActorError>;
namespace lc = local_capture;

// One previewed capture source: the spec of its latest registration and who registered it. An
// entry exists exactly while it has a registration.
struct SourcePreview {
  store::SourceSpec spec;
  std::set<PreviewRegistration> registrations;
};

struct Actor {
  runtime::FramebufferRegistry framebuffers;
  lc::LocalCaptureActorHandle local_capture;
  window::WindowActorHandle window;
  SourcePreviewActorOptions options;
  std::map<std::string, SourcePreview> previews;
  // Kept while the actor runs, so that its queue never closes under it.
  async::Sender<SourcePreviewActorRequest> self;
  // Stand-ins for a neighbour that has no event broadcast (not built): never send, never close.
  std::optional<async::BroadcastSender<lc::LocalCaptureActorEvent>> no_capture_events;
  std::optional<async::BroadcastSender<window::WindowActorEvent>> no_window_events;
};

class PreviewFrame final : public ::ostrel::window::VideoSample {
 public:
  explicit PreviewFrame(sample::VideoSamplePtr sample) : sample_(std::move(sample)) {}
  uint32_t width() const override { return sample_->width(); }
  uint32_t height() const override { return sample_->height(); }

 private:
  sample::VideoSamplePtr sample_;
};

void add(Actor& a, const PreviewRegistration& registration, const std::vector<store::SourceSpec>& sources) {
  for (const auto& spec : sources) {
    auto& entry = a.previews[spec.source];
    entry.spec = spec;
    entry.registrations.insert(registration);
  }
}

void remove(Actor& a, const PreviewRegistration& registration, const std::vector<std::string>& source_ids) {
  for (const auto& id : source_ids) {
    auto found = a.previews.find(id);
    if (found == a.previews.end()) continue;
    found->second.registrations.erase(registration);
    if (found->second.registrations.empty()) a.previews.erase(found);
  }
}

// The local capture actor is always given the whole current set, never a difference.
asio::awaitable<Result> send_preview_set(Actor& a) {
  std::vector<store::SourceSpec> specs;
  for (const auto& [id, preview] : a.previews) specs.push_back(preview.spec);
  lc::LocalCaptureActorRequest request{lc::request::StopPreview{}};
  if (!specs.empty()) request = lc::LocalCaptureActorRequest{lc::request::StartPreview{std::move(specs)}};
  co_return co_await a.local_capture.requests.send(std::move(request));
}

asio::awaitable<Result> handle_request(Actor& a, SourcePreviewActorRequest request) {
  if (auto* r = std::get_if<request::Register>(&request)) {
    add(a, PreviewRegistration{r->tag, r->window}, r->sources);
  } else {
    auto& u = std::get<request::Unregister>(request);
    remove(a, PreviewRegistration{u.tag, u.window}, u.sources);
  }
  co_return co_await send_preview_set(a);
}

asio::awaitable<Result> handle_capture_event(Actor& a, lc::LocalCaptureActorEvent event) {
  if (auto* frame = std::get_if<lc::event::PreviewFrame>(&event.value)) {
    if (!a.previews.contains(frame->source)) co_return Result{};
    if (a.options.frame_sink) {
      a.options.frame_sink(frame->source, std::move(frame->sample));
    } else {
      ::ostrel::window::FramebufferList frames;
      frames.emplace_back(frame->source, std::make_shared<PreviewFrame>(std::move(frame->sample)));
      a.framebuffers.update_framebuffer_metadata(std::move(frames));
    }
    co_return Result{};
  }
  auto* level = std::get_if<lc::event::AudioLevel>(&event.value);
  if (!level) co_return Result{};
  auto found = a.previews.find(level->source);
  if (found == a.previews.end()) co_return Result{};
  // One update per registration: a window that registered the source twice gets it twice.
  std::vector<uint32_t> windows;
  for (const auto& r : found->second.registrations) windows.push_back(r.window);
  const std::string source = level->source;
  const float peak = level->current_peak;
  for (uint32_t w : windows) {
    std::string id = source;
    if (auto sent = co_await window::send_audio_stats_update(a.window, w, std::move(id), peak); !sent) {
      co_return sent;
    }
  }
  co_return Result{};
}

// Withdraws every registration of the closed window, one key at a time as a page would, each
// followed by the whole current set. Applied here rather than queued: the actor is the only
// reader of its own queue and must never wait for room in it.
asio::awaitable<Result> unregister_window_previews(Actor& a, uint32_t window_id) {
  std::vector<PreviewRegistration> keys;
  for (const auto& [id, preview] : a.previews)
    for (const auto& r : preview.registrations)
      if (r.window == window_id) keys.push_back(r);
  for (const auto& key : keys) {
    std::vector<std::string> ids;
    for (const auto& [id, preview] : a.previews)
      if (preview.registrations.contains(key)) ids.push_back(id);
    remove(a, key, ids);
    if (auto sent = co_await send_preview_set(a); !sent) co_return sent;
  }
  co_return Result{};
}

asio::awaitable<void> run_source_preview_actor(Actor a, async::Receiver<SourcePreviewActorRequest> requests,
                                               async::BroadcastReceiver<lc::LocalCaptureActorEvent> capture_events,
                                               async::BroadcastReceiver<window::WindowActorEvent> window_events) {
  for (;;) {
    auto next = co_await async::select_random(requests, capture_events, window_events);
    if (next.index() == 0) {
      auto& request = std::get<0>(next);
      if (!request) {
        ::ostrel::log::debug(kTarget, "Source preview actor request channel closed");
        break;
      }
      if (auto handled = co_await handle_request(a, std::move(*request)); !handled) {
        ::ostrel::log::error(kTarget, "Failed to handle source preview actor request: {}", handled.error().message);
      }
      continue;
    }
    if (next.index() == 1) {
      auto& event = std::get<1>(next);
      if (!event) {
        if (event.error().is_lagged()) {
          ::ostrel::log::warn(kTarget, "Local capture preview actor packet channel lagged by {} packets",
                              event.error().missed);
        } else {
          ::ostrel::log::warn(kTarget, "Local capture preview actor packet channel closed");
          // A closed broadcast stays closed: from now on wait for the other two alone.
          a.no_capture_events = async::Broadcast<lc::LocalCaptureActorEvent>(1).sender;
          capture_events = a.no_capture_events->subscribe();
        }
        continue;
      }
      if (auto handled = co_await handle_capture_event(a, std::move(*event)); !handled) {
        ::ostrel::log::error(kTarget, "Failed to handle local capture preview actor packet: {}", handled.error().message);
      }
      continue;
    }
    auto& event = std::get<2>(next);
    if (!event) {
      if (event.error().is_closed()) break;
      ::ostrel::log::warn(kTarget, "Window event channel lagged");
      continue;
    }
    if (const auto* closed = std::get_if<window::event::WindowClosed>(&*event)) {
      if (auto done = co_await unregister_window_previews(a, closed->window_id); !done) {
        ::ostrel::log::error(kTarget, "Failed to unregister window: {}", done.error().message);
      }
    }
  }
}

std::expected<void, ActorError> offer(const SourcePreviewActorHandle& handle, SourcePreviewActorRequest request,
                                      std::string_view what) {
  auto sent = handle.requests.try_send(std::move(request));
  if (sent) return {};
  switch (sent.error().kind) {
    case TrySendError::Kind::Full:
      return std::unexpected(ActorError{"Failed to " + std::string(what) + " source preview actor, channel is full"});
    case TrySendError::Kind::Closed:
      return std::unexpected(ActorError{"Failed to " + std::string(what) + " source preview actor, channel is closed"});
    case TrySendError::Kind::NotAvailable:
      break;
  }
  return std::unexpected(sent.error().error);
}

}  // namespace

std::expected<void, ActorError> register_previews(const SourcePreviewActorHandle& handle,
                                                  std::vector<store::SourceSpec> sources,
                                                  PreviewRegistration registration) {
  SourcePreviewActorRequest request{
      request::Register{std::move(sources), registration.tag.value_or(std::string()), registration.window}};
  return offer(handle, std::move(request), "register");
}

std::expected<void, ActorError> unregister_previews(const SourcePreviewActorHandle& handle,
                                                    std::vector<std::string> source_ids,
                                                    PreviewRegistration registration) {
  SourcePreviewActorRequest request{
      request::Unregister{std::move(source_ids), registration.tag.value_or(std::string()), registration.window}};
  return offer(handle, std::move(request), "unregister");
}

SourcePreviewActorHandle spawn_source_preview_actor(asio::any_io_executor executor,
                                                    local_capture::LocalCaptureActorHandle local_capture,
                                                    window::WindowActorHandle window,
                                                    runtime::FramebufferRegistry framebuffers,
                                                    SourcePreviewActorOptions options) {
  auto [sender, receiver] = async::Channel<SourcePreviewActorRequest>(kRequestCapacity);
  Actor actor{std::move(framebuffers), local_capture, window, std::move(options), {}, sender, {}, {}};
  // Subscribed here, so that the actor sees every event sent from its start on.
  auto capture_events = local_capture.subscribe();
  if (!capture_events) {
    actor.no_capture_events = async::Broadcast<lc::LocalCaptureActorEvent>(1).sender;
    capture_events.emplace(actor.no_capture_events->subscribe());
  }
  // Without a running window actor no window ever closes: a channel of the actor's own stays open.
  std::optional<async::BroadcastReceiver<window::WindowActorEvent>> window_events;
  if (window.events) {
    window_events.emplace(window.subscribe());
  } else {
    actor.no_window_events = async::Broadcast<window::WindowActorEvent>(1).sender;
    window_events.emplace(actor.no_window_events->subscribe());
  }
  async::spawn_detached(executor, run_source_preview_actor(std::move(actor), std::move(receiver),
                                                           std::move(*capture_events), std::move(*window_events)));
  return SourcePreviewActorHandle{RequestSender<SourcePreviewActorRequest>(kActorName, std::move(sender))};
}

}  // namespace ostrel::app::actors::source_preview
