/*
 * Hands out a decoder's audio one sample at a time, fetching the next buffer only when the current
 * one is used up.
 */
#include "ostrel/audio_stats/audio_stats.hpp"

namespace ostrel::audio_stats {

std::optional<float> MonoSampleStream::next() {
  // Loops because a buffer may be empty or a decoded sample may not be audio.
  while (pos_ >= queue_.size()) {
    if (ended_) return std::nullopt;
    auto got = decoder_->next_sample();
    if (!got || !*got) {
      // A decode error ends the stream just as its normal end does; the flag stops later calls
      // from asking the decoder again.
      ended_ = true;
      return std::nullopt;
    }
    if (auto* audio = std::get_if<sample::AudioSamplePtr>(&**got)) {
      auto values = (*audio)->data();
      queue_.assign(values.begin(), values.end());
      pos_ = 0;
    }
  }
  return queue_[pos_++];
}

MediaResult<MonoSampleStream> open_mono_stream(const std::filesystem::path& path, uint32_t sample_rate) {
  decode::DecoderOptions options;
  options.path = path;
  options.streams = decode::DecodeStreams::Audio;
  options.backend = decode::DecoderBackend::Auto;
  options.audio_sample_rate = sample_rate;
  options.audio_channels = sample::AudioChannelLayout::mono();
  auto decoder = decode::open_decoder(std::move(options));
  if (!decoder) return std::unexpected(decoder.error().wrap("unable to open decoder"));
  return MonoSampleStream(std::move(*decoder));
}

}  // namespace ostrel::audio_stats
