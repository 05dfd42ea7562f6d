#pragma once
// The renderer's audio half: the audio tracks of a render timeline mixed into consecutive blocks
// of at most 1024 frames of mono f32 audio at 48000 Hz.
//
//   auto audio = audio::AudioRenderer::create({.realtime = true});   // or via RendererOptions
//   audio::audio_renderer_seek(**audio, 12.0);
//   while (auto block = audio::audio_renderer_render(**audio, timeline, duration, std::nullopt);
//          block && *block) { ... (**block)->data() ... }
//
// For each segment overlapping a block the renderer asks the clip's cached source for exactly
// the frames the segment covers, ramps the segment's first and last 20 ms linearly from and to
// silence, lays the segments of a track into a track buffer, adds the tracks and clamps the sum
// to [-1, 1]. Segments of one media file at one speed share a source (a decoder and its filter
// chain); a source unused for more than 30 s is freed at the next lookup. A source answers a
// range from the chunks it has already read and repositions its chain (2000 frames early, and
// outside real time after letting the filters settle) only when it cannot. A renderer is used
// by one thread at a time.
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "ostrel/async/clock.hpp"
#include "ostrel/audio_filters/noise_models.hpp"
#include "ostrel/render/audio_graph.hpp"
#include "ostrel/render/frame_buffer.hpp"
#include "ostrel/render/renderer.hpp"
#include "ostrel/render/timeline.hpp"
#include "ostrel/sample/audio.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/time/time.hpp"

namespace ostrel::render::audio {

inline constexpr std::string_view kAudioTarget = "ostrel_render::audio";
inline constexpr std::string_view kAudioManagerTarget = "ostrel_render::audio::pipeline::source::manager";
inline constexpr std::string_view kAudioSourceTarget = "ostrel_render::audio::pipeline::source::audio";

inline constexpr uint32_t kAudioSampleRate = 48000;  // the renderer's default, the chains' only rate
inline constexpr uint64_t kAudioBlockFrames = 1024;
inline constexpr double kAudioFadeSeconds = 0.02;
inline constexpr std::chrono::seconds kAudioSourceIdleTimeout{30};
inline constexpr float kAudioMaxSpeed = 4.0F;  // faster clips are silent
inline constexpr size_t kAudioChunkSamples = 8192;
inline constexpr size_t kAudioChunkBufferLimit = 10;  // more chunks than this: the oldest goes
inline constexpr int64_t kAudioPreRollFrames = 2000;

// A block of interleaved f32 samples, `frames` x `channels` of them, in a frame buffer (owned,
// shared or a pool slot).
struct AudioFrame {
  FrameBuffer data;
  uint64_t frames = 0;
  uint32_t channels = 1;

  std::span<const float> samples() const;
  // Owned and pool buffers only.
  std::span<float> samples_mut();
};

// Zero-filled owned memory.
AudioFrame audio_frame_silent(uint64_t frames, uint32_t channels);
// From the pool when there is one (its error unchanged), zero-filled owned memory otherwise.
RenderResult<AudioFrame> audio_frame_new(const std::shared_ptr<shared_pool::SharedPoolProducer>& pool, uint64_t frames,
                                         uint32_t channels);

// One read of a clip's chain; never changed after it is read.
struct AudioChunk {
  int64_t start = 0;  // first frame in the chain's output stream
  std::array<float, kAudioChunkSamples> samples{};
  uint64_t frames = 0;
  AudioSegmentFilters filters;
};
using AudioChunkPtr = std::shared_ptr<const AudioChunk>;

// A clip's source: its chain and the chunks recently read from it.
class DecoderAudioSource {
 public:
  DecoderAudioSource(std::unique_ptr<ClipAudioGraph> graph, uint32_t sample_rate, uint32_t channels, bool warmup);

  // Exactly end - start frames of `channels` channels, silence wherever no audio was available.
  RenderResult<AudioFrame> read(int64_t start, int32_t start_timescale, int64_t end, int32_t end_timescale,
                                const AudioSegmentFilters& filters);
  // One read of the chain as a chunk carrying `filters`; none at the end of the stream.
  RenderResult<std::optional<AudioChunkPtr>> read_audio_chunk(const AudioSegmentFilters& filters);

  const std::deque<AudioChunkPtr>& buffer() const { return buffer_; }
  bool end_of_stream() const { return end_of_stream_; }
  // Where the chain's stream was found to end, once a read reached it.
  std::optional<int64_t> stream_end() const { return stream_end_; }

 private:
  RenderResult<void> reposition(int64_t start, const AudioSegmentFilters& filters);

  std::deque<AudioChunkPtr> buffer_;
  std::unique_ptr<ClipAudioGraph> graph_;
  uint32_t sample_rate_;
  uint32_t channels_;
  bool end_of_stream_ = false;
  bool warmup_;
  std::optional<int64_t> stream_end_;
  int64_t read_end_ = 0;  // end of the furthest chunk read since the last reposition
};

RenderResult<AudioFrame> audio_source_read(DecoderAudioSource& source, int64_t start, int32_t start_timescale,
                                           int64_t end, int32_t end_timescale, const AudioSegmentFilters& filters);
RenderResult<std::optional<AudioChunkPtr>> read_audio_chunk(DecoderAudioSource& source,
                                                            const AudioSegmentFilters& filters);

// A clip's source (ClipSource) or silence (Empty), shared by the segments that use it.
class PipelineAudioSource {
 public:
  enum class Kind : uint8_t { ClipSource = 0, Empty = 1 };
  static std::shared_ptr<PipelineAudioSource> empty();
  static std::shared_ptr<PipelineAudioSource> clip(DecoderAudioSource source);

  Kind kind() const { return clip_ ? Kind::ClipSource : Kind::Empty; }
  // The clip's source under its borrow (a second borrow at once is a fault of the program); null
  // for Empty.
  audio_filters::Exclusive<DecoderAudioSource>* clip_source() { return clip_.get(); }

 private:
  std::unique_ptr<audio_filters::Exclusive<DecoderAudioSource>> clip_;
};
using PipelineAudioSourcePtr = std::shared_ptr<PipelineAudioSource>;

// Exactly end - start frames of the source: the clip's filtered audio, or for Empty one channel
// of silence.
RenderResult<AudioFrame> pipeline_source_frames_in_range(PipelineAudioSource& source, int64_t start,
                                                         int32_t start_timescale, int64_t end, int32_t end_timescale,
                                                         const AudioSegmentFilters& filters);

struct AudioSourceManagerOptions {
  uint32_t sample_rate = kAudioSampleRate;
  sample::AudioChannelLayout channels = sample::AudioChannelLayout::mono();
  bool realtime = false;
  std::optional<std::filesystem::path> deepfilternet_model_path;
  std::optional<std::filesystem::path> nnnoiseless_model_path;
  async::Clock clock = async::Clock::steady();  // the idle timeout's clock
  ClipGraphBuilder build_graph;                 // empty: build_clip_audio_graph
};

class AudioSourceManager {
 public:
  explicit AudioSourceManager(AudioSourceManagerOptions options);

  // Empty for speeds above 4; otherwise the shared source of (path, speed), built on first use.
  // Entries idle for more than 30 s are freed first.
  RenderResult<PipelineAudioSourcePtr> get_or_create_clip_source(const std::filesystem::path& path, float speed,
                                                                 const std::optional<AudioSegmentStats>& stats);
  const PipelineAudioSourcePtr& empty_source() const { return empty_source_; }
  size_t source_count() const { return sources_.size(); }
  const audio_filters::NoiseCancellingModels& noise_models() const { return noise_models_; }

 private:
  struct Key {
    std::filesystem::path path;
    uint32_t speed_bits = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Entry {
    PipelineAudioSourcePtr source;
    async::TimePoint last_used;
    float speed = 1.0F;
  };

  audio_filters::NoiseCancellingModels noise_models_;
  std::unordered_map<Key, Entry, KeyHash> sources_;
  PipelineAudioSourcePtr empty_source_;
  AudioSourceManagerOptions options_;
};

// Makes the noise models' handles (nothing is read yet), an empty cache and the empty source.
RenderResult<AudioSourceManager> audio_source_manager_new(AudioSourceManagerOptions options);

// A rendered block, exposed as an audio sample: mono for 1 channel, stereo for 2.
class RenderedAudioSample final : public sample::AudioSample {
 public:
  RenderedAudioSample(AudioFrame frame, time::Time time, uint32_t sample_rate)
      : frame_(std::move(frame)), time_(time), sample_rate_(sample_rate) {}
  uint32_t sample_rate() const override { return sample_rate_; }
  sample::AudioChannelLayout channels() const override;
  time::Time time() const override { return time_; }
  uint64_t frame_count() const override { return frame_.frames; }
  std::span<const float> data() const override { return frame_.samples(); }
  const AudioFrame& frame() const { return frame_; }

 private:
  AudioFrame frame_;
  time::Time time_;
  uint32_t sample_rate_;
};
using RenderedAudioSamplePtr = std::shared_ptr<const RenderedAudioSample>;

struct AudioRendererOptions {
  uint32_t sample_rate = kAudioSampleRate;
  sample::AudioChannelLayout channels = sample::AudioChannelLayout::mono();
  bool realtime = false;  // the playback service: speed over quality, no warm-up on seeks
  std::optional<std::filesystem::path> deepfilternet_model_path;
  std::optional<std::filesystem::path> nnnoiseless_model_path;
  std::shared_ptr<shared_pool::SharedPoolProducer> pool;  // none: owned output buffers
  async::Clock clock = async::Clock::steady();
  ClipGraphBuilder build_graph;  // empty: build_clip_audio_graph
};

// The audio half's options taken from the renderer's.
AudioRendererOptions audio_renderer_options(const RendererOptions& options);

class AudioRenderer final : public render::AudioRenderer {
 public:
  // Fails for a layout other than mono ("AudioRenderer only supports mono audio at the moment").
  static RenderResult<std::unique_ptr<AudioRenderer>> create(AudioRendererOptions options);

  // The next block after jumping forward to `requested` when it is later than the cursor; none
  // once the cursor reached `duration` (seconds).
  RenderResult<std::optional<RenderedAudioSamplePtr>> render_block(const RenderTimeline& timeline, double duration,
                                                                   std::optional<double> requested);

  void seek(double seconds) override;
  double position() const override;
  asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> render(const RenderTimeline& timeline,
                                                                            double duration,
                                                                            std::optional<double> requested) override;

  // {next frame, sample rate}.
  time::Time cursor() const;
  uint32_t sample_rate() const { return sample_rate_; }
  AudioSourceManager& source_manager() { return source_manager_; }

 private:
  explicit AudioRenderer(AudioRendererOptions options);

  AudioSourceManager source_manager_;
  std::shared_ptr<shared_pool::SharedPoolProducer> pool_;
  uint32_t sample_rate_;
  uint32_t channels_ = 1;
  uint64_t cursor_frame_ = 0;
};

RenderResult<std::optional<RenderedAudioSamplePtr>> audio_renderer_render(AudioRenderer& renderer,
                                                                          const RenderTimeline& timeline,
                                                                          double duration,
                                                                          std::optional<double> requested);
void audio_renderer_seek(AudioRenderer& renderer, double seconds);

// A factory for RendererOptions::audio that makes this audio half from the renderer's options
// (with `build_graph` in place of the real chains when given).
AudioRendererFactory audio_renderer_factory(ClipGraphBuilder build_graph = {});

}  // namespace ostrel::render::audio
