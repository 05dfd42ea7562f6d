// The real listings behind the two detect services: capture sources on a private Xvfb display
// with a private PulseAudio server, and audio output devices of a PulseAudio server and of a
// scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ostrel/audio_host/host.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "pulse_server.hpp"
#include "service/services/listings/audio_outputs.hpp"
#include "service/services/listings/sources.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

// Checks how capture sources and audio outputs become the records that the detect services list.
// Scripted sources, devices and a host give fixed answers, so conversion, filtering, order and
// default marking are compared with exact expected values, mostly as tables of rows built by small
// factory functions. Two further tests read a private X display and a private PulseAudio server,
// where windows and sinks are created and the resulting lists examined. There the servers have to
// be running before the manager, the painter or the host that connects to them is created.
class ScriptedSource final : public capture::NativeSource {
 public:
  ScriptedSource(std::string id, capture::NativeSourceKind kind, std::vector<capture::CameraConfiguration> configs = {},
                 bool is_default = false, std::optional<capture::SourceTransport> transport = std::nullopt)
      : id_(std::move(id)), kind_(kind), configs_(std::move(configs)), default_(is_default), transport_(transport) {}
  std::string id() const override { return id_; }
  std::string name() const override { return "Name " + id_; }
  capture::NativeSourceKind kind() const override { return kind_; }
  std::vector<capture::CameraConfiguration> supported_configurations() const override { return configs_; }
  bool is_default() const override { return default_; }
  std::optional<capture::SourceTransport> transport() const override { return transport_; }

 private:
  std::string id_;
  capture::NativeSourceKind kind_;
  std::vector<capture::CameraConfiguration> configs_;
  bool default_;
  std::optional<capture::SourceTransport> transport_;
};

// The disconnected flag sits in the entry beside the source, not in the source itself, so the same
// scripted source can be given as present or gone.
capture::NativeSourceEntry entry(std::string id, capture::NativeSourceKind kind, bool disconnected = false,
                                 std::vector<capture::CameraConfiguration> configs = {}, bool is_default = false,
                                 std::optional<capture::SourceTransport> transport = std::nullopt) {
  return {std::make_shared<ScriptedSource>(std::move(id), kind, std::move(configs), is_default, transport), disconnected};
}

TEST(SourceListing, EntriesBecomeProtocolRecords) {
  using K = capture::NativeSourceKind;
  struct Row {
    capture::NativeSourceEntry entry;
    std::string_view json;
  };
  // The expected JSON is compared as exact text, so key order and explicit nulls count, and a
  // field added to the record changes every row. Displays and windows both become "Screen" and
  // differ only in is_window.
  const Row rows[] = {
      {entry("screen", K::Display),
       R"({"id":"screen","is_default":false,"kind":{"Screen":{"is_window":false}},"name":"Name screen",)"
       R"("status":"Connected","supported_configurations":[],"transport":null})"},
      {entry("4194305", K::Window, true),
       R"({"id":"4194305","is_default":false,"kind":{"Screen":{"is_window":true}},"name":"Name 4194305",)"
       R"("status":"Disconnected","supported_configurations":[],"transport":null})"},
      {entry("mic", K::Microphone, false, {}, true, capture::SourceTransport::Bluetooth),
       R"({"id":"mic","is_default":true,"kind":"Microphone","name":"Name mic","status":"Connected",)"
       R"("supported_configurations":[],"transport":"Bluetooth"})"},
      {entry("global://", K::SystemSound),
       R"({"id":"global://","is_default":false,"kind":"SystemSound","name":"Name global://","status":"Connected",)"
       R"("supported_configurations":[],"transport":null})"},
      // Camera modes below 720 by 720 or 24 frames per second are left out, and repeats.
      {entry("/dev/video0", K::Camera, false,
             {{640, 480, 30}, {1280, 720, 30}, {1280, 720, 30}, {1280, 720, 15}, {720, 720, 24}, {1920, 1080, 60}}),
       R"({"id":"/dev/video0","is_default":false,"kind":"Camera","name":"Name /dev/video0","status":"Connected",)"
       R"("supported_configurations":[{"Camera":{"framerate":30.0,"resolution":[1280,720]}},)"
       R"({"Camera":{"framerate":24.0,"resolution":[720,720]}},{"Camera":{"framerate":60.0,"resolution":[1920,1080]}}],)"
       R"("transport":null})"},
  };
  // For the camera row, six modes go in and three come out in their given order: 640x480 is too
  // small, the second 1280x720 at 30 is a repeat, and 1280x720 at 15 is too slow. 720x720 at 24
  // lies exactly on both limits and stays.
  for (const auto& row : rows) EXPECT_EQ(json::print(json::to_tree(source_metadata_from_entry(row.entry))), row.json);

  // A list is the current entries, then what has just gone; a change that is still current
  // appears once.
  const std::vector<capture::NativeSourceEntry> current = {entry("screen", K::Display), entry("mic", K::Microphone)};
  // The two "mic" entries hold separate source objects, so the repeat can only be recognised by
  // what they contain, not by pointer.
  const std::vector<capture::NativeSourceEntry> changes = {entry("mic", K::Microphone), entry("42", K::Window, true)};
  std::vector<std::string> ids;
  for (const auto& s : complete_source_list(current, changes)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"screen", "mic", "42"}));
}

// The result points into `list`, so it is valid only while that vector lives unchanged; null means
// that no record has the id.
const SourceMetadata* find(const std::vector<SourceMetadata>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SourceMetadata& s) { return s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// Waits for the next published list that satisfies `done`.
template <class F>
std::vector<SourceMetadata> next_list(async::BroadcastReceiver<std::vector<SourceMetadata>>& lists, F done) {
  // Lists that `done` rejects are consumed and dropped, so a later call goes on after the accepted
  // one. The loop ends only with an accepted list or a receive error.
  for (;;) {
    auto list = lists.blocking_recv();
    if (!list) {
      // ADD_FAILURE, because the fatal ASSERT macros cannot be used in a function that returns a
      // value.
      ADD_FAILURE() << "the source lists ended: " << list.error().text();
      return {};
    }
    if (done(*list)) return std::move(*list);
  }
}

TEST(SourceListing, EveryPublishedListIsCompleteOnARealDisplay) {
  // The microphones come from a private sound server, never the session's.
  OSTREL_AUDIO_START_PULSE(pulse);
  OSTREL_START_XVFB(xvfb);
  auto manager = CaptureSourceManager::create(capture::default_source_lister(), std::chrono::milliseconds(20));
  ASSERT_TRUE(manager) << manager.error().text();
  // Subscribed before the window below exists, so the list that announces it is published after
  // the subscription began.
  auto lists = (*manager)->subscribe();
  auto initial = (*manager)->sources();
  ASSERT_TRUE(initial);
  // This check and the next make sure `initial` holds sources; with an empty list the loops over
  // it further down would pass without comparing anything.
  ASSERT_TRUE(find(*initial, "global://"));
  ASSERT_TRUE(std::any_of(initial->begin(), initial->end(),
                          [](const SourceMetadata& s) { return s.kind == SourceKind{SourceKind::Screen{false}}; }));

  // A new window is published with everything else that is there, not alone.
  capture::testing::Painter painter;
  // A window's record id is its X window id in decimal, which is why it is turned into a string
  // here and back into a number to destroy the window.
  const std::string window = std::to_string(painter.window(10, 10, 200, 100, 0x336699, "Editor"));
  auto with_window = next_list(lists, [&](const auto& list) { return find(list, window) != nullptr; });
  for (const auto& s : *initial) EXPECT_TRUE(find(with_window, s.id)) << s.id;
  EXPECT_EQ(find(with_window, window)->name, "Editor");
  EXPECT_EQ(find(with_window, window)->status, SourceStatus::Connected);

  // A window that closes is reported Disconnected beside the rest.
  painter.destroy(uint32_t(std::stoul(window)));
  // Lists that still show the window as Connected are passed over, and so are lists without it:
  // the closed window has to appear once with its new status.
  auto without = next_list(lists, [&](const auto& list) {
    const auto* w = find(list, window);
    return w && w->status == SourceStatus::Disconnected;
  });
  for (const auto& s : *initial) EXPECT_TRUE(find(without, s.id)) << s.id;
  // Gives up the manager while the painter, the receiver and both servers still exist; at scope
  // exit the painter and the receiver would go first.
  manager->reset();
}

TEST(AudioOutputs, SinksOfOneDescriptionKeepTheirIdsAndOneIsDefault) {
  OSTREL_AUDIO_START_PULSE(pulse);
  ASSERT_TRUE(pulse->load_null_sink("desk_left", "Speakers"));
  ASSERT_TRUE(pulse->load_null_sink("desk_right", "Speakers"));
  // The second sink is made the default, so a listing that simply marked the first one would fail.
  ASSERT_TRUE(pulse->set_default_sink("desk_right"));
  auto host = audio_host::pulse_host_new(pulse->address());
  ASSERT_TRUE(host) << host.error().message;
  auto devices = HostAudioOutputLister(*host).list();
  ASSERT_TRUE(devices) << devices.error().text();
  // Comparing the whole vector also shows that no other sink is listed.
  EXPECT_EQ(*devices, (std::vector<AudioOutputDevice>{{"desk_left", "Speakers", false}, {"desk_right", "Speakers", true}}));
}

class ScriptedDevice final : public audio_host::AudioDevice {
 public:
  // Name and id are separate results, so either can fail while the other is readable.
  ScriptedDevice(audio_host::HostResult<std::string> name, audio_host::HostResult<std::string> id)
      : name_(std::move(name)), id_(std::move(id)) {}
  audio_host::HostResult<std::string> name() const override { return name_; }
  audio_host::HostResult<std::string> id() const override { return id_; }
  bool is_output() const override { return true; }
  audio_host::HostResult<std::vector<audio_host::SupportedStreamConfigRange>> supported_output_configs() const override {
    return std::vector<audio_host::SupportedStreamConfigRange>{};
  }
  audio_host::HostResult<std::unique_ptr<audio_host::OutputStream>> build_output_stream(
      const audio_host::StreamConfig&, audio_host::SampleFormat, audio_host::DataCallback, audio_host::ErrorCallback) override {
    return std::unexpected(audio_host::device_gone());
  }

 private:
  audio_host::HostResult<std::string> name_, id_;
};

class ScriptedHost final : public audio_host::AudioHost {
 public:
  std::string_view name() const override { return "scripted"; }
  audio_host::HostResult<std::vector<audio_host::AudioDevicePtr>> devices() override {
    if (!listed) return std::unexpected(audio_host::backend_error("no server"));
    return *listed;
  }
  std::optional<audio_host::AudioDevicePtr> default_output_device() override { return default_device; }
  // Unset makes devices() fail; set but empty is a host that works and has no devices.
  std::optional<std::vector<audio_host::AudioDevicePtr>> listed;
  std::optional<audio_host::AudioDevicePtr> default_device;
};

audio_host::AudioDevicePtr device(std::string name, std::string id) {
  return std::make_shared<ScriptedDevice>(std::move(name), std::move(id));
}
audio_host::AudioDevicePtr unnamed(std::string id) {
  return std::make_shared<ScriptedDevice>(std::unexpected(audio_host::backend_error("gone")), std::move(id));
}
audio_host::AudioDevicePtr without_id(std::string name) {
  return std::make_shared<ScriptedDevice>(std::move(name), std::unexpected(audio_host::backend_error("gone")));
}

TEST(AudioOutputs, ListingRules) {
  struct Row {
    std::string_view name;
    std::vector<audio_host::AudioDevicePtr> listed;
    std::optional<audio_host::AudioDevicePtr> default_device;
    std::vector<AudioOutputDevice> expected;
  };
  auto a = device("A", "a");
  // In "the default by id" the listed B and the default B are different objects, so only their ids
  // can match. In the row with the unreadable default, its id "a" equals a listed one, yet nothing
  // is marked.
  const Row rows[] = {
      {"empty", {}, std::nullopt, {}},
      {"the default by id", {a, device("B", "b")}, device("B", "b"), {{"a", "A", false}, {"b", "B", true}}},
      {"unreadable and empty names are left out", {unnamed("x"), device("", "e"), a, without_id("C")}, a,
       {{"a", "A", true}}},
      {"a default whose name cannot be read marks none", {a}, unnamed("a"), {{"a", "A", false}}},
      {"repeated ids: only the first is the default", {device("A", "a"), device("A2", "a")}, a,
       {{"a", "A", true}, {"a", "A2", false}}},
  };
  for (const auto& row : rows) {
    ScriptedHost host;
    host.listed = row.listed;
    host.default_device = row.default_device;
    auto devices = detect_audio_output_devices(host);
    ASSERT_TRUE(devices) << row.name;
    EXPECT_EQ(*devices, row.expected) << row.name;
  }
  // `listed` stays unset, so enumeration fails with "no server", which has to reach the end of the
  // returned text.
  ScriptedHost failing;
  // Created before the call, so that the error line logged during it is captured.
  log::Capture logs;
  auto failed = detect_audio_output_devices(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to enumerate output devices: A backend-specific error has occurred: no server");
  EXPECT_TRUE(logs.contains(log::Level::Error, failed.error().text()));
}

}  // namespace
}  // namespace ostrel::service
