#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "ostrel/audio_host/null_host.hpp"

namespace ostrel::audio_host {
namespace {

SupportedStreamConfigRange f32(uint16_t ch, uint32_t lo, uint32_t hi) {
  return {ch, lo, hi, {}, SampleFormat::F32, std::chrono::milliseconds(10)};
}

TEST(AudioHostTypes, RangesTextsAndSizes) {
  auto r = f32(2, 44100, 44100);
  ASSERT_TRUE(r.with_sample_rate(44100).has_value());
  auto out = f32(2, 48000, 48000).with_sample_rate(44100);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, HostErrorKind::SampleRateOutOfRange);
  EXPECT_EQ(out.error().message, "sample rate out of range");
  EXPECT_EQ(r.with_max_sample_rate().config(),
            (StreamConfig{2, 44100, {}, std::chrono::milliseconds(10)}));
  EXPECT_EQ(stream_config_text({2, 48000, {}, std::chrono::milliseconds(10)}),
            "StreamConfig { channels: 2, sample_rate: SampleRate(48000), buffer_size: Default, output_latency: 10ms }");
  EXPECT_EQ(sample_format_size(SampleFormat::I24), 4u);
  EXPECT_EQ(sample_format_name(SampleFormat::U16), "U16");
  EXPECT_EQ(backend_error("x").message, "A backend-specific error has occurred: x");
}

class NullHostTest : public ::testing::Test {
 protected:
  async::VirtualClock clock_;
  std::shared_ptr<NullHost> host_ = NullHost::create(
      {{"A", {f32(2, 48000, 48000)}, true, false}, {"Mic", {}, false, false}, {"B", {f32(1, 44100, 44100)}, true, false}},
      "A", clock_);
};

TEST_F(NullHostTest, DevicesDefaultAndCaptureFilter) {
  auto all = host_->devices();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  auto out = host_->output_devices();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(*(*out)[1]->name(), "B");
  auto mic = (*all)[1];
  EXPECT_TRUE(mic->supported_output_configs()->empty());
  ASSERT_TRUE(host_->default_output_device().has_value());
  EXPECT_EQ(*(*host_->default_output_device())->name(), "A");
  auto bad = (*out)[0]->build_output_stream({2, 44100, {}, {}}, SampleFormat::F32, [](OutputData&, const auto&) {},
                                            [](const HostError&) {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HostErrorKind::StreamConfigNotSupported);
}

TEST_F(NullHostTest, VirtualClockPacesPeriodsAndNothingBeforePlay) {
  auto dev = *host_->default_output_device();
  std::atomic<uint64_t> calls{0};
  auto stream = dev->build_output_stream(
      {2, 48000, {}, {}}, SampleFormat::F32,
      [&](OutputData& d, const OutputTimestamp&) {
        auto* p = static_cast<float*>(d.data);
        for (size_t i = 0; i < d.len; ++i) p[i] = 0.25f;
        ++calls;
      },
      [](const HostError&) {});
  ASSERT_TRUE(stream.has_value());
  clock_.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0u);  // never played
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(host_->wait_for_periods("A", 1));  // the first period is due at once
  clock_.advance(std::chrono::milliseconds(30));
  ASSERT_TRUE(host_->wait_for_periods("A", 4));
  auto rec = host_->recording("A");
  EXPECT_EQ(rec.values.size(), 4u * 480 * 2);
  EXPECT_EQ(rec.values.back(), 0.25f);
  stream->reset();
  EXPECT_EQ(host_->recording("A").periods, 4u);
  EXPECT_EQ(host_->live_streams("A"), 0u);
}

TEST_F(NullHostTest, UnplugEndsTheStreamWithOneErrorAndPlayFails) {
  auto dev = *host_->default_output_device();
  std::atomic<int> errors{0};
  std::latch failed(1);
  HostErrorKind kind{};
  auto stream = dev->build_output_stream(
      {2, 48000, {}, {}}, SampleFormat::F32, [](OutputData&, const OutputTimestamp&) {},
      [&](const HostError& e) {
        kind = e.kind;
        ++errors;
        failed.count_down();
      });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  host_->unplug("A");
  failed.wait();
  EXPECT_EQ(kind, HostErrorKind::DeviceNotAvailable);
  auto again = (*stream)->play();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the device associated with the stream is no longer available");
  EXPECT_FALSE(host_->default_output_device().has_value());
  EXPECT_EQ(dev->supported_output_configs().error().kind, HostErrorKind::DeviceNotAvailable);
  stream->reset();
  EXPECT_EQ(errors.load(), 1);
  host_->plug("A");
  EXPECT_TRUE(host_->default_output_device().has_value());
}

}  // namespace
}  // namespace ostrel::audio_host
