#pragma once
// The player's audio decoder: a media file's sound at 48 kHz in one channel, optionally through
// WebRTC audio processing set up from the medium's loudness statistics (voice enhancement), handed
// out in chunks of exactly 1024 samples whose times count samples from the position the worker
// set (only the last chunk of a stream is padded with zeros).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/sample/audio.hpp"
#include "ostrel/store/gen/project.hpp"
#include "ostrel/webrtc_audio_processing/processor.hpp"

namespace ostrel::service::player {

inline constexpr std::string_view kAudioDecoderTarget = "ostrel::service::services::player::audio_decoder";
inline constexpr uint32_t kPlayerSampleRate = 48000;
inline constexpr size_t kProcessorFrame = 480;
inline constexpr size_t kChunkSamples = 1024;

// The voice-enhancement settings derived from a medium's statistics.
struct PlayerAudioSettings {
  float gain_db = 0;
  std::optional<double> noise_level_db;
  bool noise_suppression = false;
  webrtc_audio_processing::VoiceEnhancementLevel level = webrtc_audio_processing::VoiceEnhancementLevel::Low;
};

// gain = clamp(-18 - LUFS, -40, 40) in 32 bits; the noise level (LUFS + gain - SNR) picks the
// suppression: above -40 VeryHigh, -50 High, -55 Moderate, -60 Low, else off.
PlayerAudioSettings player_audio_settings(const store::MediaAudioStats& stats);
webrtc_audio_processing::AudioProcessorConfig player_audio_processor_config(const PlayerAudioSettings& settings);

// One handed-out chunk: 1024 mono samples at 48 kHz.
class PlayerAudioChunk final : public sample::AudioSample {
 public:
  PlayerAudioChunk(std::vector<float> samples, time::Time time) : samples_(std::move(samples)), time_(time) {}
  uint32_t sample_rate() const override { return kPlayerSampleRate; }
  sample::AudioChannelLayout channels() const override { return sample::AudioChannelLayout::mono(); }
  time::Time time() const override { return time_; }
  uint64_t frame_count() const override { return samples_.size(); }
  std::span<const float> data() const override { return samples_; }

 private:
  std::vector<float> samples_;
  time::Time time_;
};

class PlayerAudioDecoder {
 public:
  PlayerAudioDecoder(decode::DecoderPtr decoder, std::optional<webrtc_audio_processing::AudioProcessor> processor);

  // A chunk, nothing at the end of the stream (until a reset), or an error.
  sample::MediaResult<std::optional<std::shared_ptr<const PlayerAudioChunk>>> next_chunk();
  // Empties both queues, clears the end mark and sets the next chunk time (timescale 48000).
  void reset(int64_t position);
  void set_next_position(int64_t position) { next_ = {position, int32_t(kPlayerSampleRate)}; }
  decode::Decoder& file_decoder() { return *decoder_; }

 private:
  std::shared_ptr<const PlayerAudioChunk> hand_out();
  decode::DecoderPtr decoder_;
  std::optional<webrtc_audio_processing::AudioProcessor> processor_;
  std::deque<float> input_;
  std::deque<float> output_;
  time::Time next_{0, 1'000'000'000};
  bool end_of_stream_ = false;
};

// Opens the file's audio at 48 kHz mono; with statistics, the voice processor too.
sample::MediaResult<PlayerAudioDecoder> player_audio_decoder_new(const std::filesystem::path& path,
                                                                 const std::optional<store::MediaAudioStats>& stats);

}  // namespace ostrel::service::player
