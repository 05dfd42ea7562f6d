#pragma once
// The processing chain of one clip's audio, built once per (media file, speed):
//
//   decoder (48000 Hz, audio only) -> retimer (only when the speed is not 1)
//     -> voice enhancement -> noise cancelling -> volume
//
//   auto graph = build_clip_audio_graph(request);            // opens the file
//   auto warm_up = (*graph)->seek(46000, segment.filters);  // hands on changed settings, seeks
//   auto span = (*graph)->read(1, buffer);                  // one decoded block, filtered
//
// The segment's filter settings reach the nodes only at a seek, and then only those that changed
// since the previous seek (all of them at the first). Positions count frames of the chain's
// output at 48000 Hz: with a retimer, frames of the retimed stream. A graph is driven by the one
// thread that renders audio.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel/audio_filters/noise_cancelling.hpp"
#include "ostrel/audio_filters/noise_models.hpp"
#include "ostrel/audio_filters/retimer.hpp"
#include "ostrel/audio_filters/source.hpp"
#include "ostrel/audio_filters/voice_enhancement.hpp"
#include "ostrel/audio_filters/volume.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/render/timeline.hpp"
#include "ostrel/render/video_source.hpp"
#include "ostrel/sample/audio.hpp"

namespace ostrel::render::audio {

// The only rate the clip chains work at (the noise suppressors are built for it).
inline constexpr uint32_t kClipGraphSampleRate = 48000;

inline constexpr std::string_view kGraphSampleRateError =
    "AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only supports 48kHz";

// What a clip chain is built from.
struct ClipGraphRequest {
  std::filesystem::path path;
  uint32_t sample_rate = kClipGraphSampleRate;
  sample::AudioChannelLayout channels = sample::AudioChannelLayout::mono();
  audio_filters::NoiseCancellingModels noise_models;  // a copy sharing the renderer's handles
  bool realtime = false;
  float speed = 1.0F;  // already normalised by the renderer
  std::optional<AudioSegmentStats> stats;
};

// A clip's chain as its owner (DecoderAudioSource) sees it. AudioGraph is the real one; tests
// put scripted graphs behind the same interface.
class ClipAudioGraph {
 public:
  virtual ~ClipAudioGraph() = default;
  // Hands the changed settings to the nodes, repositions the chain at `position`, and answers how
  // much audio the filters still need before they settle (none below one millisecond).
  virtual RenderResult<std::optional<std::chrono::nanoseconds>> seek(int64_t position,
                                                                     const AudioSegmentFilters& filters) = 0;
  // One read of the chain's last node into the start of `buffer`.
  virtual audio_filters::ReadResult read(size_t channels, std::span<float> buffer) = 0;
  virtual size_t channels() const = 0;
};

using ClipGraphBuilder = std::function<RenderResult<std::unique_ptr<ClipAudioGraph>>(const ClipGraphRequest&)>;

// The first node: the clip's decoder, delivering one decoded audio sample per read at
// `sample_rate`; a sample larger than the reader's buffer is handed out over several reads.
// Video samples are skipped. Its warm-up latency is none.
class GraphDecoderSource final : public audio_filters::AudioSource {
 public:
  // `path` names the medium in the errors of its decoding ("Unable to decode <path>").
  GraphDecoderSource(decode::DecoderPtr decoder, uint32_t sample_rate, std::filesystem::path path = {});

  // seek: the decoder to position / sample_rate seconds.
  audio_filters::MediaResult<void> seek(uint64_t position) override;
  // The next audio sample copied to the start of `buffer` (what does not fit comes with the next
  // reads); nothing at the end of the stream.
  audio_filters::ReadResult read(size_t channels, std::span<float> buffer) override;

 private:
  struct State {
    decode::DecoderPtr decoder;
    sample::AudioSamplePtr pending;  // a sample partly handed out
    size_t pending_offset = 0;       // values of it already handed out
  };
  audio_filters::Exclusive<State> state_;
  uint32_t sample_rate_;
  std::filesystem::path path_;
};

// Opens the media file, audio only, at `sample_rate` with the channel layout.
RenderResult<std::shared_ptr<GraphDecoderSource>> open_graph_decoder_source(const std::filesystem::path& path,
                                                                            uint32_t sample_rate,
                                                                            sample::AudioChannelLayout channels);

// The settings last handed to the nodes.
struct AppliedAudioFilters {
  float volume = 0;
  float noise_cancelling_strength = 0;
  NoiseCancellingMode noise_cancelling_mode = NoiseCancellingMode::Auto;
  bool voice_enhancement_enabled = false;
};

class AudioGraph final : public ClipAudioGraph {
 public:
  std::shared_ptr<audio_filters::AudioSource> source;  // the decoder source
  std::shared_ptr<audio_filters::RetimerAudioFilter> retimer;  // none at speed 1
  std::shared_ptr<audio_filters::VoiceEnhancementAudioFilter> voice_enhancement;
  std::shared_ptr<audio_filters::NoiseCancellingAudioFilter> noise_cancelling;
  std::shared_ptr<audio_filters::VolumeAudioFilter> volume;
  std::shared_ptr<audio_filters::AudioSource> head;  // the volume node
  audio_filters::Exclusive<std::optional<AppliedAudioFilters>> applied;
  size_t channel_count = 1;
  bool realtime = false;

  RenderResult<std::optional<std::chrono::nanoseconds>> seek(int64_t position,
                                                             const AudioSegmentFilters& filters) override;
  audio_filters::ReadResult read(size_t channels, std::span<float> buffer) override;
  size_t channels() const override { return channel_count; }
};

// The noise cancelling model a mode chooses: Quality DeepFilterNet, Speed the recurrent
// suppressor, Auto the recurrent suppressor in real time and DeepFilterNet otherwise.
audio_filters::NoiseCancellingModel noise_cancelling_model_for(NoiseCancellingMode mode, bool realtime);

// Builds the chain over the media file of the request.
RenderResult<std::unique_ptr<AudioGraph>> build_clip_audio_graph(const ClipGraphRequest& request);
// The same chain over a given first node (tests drive it with a scripted decoder).
RenderResult<std::unique_ptr<AudioGraph>> build_clip_audio_graph_over(std::shared_ptr<audio_filters::AudioSource> source,
                                                                      const ClipGraphRequest& request);
RenderResult<std::optional<std::chrono::nanoseconds>> seek_clip_audio_graph(AudioGraph& graph, int64_t position,
                                                                            const AudioSegmentFilters& filters);

// build_clip_audio_graph as a builder for the source manager.
ClipGraphBuilder clip_audio_graph_builder();

}  // namespace ostrel::render::audio
