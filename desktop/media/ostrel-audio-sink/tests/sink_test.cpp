/*
 * Runs the sink against a null host whose devices, formats and clock the tests control, with
 * samples coming from a QueueSource. The first tests cover sample conversion and the choice of
 * configuration. The fixture tests then open real sinks to check device selection, the played
 * values and recovery from an unplugged device. Playback is stepped by advancing a virtual clock
 * and waiting for the device to record another period, so the expected values can be counted
 * exactly.
 */
#include "ostrel/audio_sink/sink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <map>

#include "fake_source.hpp"
#include "ostrel/audio_host/null_host.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_sink {
namespace {

using audio_host::NullDeviceSpec;
using audio_host::NullHost;
using audio_host::SupportedStreamConfigRange;
using testing::QueueSource;

// Builds a range with a 10 ms period, which is 480 frames at 48 kHz; the tests below count on that
// size.
SupportedStreamConfigRange range(SampleFormat f, uint16_t ch, uint32_t lo, uint32_t hi) {
  return {ch, lo, hi, {}, f, std::chrono::milliseconds(10)};
}

// Drives convert_samples one value at a time and reads the bytes back as the device's type,
// widened to 64 bits for comparison.
TEST(SinkConversion, FloatToDeviceFormats) {
  struct Row {
    float x;
    SampleFormat f;
    int64_t expected;
  };
  const float nan = std::nanf("");
  // The rows cover the limits, truncation and NaN. For instance 0.5 × 32768 = 16384, while
  // -0.00001 × 32768 is about -0.33 and truncates to 0. In unsigned formats NaN has to land on the
  // midpoint, the same value as silence.
  const Row rows[] = {
      {1.0f, SampleFormat::I16, 32767},       {-1.0f, SampleFormat::I16, -32768},  {0.5f, SampleFormat::I16, 16384},
      {-0.00001f, SampleFormat::I16, 0},      {nan, SampleFormat::I16, 0},         {nan, SampleFormat::U16, 32768},
      {1.0f, SampleFormat::U16, 65535},       {-1.0f, SampleFormat::U8, 0},        {0.0f, SampleFormat::U8, 128},
      {1.0f, SampleFormat::I8, 127},          {1.0f, SampleFormat::I32, 2147483647}, {-1.0f, SampleFormat::I32, -2147483648LL},
      {2.0f, SampleFormat::I32, 2147483647},  {nan, SampleFormat::I32, 0},         {-1.0f, SampleFormat::U32, 0},
      {1.0f, SampleFormat::I64, INT64_MAX},   {nan, SampleFormat::U64, INT64_MIN},
  };
  for (const auto& r : rows) {
    // Eight bytes hold the widest format, and a fresh zeroed buffer for each row keeps one result
    // from leaking into the next.
    uint8_t buf[8] = {};
    float in[] = {r.x};
    convert_samples(in, buf, r.f);
    int64_t got = 0;
    switch (r.f) {
      case SampleFormat::I8: got = int8_t(buf[0]); break;
      case SampleFormat::U8: got = buf[0]; break;
      case SampleFormat::I16: { int16_t v; std::memcpy(&v, buf, 2); got = v; break; }
      case SampleFormat::U16: { uint16_t v; std::memcpy(&v, buf, 2); got = v; break; }
      case SampleFormat::I32: { int32_t v; std::memcpy(&v, buf, 4); got = v; break; }
      case SampleFormat::U32: { uint32_t v; std::memcpy(&v, buf, 4); got = v; break; }
      case SampleFormat::I64: std::memcpy(&got, buf, 8); break;
      case SampleFormat::U64: { uint64_t v; std::memcpy(&v, buf, 8); got = int64_t(v); break; }  // 2^63 reads as INT64_MIN
      default: break;
    }
    EXPECT_EQ(got, r.expected) << r.x << " " << audio_host::sample_format_name(r.f);
  }
  uint8_t u8[3];
  write_silence(u8, 3, SampleFormat::U8);
  // The last of the three values is checked, which shows that the count reaches the end of the
  // buffer.
  EXPECT_EQ(u8[2], 128);
}

struct ChoiceRow {
  const char* what;
  std::vector<SupportedStreamConfigRange> ranges;
  // Empty when opening the sink must fail.
  std::optional<std::tuple<SampleFormat, uint16_t, uint32_t>> expected;
};

TEST(SinkConfigChoice, FormatOrderThenPasses) {
  // Each row isolates one rule. A wide stereo range gives 44100, not its maximum, since the first
  // pass already fits. Mono at 96 kHz matches no fixed rate and falls to the pass that takes the
  // mono maximum. Six channels at 48 kHz win over stereo I16 because formats are tried before
  // layouts. Stereo at 48 kHz is the second pass, mono at 44.1 kHz the third. A device offering
  // only I24 is refused.
  const ChoiceRow rows[] = {
      {"F32 stereo 44.1-96k", {range(SampleFormat::F32, 2, 44100, 96000)}, {{SampleFormat::F32, 2, 44100}}},
      {"F32 mono 96k only", {range(SampleFormat::F32, 1, 96000, 96000)}, {{SampleFormat::F32, 1, 96000}}},
      {"I16 stereo 48k and F32 6ch 48k",
       {range(SampleFormat::I16, 2, 48000, 48000), range(SampleFormat::F32, 6, 48000, 48000)},
       {{SampleFormat::F32, 6, 48000}}},
      {"stereo 48k before mono 44.1k",
       {range(SampleFormat::F32, 1, 44100, 44100), range(SampleFormat::F32, 2, 48000, 48000)},
       {{SampleFormat::F32, 2, 48000}}},
      {"I16 only", {range(SampleFormat::I16, 2, 8000, 22050)}, {{SampleFormat::I16, 2, 22050}}},
      {"I24 only", {range(SampleFormat::I24, 2, 48000, 48000)}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Created anew for each row, before the sink, so that it catches the messages logged while
    // opening and none from earlier rows.
    log::Capture logs;
    auto host = NullHost::create({{"D", row.ranges, true, false}}, "D");
    auto src = std::make_shared<QueueSource>();
    auto sink = audio_sink_new({std::nullopt, src, host, {}});
    if (!row.expected) {
      ASSERT_FALSE(sink.has_value()) << row.what;
      EXPECT_EQ(sink.error().message, "No suitable audio output configuration found");
      EXPECT_TRUE(logs.contains(log::Level::Warn, "No suitable audio output configuration found. Dumping"));
      EXPECT_TRUE(logs.contains(log::Level::Warn, "Supported config: SupportedStreamConfigRange { channels: 2"));
      continue;
    }
    ASSERT_TRUE(sink.has_value()) << row.what << ": " << sink.error().message;
    auto [f, ch, rate] = *row.expected;
    EXPECT_EQ((*sink)->format(), f) << row.what;
    EXPECT_EQ((*sink)->config().channels, ch) << row.what;
    EXPECT_EQ((*sink)->config().sample_rate, rate) << row.what;
    EXPECT_EQ((*sink)->config().output_latency, std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Using audio output configuration: StreamConfig { channels: "));
  }
}

class SinkOnNullHost : public ::testing::Test {
 protected:
  // Must stay declared before host_, whose initialiser uses it; members are initialised in
  // declaration order.
  async::VirtualClock clock_;
  // Speakers and Headset differ in format, so a test can tell from the format as well as the name
  // which device was opened. Broken is the device whose name cannot be read.
  std::shared_ptr<NullHost> host_ = NullHost::create(
      {{"Speakers", {range(SampleFormat::F32, 2, 48000, 48000)}, true, false},
       {"Headset", {range(SampleFormat::U16, 2, 48000, 48000)}, true, false},
       {"Broken", {range(SampleFormat::F32, 2, 48000, 48000)}, true, true}},
      "Speakers", clock_);
  std::shared_ptr<QueueSource> src_ = std::make_shared<QueueSource>();
  // Runs one more period on `device` (480 frames = 10 ms).
  void period(const std::string& device) {
    // Read before the clock moves, so the wait below is for a period beyond those already
    // recorded.
    const auto before = host_->recording(device).periods;
    clock_.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(host_->wait_for_periods(device, before + 1));
  }
};

TEST_F(SinkOnNullHost, NoDefaultDeviceIsAnError) {
  host_->set_default(std::nullopt);
  auto sink = audio_sink_new({std::nullopt, src_, host_, {}});
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().message, "Default output device is not available");
}

TEST_F(SinkOnNullHost, OverrideByExactNameElseDefault) {
  {
    log::Capture logs;
    // The inner scope ends this sink and its log capture before the second case opens another on
    // the same host.
    auto sink = audio_sink_new({"Headset", src_, host_, {}});
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ((*sink)->device_name(), "Headset");
    EXPECT_EQ((*sink)->format(), SampleFormat::U16);
    EXPECT_TRUE(logs.contains(log::Level::Info, "Using override audio output device: Headset"));
    // An empty source plays the format's silence.
    ASSERT_TRUE(host_->wait_for_periods("Headset", 1));
    auto bytes = host_->recording("Headset").last_period_bytes;
    uint16_t v;
    // Takes the last U16 value of the period. Silence in this format is 32768, so a buffer merely
    // filled with zero bytes would fail.
    std::memcpy(&v, bytes.data() + bytes.size() - 2, 2);
    EXPECT_EQ(v, 32768);
  }
  log::Capture logs;
  // Differs from the device name only in case: the comparison is exact, so the default device is
  // used and a warning logged.
  auto sink = audio_sink_new({"headset", src_, host_, {}});
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ((*sink)->device_name(), "Speakers");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Override audio output device not found: headset, falling back to default"));
}

// The null host's devices under ids of their own, as a host whose devices may share a name
// gives them.
class KeyedHost final : public audio_host::AudioHost {
 public:
  // Forwards everything to the wrapped device except the id, which is replaced by the given one.
  class Device final : public audio_host::AudioDevice {
   public:
    Device(audio_host::AudioDevicePtr inner, std::string id) : inner_(std::move(inner)), id_(std::move(id)) {}
    audio_host::HostResult<std::string> name() const override { return inner_->name(); }
    audio_host::HostResult<std::string> id() const override { return id_; }
    bool is_output() const override { return inner_->is_output(); }
    audio_host::HostResult<std::vector<SupportedStreamConfigRange>> supported_output_configs() const override {
      return inner_->supported_output_configs();
    }
    audio_host::HostResult<std::unique_ptr<audio_host::OutputStream>> build_output_stream(
        const audio_host::StreamConfig& c, SampleFormat f, audio_host::DataCallback d, audio_host::ErrorCallback e) override {
      return inner_->build_output_stream(c, f, std::move(d), std::move(e));
    }

   private:
    audio_host::AudioDevicePtr inner_;
    std::string id_;
  };
  KeyedHost(std::shared_ptr<NullHost> inner, std::map<std::string, std::string> ids)
      : inner_(std::move(inner)), ids_(std::move(ids)) {}
  std::string_view name() const override { return "keyed"; }
  audio_host::HostResult<std::vector<audio_host::AudioDevicePtr>> devices() override {
    auto devices = inner_->devices();
    if (!devices) return devices;
    std::vector<audio_host::AudioDevicePtr> out;
    for (auto& d : *devices) {
      auto name = d->name();
      // A device without a readable name has no key to look up and is passed on unwrapped. A
      // readable name that is absent from the map makes at() throw, so the map must list every
      // such device.
      out.push_back(name ? std::make_shared<Device>(d, ids_.at(*name)) : d);
    }
    return out;
  }
  std::optional<audio_host::AudioDevicePtr> default_output_device() override { return inner_->default_output_device(); }

 private:
  std::shared_ptr<NullHost> inner_;
  std::map<std::string, std::string> ids_;
};

TEST_F(SinkOnNullHost, OverrideByIdWinsOverAnotherDevicesName) {
  // Speakers is given the id "Headset", which is also the other device's name, so that the two
  // kinds of match compete.
  auto keyed = std::make_shared<KeyedHost>(
      host_, std::map<std::string, std::string>{{"Speakers", "Headset"}, {"Headset", "usb-1"}});
  struct Row {
    std::string override_name;
    std::string device;
  };
  // An id match wins; a name still finds its device when no id matches (an override stored
  // before devices had ids); a device whose name cannot be read is never chosen.
  const Row rows[] = {{"Headset", "Speakers"}, {"usb-1", "Headset"}, {"Speakers", "Speakers"}, {"Broken", "Speakers"}};
  for (const auto& row : rows) {
    auto sink = audio_sink_new({row.override_name, src_, keyed, {}});
    ASSERT_TRUE(sink.has_value()) << row.override_name;
    EXPECT_EQ((*sink)->device_name(), row.device) << row.override_name;
  }
}

// Three periods take 3 × 960 = 2880 values, but the source has only 2048. The first two use 1920,
// the third gets the remaining 128 and must be silent for its other 832.
TEST_F(SinkOnNullHost, PeriodsAreFilledThenSilentWhenTheSourceRunsShort) {
  auto sink = audio_sink_new({std::nullopt, src_, host_, {}});
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE(host_->wait_for_periods("Speakers", 1));  // silent: nothing queued yet
  src_->push_values(std::vector<float>(2048, 0.25f), 2, 48000);  // one 1024-frame block
  // Drops the silent period recorded before the push, so that index 0 of the recording is the
  // first queued value.
  host_->clear_recording("Speakers");
  period("Speakers");
  period("Speakers");
  period("Speakers");
  auto rec = host_->recording("Speakers").values;
  ASSERT_EQ(rec.size(), 3u * 960);
  for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(rec[i], 0.25f) << i;
  for (size_t i = 2048; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0.0f) << i;  // 128 values, then silence
}

TEST_F(SinkOnNullHost, DeviceLossIsReportedAndTheDefaultDeviceReopened) {
  // The latch and string are declared before the sink because its handler refers to them. They are
  // destroyed after it, and the sink's destructor has by then joined the recovery thread that runs
  // the handler.
  std::latch lost(1);
  std::string reported;
  auto sink = audio_sink_new({"Headset", src_, host_, [&](const audio_host::HostError& e) {
                                // Written before the count goes down, so the test may read it
                                // without a lock once wait() returns.
                                reported = e.message;
                                lost.count_down();
                              }});
  ASSERT_TRUE(sink.has_value());
  // Must be in place before the unplugging, as the recovery thread logs on its own schedule.
  log::Capture logs;
  host_->unplug("Headset");
  lost.wait();
  EXPECT_EQ(reported, "The requested device is no longer available. For example, it has been unplugged.");
  // Waiting for this message makes the checks below reliable: the recovery thread raises the
  // reopen count and stores the new device before logging it.
  ASSERT_TRUE(logs.wait_for(log::Level::Info, "Audio output reopened on the default device: Speakers"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error building output sound stream: The requested device"));
  EXPECT_EQ((*sink)->device_losses(), 1u);
  EXPECT_EQ((*sink)->reopened(), 1u);
  EXPECT_EQ((*sink)->device_name(), "Speakers");
  EXPECT_EQ((*sink)->format(), SampleFormat::F32);
  // The reopened stream plays the source.
  src_->push_values(std::vector<float>(2048, 0.5f), 2, 48000);
  ASSERT_TRUE(host_->wait_for_periods("Speakers", 1));
  // The first period may already have played 960 of the queued values. The 2048 queued span more
  // than two periods, so the next one starts with 0.5 either way.
  host_->clear_recording("Speakers");
  period("Speakers");
  EXPECT_EQ(host_->recording("Speakers").values.front(), 0.5f);
}

}  // namespace
}  // namespace ostrel::audio_sink
