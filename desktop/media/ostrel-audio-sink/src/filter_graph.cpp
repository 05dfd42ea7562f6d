#include "ostrel/audio_sink/filter_graph.hpp"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

namespace ostrel::audio_sink {

using sample::MediaResult;
using sample_ffmpeg::ffmpeg_error;

MediaResult<std::string> AudioFilterGraph::source_args(uint32_t rate, uint32_t channels) {
  AVChannelLayout layout = sample_ffmpeg::ffmpeg_default_channel_layout(int(channels));
  char desc[128] = {};
  const int rc = av_channel_layout_describe(&layout, desc, sizeof desc);
  av_channel_layout_uninit(&layout);
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  return fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}:channel_layout={}", rate, rate,
                     av_get_sample_fmt_name(AV_SAMPLE_FMT_FLT), desc);
}

MediaResult<AudioFilterGraph> AudioFilterGraph::build(uint32_t rate, uint32_t channels, const std::string& filters,
                                                      std::optional<int> frame_size) {
  auto args = source_args(rate, channels);
  if (!args) return std::unexpected(args.error());
  AudioFilterGraph g;
  g.rate_ = rate;
  g.channels_ = channels;
  g.graph_.reset(avfilter_graph_alloc());
  if (!g.graph_) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  const AVFilter* abuffer = avfilter_get_by_name("abuffer");
  if (!abuffer) return sample::media_fail("Failed to find filter 'abuffer'");
  AVFilterContext* in = nullptr;
  int rc = avfilter_graph_create_filter(&in, abuffer, "in", args->c_str(), nullptr, g.graph_.get());
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
  if (!abuffersink) return sample::media_fail("Failed to find filter 'abuffersink'");
  AVFilterContext* out = nullptr;
  rc = avfilter_graph_create_filter(&out, abuffersink, "out", nullptr, nullptr, g.graph_.get());
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  // Restrictions of the output; a failure leaves the graph free to negotiate.
  const AVSampleFormat fmts[] = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
  (void)av_opt_set_int_list(out, "sample_fmts", fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  const int rates[] = {int(rate), -1};
  (void)av_opt_set_int_list(out, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN);
  AVChannelLayout layout = sample_ffmpeg::ffmpeg_default_channel_layout(int(channels));
  char desc[128] = {};
  if (av_channel_layout_describe(&layout, desc, sizeof desc) >= 0)
    (void)av_opt_set(out, "ch_layouts", desc, AV_OPT_SEARCH_CHILDREN);
  av_channel_layout_uninit(&layout);

  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = in;
  outputs->pad_idx = 0;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = out;
  inputs->pad_idx = 0;
  rc = avfilter_graph_parse_ptr(g.graph_.get(), filters.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  rc = avfilter_graph_config(g.graph_.get(), nullptr);
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  if (frame_size) av_buffersink_set_frame_size(out, unsigned(*frame_size));
  return g;
}

MediaResult<void> AudioFilterGraph::push(AVFrame* frame) {
  AVFilterContext* in = avfilter_graph_get_filter(graph_.get(), "in");
  if (!in) return sample::media_fail("Failed to get input filter 'abuffer'");
  const int rc = av_buffersrc_add_frame(in, frame);
  if (rc < 0) return std::unexpected(ffmpeg_error("unable to send audio frame to filter", rc));
  return {};
}

MediaResult<sample_ffmpeg::FramePtr> AudioFilterGraph::pull() {
  AVFilterContext* out = avfilter_graph_get_filter(graph_.get(), "out");
  if (!out) return sample::media_fail("Failed to get output filter 'abuffersink'");
  sample_ffmpeg::FramePtr frame(av_frame_alloc());
  const int rc = av_buffersink_get_frame(out, frame.get());
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return sample_ffmpeg::FramePtr{};
  if (rc < 0) return std::unexpected(ffmpeg_error("unable to read audio frame from filter", rc));
  return frame;
}

MediaResult<sample::AudioSamplePtr> owned_sample_from_frame(const AVFrame& frame, time::Time t) {
  auto format = sample_ffmpeg::audio_sample_format_from_ffmpeg(AVSampleFormat(frame.format));
  if (!format) return std::unexpected(format.error());
  auto layout = sample_ffmpeg::audio_channel_layout_from_ffmpeg(frame.ch_layout);
  if (!layout) return std::unexpected(layout.error());
  const size_t n = size_t(frame.nb_samples) * layout->count();
  const auto* p = reinterpret_cast<const float*>(frame.data[0]);
  std::vector<float> values(p, p + n);
  return std::make_shared<sample::OwnedAudioSample>(std::move(values), t, layout->count(), uint32_t(frame.sample_rate));
}

}  // namespace ostrel::audio_sink
