// The capture manager over real back ends (Xvfb, PulseAudio, the synthetic camera) and the
// source manager's diff.
#include <gtest/gtest.h>

#include <set>

#include "ostrel/capture/manager.hpp"
#include "pulse.hpp"
#include "xvfb.hpp"

namespace ostrel::capture {
namespace {

class FakeSource final : public NativeSource {
 public:
  FakeSource(std::string id, std::string name, bool is_default = false)
      : id_(std::move(id)), name_(std::move(name)), default_(is_default) {}
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  NativeSourceKind kind() const override { return NativeSourceKind::Microphone; }
  bool is_default() const override { return default_; }

 private:
  std::string id_, name_;
  bool default_;
};

SharedSource src(std::string id, std::string name = "n", bool is_default = false) {
  return std::make_shared<FakeSource>(std::move(id), std::move(name), is_default);
}

const NativeSourceEntry* entry(const std::vector<NativeSourceEntry>& v, const std::string& id) {
  for (const auto& e : v) {
    if (e.source->id() == id) return &e;
  }
  return nullptr;
}

TEST(SourceDiff, DefaultChangesGoneSourcesAndRenames) {
  std::vector<NativeSourceEntry> current;
  auto changes = diff_sources(current, {src("a", "A", true), src("b"), src("w", "old title")});
  EXPECT_EQ(changes.size(), 3u);
  auto old_w = entry(current, "w")->source;

  // The default moves from a to b; w is retitled; nothing else changes.
  changes = diff_sources(current, {src("a", "A", false), src("b", "n", true), src("w", "new title")});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(entry(changes, "a") && entry(changes, "b"));
  EXPECT_EQ(entry(current, "w")->source, old_w);
  EXPECT_EQ(entry(current, "w")->source->name(), "old title");

  // w closes: one entry, disconnected, and it leaves the list.
  changes = diff_sources(current, {src("a"), src("b", "n", true)});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].source->id(), "w");
  EXPECT_TRUE(changes[0].disconnected);
  EXPECT_FALSE(entry(current, "w"));
  EXPECT_TRUE(diff_sources(current, {src("a"), src("b", "n", true)}).empty());
}

TEST(SourceManager, FirstListingMustSucceedAndFailuresKeepTheList) {
  int calls = 0;
  bool failing = false;
  auto lister = [&]() -> Result<std::vector<SharedSource>> {
    ++calls;
    if (failing) return fail("listing failed");
    return std::vector<SharedSource>{src("m"), std::make_shared<NativeSystemSoundSource>()};
  };
  failing = true;
  EXPECT_EQ(SourceManager::create(lister, std::chrono::hours(1)).error().message, "listing failed");
  failing = false;
  auto manager = SourceManager::create(lister, std::chrono::hours(1));
  ASSERT_TRUE(manager);
  ASSERT_EQ((*manager)->sources().size(), 2u);
  EXPECT_TRUE(entry((*manager)->sources(), "global://"));
  EXPECT_EQ(entry((*manager)->sources(), "global://")->source->name(), "System Sound");
  failing = true;
  EXPECT_FALSE((*manager)->update());
  EXPECT_EQ((*manager)->sources().size(), 2u);
}

TEST(CaptureManager, RunsScreensCursorWindowsCameraMicrophoneAndSystemSound) {
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  testing::Painter p;
  const xcb_window_t win = p.window(40, 30, 64, 48, 0x00ff00, "managed");
  auto screens = list_screen_sources();
  ASSERT_TRUE(screens);
  SharedSource window;
  for (const auto& s : *screens) {
    if (s->id() == std::to_string(win)) window = s;
  }
  ASSERT_TRUE(window);
  auto mics = list_microphones();
  ASSERT_TRUE(mics);

  CaptureOptions options = capture_options_default();
  options.pixel_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA};
  options.screens = {{screens->front(), std::nullopt, 30}, {window, std::nullopt, 30}};
  for (const auto& m : *mics) {
    if (m->id() == "ci_mic") options.microphones.push_back({m, false});
  }
  ASSERT_EQ(options.microphones.size(), 1u);
  options.cameras.push_back({synthetic_camera_source(), CameraConfiguration{1280, 720, 30}});
  options.system_sounds.push_back({std::make_shared<NativeSystemSoundSource>()});

  auto manager = CaptureManager::create(options);
  ASSERT_TRUE(manager) << manager.error().with_causes();
  EXPECT_EQ((*manager)->pool_scope(), "capture-prod");
  auto audio = (*manager)->subscribe_audio_samples();
  auto camera = (*manager)->subscribe_camera_samples();
  auto screen = (*manager)->subscribe_screen_samples();
  auto events = (*manager)->subscribe_events();
  auto errors = (*manager)->subscribe_errors();
  EXPECT_TRUE(screen.try_recv().error().is_empty());  // nothing before the start
  ASSERT_TRUE((*manager)->start());

  std::set<std::string> screen_sources;
  while (screen_sources.size() < 2) {
    auto s = screen.blocking_recv();
    if (!s && s.error().is_lagged()) continue;
    ASSERT_TRUE(s);
    screen_sources.insert(s->source->id());
    EXPECT_EQ(s->sample.video()->lock().format, sample::VideoPixelFormat::BGRA);
  }
  auto c = camera.blocking_recv();
  while (!c && c.error().is_lagged()) c = camera.blocking_recv();  // frames went on while screens were read
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sample.video()->lock().format, sample::VideoPixelFormat::NV12);
  std::set<std::string> audio_sources;
  while (audio_sources.size() < 2) {
    auto a = audio.blocking_recv();
    if (!a && a.error().is_lagged()) continue;
    ASSERT_TRUE(a);
    audio_sources.insert(a->source->id());
  }
  EXPECT_TRUE(audio_sources.count("global://"));
  for (;;) {
    auto e = events.blocking_recv();
    if (!e && e.error().is_lagged()) continue;
    ASSERT_TRUE(e);
    if (auto* w = std::get_if<WindowEvent>(&e->value)) {
      EXPECT_EQ(w->kind, (WindowEventKind{WindowEventKind::Kind::Initialized, {40, 30, 64, 48}}));
      break;
    }
  }
  auto late = (*manager)->subscribe_events();
  EXPECT_TRUE(late.try_recv().error().is_empty());  // a late receiver sees nothing earlier
  ASSERT_TRUE((*manager)->refresh_frame_sizes());
  ASSERT_TRUE((*manager)->stop());
  EXPECT_TRUE(errors.try_recv().error().is_empty());
  manager->reset();
  // Every back end has gone with the manager: the channels close.
  for (;;) {
    auto s = screen.try_recv();
    if (!s && s.error().is_closed()) break;
    ASSERT_TRUE(s || s.error().is_lagged());
  }
}

TEST(CaptureManager, EmptyOptionsBuildStartAndStop) {
  auto manager = CaptureManager::create(capture_options_default());
  ASSERT_TRUE(manager) << manager.error().with_causes();
  ASSERT_TRUE((*manager)->start());
  ASSERT_TRUE((*manager)->stop());
}

}  // namespace
}  // namespace ostrel::capture
