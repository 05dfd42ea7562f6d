#include "ostrel/capture/manager.hpp"

#include <pthread.h>

#include <unordered_map>

#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

namespace {
constexpr std::string_view kManagerTarget = "ostrel_capture::linux::capture";
constexpr std::string_view kManagerSourceTarget = "ostrel_capture::linux::source";

template <class T>
async::BroadcastSender<T> broadcast_sender(size_t capacity) {
  async::Broadcast<T> channel(channel_capacity(capacity));
  return std::move(channel.sender);  // the first receiver goes at once
}

Result<void> other(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

std::string capture_pool_scope() { return "capture-" + std::string(scope::scope_word(scope::execution_scope())); }

Result<std::unique_ptr<CaptureManager>> CaptureManager::create(CaptureOptions options) {
  auto audio = broadcast_sender<CapturePacket>(options.audio_queue_capacity);
  auto camera = broadcast_sender<CapturePacket>(options.camera_queue_capacity);
  auto screen = broadcast_sender<CapturePacket>(options.screen_queue_capacity);
  auto events = broadcast_sender<CaptureEvent>(100);
  auto errors = broadcast_sender<CaptureErrorPacket>(8);

  shared_pool::SharedPoolConfig config = shared_pool::shared_pool_config_default();
  config.scope = capture_pool_scope();
  config.reuse_delay_ms = options.pool_reuse_delay_ms;
  if (auto valid = shared_pool::shared_buffer_ref_new(config.scope, 0, 0, 0); !valid) {
    return std::unexpected(Error(valid.error().message));
  }
  SharedPool pool = shared_pool::shared_pool_producer_new(config);

  std::unique_ptr<CaptureManager> m(new CaptureManager(audio, camera, screen, events, errors));
  m->pool_scope_ = config.scope;
  for (const auto& mic : options.microphones) {
    auto s = AudioCaptureSession::create(AudioCaptureSession::Kind::Microphone, mic.source, mic.enable_native_dsp, pool,
                                         audio, errors);
    if (!s) return std::unexpected(s.error());
    m->microphones_.push_back(std::move(*s));
  }
  for (const auto& cam : options.cameras) {
    auto s = CameraCaptureSession::create(cam, options.pixel_formats, pool, camera, errors);
    if (!s) return std::unexpected(s.error());
    m->cameras_.push_back(std::move(*s));
  }
  for (const auto& spec : options.screens) {
    auto s = ScreenCaptureSession::create(spec, options.pixel_formats, options.enable_screen_capture_refresh, pool, screen,
                                          errors);
    if (!s) return std::unexpected(s.error());
    m->screens_.push_back(std::move(*s));
  }
  auto cursor = CursorCapture::create(options, events);
  if (!cursor) return std::unexpected(cursor.error());
  m->cursor_ = std::move(*cursor);
  auto sound = create_system_sound_capture(options, pool, audio, errors);
  if (!sound) return std::unexpected(sound.error());
  m->system_sound_ = std::move(*sound);
  m->window_monitor_ = WindowMonitor::create(options, events);
  return m;
}

CaptureManager::~CaptureManager() {
  microphones_.clear();
  cameras_.clear();
  screens_.clear();
  cursor_.reset();
  system_sound_.sessions.clear();
  system_sound_.silence.reset();
  window_monitor_.reset();
}

Result<void> CaptureManager::start() {
  for (auto& m : microphones_) {
    if (auto r = m->start(); !r) return other(r);
  }
  for (auto& c : cameras_) {
    if (auto r = c->start(); !r) return fail("Failed to send start signal");
  }
  for (auto& s : screens_) {
    if (auto r = s->start(); !r) return other(r);
  }
  if (auto r = cursor_->start(); !r) return other(r);
  for (auto& s : system_sound_.sessions) {
    if (auto r = s->start(); !r) return other(r);
  }
  if (system_sound_.silence) system_sound_.silence->start();
  if (window_monitor_) {
    if (auto r = window_monitor_->start(); !r) return other(r);
  }
  return {};
}

Result<void> CaptureManager::stop() {
  for (auto& m : microphones_) m->stop();
  for (auto& c : cameras_) c->stop();
  for (auto& s : screens_) {
    if (auto r = s->stop(); !r) return other(r);
  }
  if (auto r = cursor_->stop(); !r) return other(r);
  for (auto& s : system_sound_.sessions) s->stop();
  if (window_monitor_) window_monitor_->stop();
  return {};
}

Result<void> CaptureManager::refresh_frame_sizes() {
  for (auto& s : screens_) {
    if (auto r = s->refresh_frame_size(); !r) return other(r);
  }
  return {};
}

// ---- source manager ----------------------------------------------------------------------

SourceLister default_source_lister() {
  return []() -> Result<std::vector<SharedSource>> {
    std::vector<SharedSource> out;
    auto mics = list_microphones();
    // No sound server is not a fault of the listing: the machine simply has no microphone.
    if (mics) {
      out.insert(out.end(), mics->begin(), mics->end());
    } else {
      log::debug(kManagerSourceTarget, "No microphones: {}", mics.error().message);
    }
    auto cams = list_cameras();
    if (!cams) return std::unexpected(cams.error());
    out.insert(out.end(), cams->begin(), cams->end());
    auto screens = list_screen_sources();
    if (!screens) return std::unexpected(screens.error());
    out.insert(out.end(), screens->begin(), screens->end());
    out.push_back(std::make_shared<NativeSystemSoundSource>());
    return out;
  };
}

std::vector<NativeSourceEntry> diff_sources(std::vector<NativeSourceEntry>& current, const std::vector<SharedSource>& listed) {
  std::unordered_map<std::string, const NativeSourceEntry*> old;
  for (const auto& e : current) old.emplace(e.source->id(), &e);
  std::unordered_map<std::string, bool> seen;
  std::vector<NativeSourceEntry> next, changes;
  for (const auto& s : listed) {
    const std::string id = s->id();
    if (!seen.emplace(id, true).second) continue;  // ids are unique within a listing
    auto it = old.find(id);
    if (it != old.end() && !it->second->disconnected && it->second->source->is_default() == s->is_default()) {
      next.push_back(*it->second);
      continue;
    }
    next.push_back({s, false});
    changes.push_back({s, false});
  }
  for (const auto& e : current) {
    if (!seen.count(e.source->id())) changes.push_back({e.source, true});
  }
  current = std::move(next);
  return changes;
}

Result<std::unique_ptr<SourceManager>> SourceManager::create(SourceLister lister, std::chrono::milliseconds period) {
  async::Broadcast<std::vector<NativeSourceEntry>> channel(32);
  std::unique_ptr<SourceManager> m(new SourceManager(std::move(lister), std::move(channel.sender)));
  if (auto first = m->update(); !first) return std::unexpected(first.error());
  m->thread_ = std::thread([raw = m.get(), period] {
    pthread_setname_np(pthread_self(), "source-manager");
    for (;;) {
      {
        std::unique_lock lock(raw->stop_mutex_);
        if (raw->stop_cv_.wait_for(lock, period, [&] { return raw->stop_; })) return;
      }
      auto changes = raw->update();
      if (!changes) {
        log::error(kManagerSourceTarget, "Error updating sources: {}", changes.error().message);
        continue;
      }
      if (changes->empty()) continue;
      if (auto sent = raw->updates_.send(std::move(*changes)); !sent) {
        log::debug(kManagerSourceTarget, "Error sending source updates: {}", sent.error().text());
      }
    }
  });
  return m;
}

SourceManager::~SourceManager() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<NativeSourceEntry> SourceManager::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

Result<std::vector<NativeSourceEntry>> SourceManager::update() {
  auto listed = lister_();
  if (!listed) return std::unexpected(listed.error());
  std::lock_guard lock(mutex_);
  return diff_sources(sources_, *listed);
}

}  // namespace ostrel::capture
