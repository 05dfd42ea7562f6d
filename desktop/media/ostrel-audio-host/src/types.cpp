/*
 * Holds the helpers that the back ends have in common: sample format tables, ready-made errors,
 * sample rate selection and text forms of configurations for messages. They keep no state, and
 * failures travel as values in HostResult.
 */
#include <fmt/format.h>

#include "ostrel/audio_host/host.hpp"

namespace ostrel::audio_host {

// The table is indexed by the enumerator's value, so its order must follow the enum; there is no
// bounds check.
std::string_view sample_format_name(SampleFormat f) {
  static constexpr std::string_view kNames[] = {"I8", "I16", "I24", "I32", "I64", "U8",
                                                "U16", "U32", "U64", "F32", "F64"};
  return kNames[size_t(f)];
}

// Bytes per sample in memory, in the same order as the names. I24 takes 4, not 3, because it is
// kept in a 32-bit word.
uint32_t sample_format_size(SampleFormat f) {
  static constexpr uint32_t kSizes[] = {1, 2, 4, 4, 8, 1, 2, 4, 8, 4, 8};
  return kSizes[size_t(f)];
}

HostError device_gone() { return {HostErrorKind::DeviceNotAvailable, std::string(kDeviceGone)}; }

HostError backend_error(std::string description) {
  return {HostErrorKind::BackendSpecific, "A backend-specific error has occurred: " + description};
}

HostResult<SupportedStreamConfig> SupportedStreamConfigRange::with_sample_rate(uint32_t rate) const {
  // Both ends of the range are allowed.
  if (rate < min_sample_rate || rate > max_sample_rate)
    return std::unexpected(HostError{HostErrorKind::SampleRateOutOfRange, std::string(kSampleRateOutOfRange)});
  return SupportedStreamConfig{channels, rate, buffer_size, sample_format, output_latency};
}

SupportedStreamConfig SupportedStreamConfigRange::with_max_sample_rate() const {
  return {channels, max_sample_rate, buffer_size, sample_format, output_latency};
}

// Uses the largest unit that reaches at least one: 2500000 gives "2.5ms", 1500 gives "1.5µs" and
// 999 gives "999ns".
std::string latency_text(Latency l) {
  const auto ns = l.count();
  if (ns >= 1000000000) return fmt::format("{}s", double(ns) / 1e9);
  if (ns >= 1000000) return fmt::format("{}ms", double(ns) / 1e6);
  if (ns >= 1000) return fmt::format("{}µs", double(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

std::string stream_config_text(const StreamConfig& c) {
  const std::string buffer =
      c.buffer_size.fixed_frames ? fmt::format("Fixed({})", *c.buffer_size.fixed_frames) : std::string("Default");
  return fmt::format("StreamConfig {{ channels: {}, sample_rate: SampleRate({}), buffer_size: {}, output_latency: {} }}",
                     c.channels, c.sample_rate, buffer, latency_text(c.output_latency));
}

std::string config_range_text(const SupportedStreamConfigRange& r) {
  const std::string buffer = r.buffer_size.range ? fmt::format("Range {{ min: {}, max: {} }}", r.buffer_size.range->first,
                                                               r.buffer_size.range->second)
                                                 : std::string("Unknown");
  return fmt::format(
      "SupportedStreamConfigRange {{ channels: {}, min_sample_rate: SampleRate({}), max_sample_rate: SampleRate({}), "
      "buffer_size: {}, sample_format: {}, output_latency: {} }}",
      r.channels, r.min_sample_rate, r.max_sample_rate, buffer, sample_format_name(r.sample_format),
      latency_text(r.output_latency));
}

// Keeps the order given by devices() and passes its error on unchanged; having no outputs is an
// empty list, not an error.
HostResult<std::vector<AudioDevicePtr>> AudioHost::output_devices() {
  auto all = devices();
  if (!all) return all;
  std::vector<AudioDevicePtr> out;
  for (auto& d : *all)
    if (d->is_output()) out.push_back(d);
  return out;
}

}  // namespace ostrel::audio_host
