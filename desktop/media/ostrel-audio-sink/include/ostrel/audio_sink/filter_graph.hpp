#pragma once
// An FFmpeg audio filter graph "abuffer" (named "in") → filters → "abuffersink" (named "out") over
// packed 32-bit float audio of one rate and channel count, used by the playback tempo stage and
// the sink's re-chunking.
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "ostrel/sample/error.hpp"
#include "ostrel/sample_ffmpeg/frames.hpp"

namespace ostrel::audio_sink {

class AudioFilterGraph {
 public:
  // `filters` between the two ends; `frame_size` makes every frame out that many sample frames.
  static sample::MediaResult<AudioFilterGraph> build(uint32_t rate, uint32_t channels, const std::string& filters,
                                                     std::optional<int> frame_size = std::nullopt);
  // "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=mono".
  static sample::MediaResult<std::string> source_args(uint32_t rate, uint32_t channels);

  // Adds a frame (null: end of input); "unable to send audio frame to filter".
  sample::MediaResult<void> push(AVFrame* frame);
  // The next frame, nothing on EAGAIN or end of stream; "unable to read audio frame from filter".
  sample::MediaResult<sample_ffmpeg::FramePtr> pull();

  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }

 private:
  struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
  };
  std::unique_ptr<AVFilterGraph, GraphFree> graph_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
};

// The frame's packed float values as an owned sample.
sample::MediaResult<sample::AudioSamplePtr> owned_sample_from_frame(const AVFrame& frame, time::Time t);

}  // namespace ostrel::audio_sink
