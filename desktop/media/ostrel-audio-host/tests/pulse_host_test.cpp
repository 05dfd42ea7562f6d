#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>

#include "ostrel/audio_host/host.hpp"
#include "../../ostrel-audio-stats/tests/audio_file.hpp"
#include "pulse_server.hpp"

namespace ostrel::audio_host {
namespace {

TEST(PulseHost, NoServerIsAnError) {
  auto host = pulse_host_new("unix:/nonexistent/ostrel-no-server");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().kind, HostErrorKind::BackendSpecific);
}

TEST(PulseHost, SinksAreDevicesWithProbedFormats) {
  OSTREL_AUDIO_START_PULSE(server);
  ASSERT_TRUE(server->load_null_sink("ostrel_a", "Ostrel_A").has_value());
  ASSERT_TRUE(server->load_null_sink("ostrel_b", "Ostrel_B", 44056).has_value());
  ASSERT_TRUE(server->set_default_sink("ostrel_b"));
  auto host = pulse_host_new(server->address());
  ASSERT_TRUE(host.has_value()) << host.error().message;
  auto devices = (*host)->output_devices();
  ASSERT_TRUE(devices.has_value());
  std::vector<std::string> names;
  for (auto& d : *devices) names.push_back(*d->name());
  EXPECT_EQ(names, (std::vector<std::string>{"Ostrel_A", "Ostrel_B"}));
  auto def = (*host)->default_output_device();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*(*def)->name(), "Ostrel_B");
  auto configs = (*def)->supported_output_configs();
  ASSERT_TRUE(configs.has_value());
  ASSERT_EQ(configs->size(), 15u * 4);  // 14 common rates and the sink's own, four formats each
  EXPECT_EQ(configs->back().min_sample_rate, 44056u);
  EXPECT_EQ(configs->front().sample_format, SampleFormat::U8);
  EXPECT_EQ(configs->front().channels, 2);
}

TEST(PulseHost, StreamPlaysIntoTheSinkAndReportsItsLossOnce) {
  OSTREL_AUDIO_START_PULSE(server);
  auto module = server->load_null_sink("ostrel_a", "Ostrel_A");
  ASSERT_TRUE(module.has_value());
  auto host = pulse_host_new(server->address());
  ASSERT_TRUE(host.has_value());
  auto dev = (*host)->default_output_device();
  ASSERT_TRUE(dev.has_value());
  audio_test::MonitorRecorder monitor("ostrel_a");
  ASSERT_TRUE(monitor.ok());
  uint64_t n = 0;
  std::atomic<int> errors{0};
  std::latch failed(1);
  HostErrorKind kind{};
  auto stream = (*dev)->build_output_stream(
      {2, 48000, {}, {}}, SampleFormat::I16,
      [&](OutputData& d, const OutputTimestamp&) {
        auto* p = static_cast<int16_t*>(d.data);
        for (size_t i = 0; i < d.len; i += 2, ++n)
          p[i] = p[i + 1] = int16_t(16000 * std::sin(2 * M_PI * 440 * double(n) / 48000));
      },
      [&](const HostError& e) {
        kind = e.kind;
        ++errors;
        failed.count_down();
      });
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE((*stream)->play().has_value());
  auto heard = monitor.read_after_onset(48000 / 2);
  ASSERT_FALSE(heard.empty());
  EXPECT_NEAR(media_test::tone_frequency(heard, 48000), 440.0, 2.0);
  EXPECT_NEAR(media_test::rms(heard), 16000.0 / 32768 / std::sqrt(2.0), 0.03);

  ASSERT_TRUE(server->unload_module(*module));
  failed.wait();
  EXPECT_EQ(kind, HostErrorKind::DeviceNotAvailable);
  EXPECT_FALSE((*stream)->play().has_value());
  stream->reset();
  EXPECT_EQ(errors.load(), 1);
}

}  // namespace
}  // namespace ostrel::audio_host
