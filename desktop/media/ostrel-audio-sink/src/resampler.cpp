#include "ostrel/audio_sink/resampler.hpp"

extern "C" {
#include <libswresample/swresample.h>
}

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "ostrel/log/log.hpp"

namespace ostrel::audio_sink {

namespace {
constexpr std::string_view kResamplerTarget = "ostrel_audio_sink::resampler";
}

using sample::MediaResult;
using sample_ffmpeg::ffmpeg_error;

struct Resampler::Pipeline {
  SwrContext* swr = nullptr;
  std::vector<double> matrix;
  uint32_t in_rate = 0, in_channels = 0;
  AudioFilterGraph graph;
  int64_t next_pts = 0;
  ~Pipeline() { swr_free(&swr); }
};

std::vector<double> resampler_matrix(uint32_t in_channels, uint32_t out_channels) {
  if (out_channels < 3) return {};
  std::vector<double> m(size_t(2) * out_channels, 0.0);
  m[0] = 1.0;
  if (in_channels == 1)
    m[2] = 1.0;
  else
    m[3] = 1.0;
  return m;
}

Resampler::Resampler(uint32_t out_rate, uint16_t out_channels, AudioSampleSourcePtr source)
    : out_rate_(out_rate), out_channels_(out_channels), source_(std::move(source)),
      epoch_(source_ ? source_->reset_epoch() : 0) {}
Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

bool Resampler::built() const { return pipeline_ != nullptr; }

int Resampler::output_capacity(int in_frames) const {
  if (!pipeline_) return in_frames;
  const double ratio = double(out_rate_) / double(pipeline_->in_rate);
  return ratio < 1 ? in_frames : int(ratio * in_frames + 10);
}

void Resampler::reset() {
  pipeline_.reset();
  pending_.reset();
}

MediaResult<void> Resampler::build(const sample::AudioSample& first) {
  auto p = std::make_unique<Pipeline>();
  p->in_rate = first.sample_rate();
  p->in_channels = first.channels().count();
  AVChannelLayout in_layout = sample_ffmpeg::ffmpeg_default_channel_layout(int(p->in_channels));
  AVChannelLayout out_layout = sample_ffmpeg::ffmpeg_default_channel_layout(out_channels_);
  p->matrix = resampler_matrix(p->in_channels, out_channels_);
  // The matrix holds two coefficients per output channel: only for inputs of one or two channels.
  if (!p->matrix.empty() && p->in_channels > 2) p->matrix.clear();
  if (!p->matrix.empty())
    log::info(kResamplerTarget,
              "Large channel layout detected ({} channels), using custom resampler matrix: [{}] (stride: {})",
              out_channels_, fmt::join(p->matrix, ", "), 2);
  int rc = swr_alloc_set_opts2(&p->swr, &out_layout, AV_SAMPLE_FMT_FLT, int(out_rate_), &in_layout, AV_SAMPLE_FMT_FLT,
                               int(p->in_rate), 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  if (!p->matrix.empty()) {
    rc = swr_set_matrix(p->swr, p->matrix.data(), 2);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  }
  rc = swr_init(p->swr);
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  auto graph = AudioFilterGraph::build(out_rate_, out_channels_, "anull", kBlockFrames);
  if (!graph) return std::unexpected(graph.error());
  p->graph = std::move(*graph);
  pipeline_ = std::move(p);
  return {};
}

MediaResult<void> Resampler::push(const sample::AudioSample& s) {
  auto in = sample_ffmpeg::audio_sample_to_av_frame(s);
  if (!in) return std::unexpected(in.error());
  sample_ffmpeg::FramePtr out(av_frame_alloc());
  out->format = AV_SAMPLE_FMT_FLT;
  out->ch_layout = sample_ffmpeg::ffmpeg_default_channel_layout(out_channels_);
  out->sample_rate = int(out_rate_);
  // A sample of another rate than the first is refused below by swresample: size for the first.
  out->nb_samples = std::max(1, output_capacity((*in)->nb_samples));
  int rc = av_frame_get_buffer(out.get(), 0);
  if (rc < 0) return std::unexpected(ffmpeg_error(rc));
  rc = swr_convert_frame(pipeline_->swr, out.get(), in->get());
  if (rc < 0) return std::unexpected(ffmpeg_error("unable to resample audio", rc));
  if (out->nb_samples == 0) return {};
  out->pts = pipeline_->next_pts;
  pipeline_->next_pts += out->nb_samples;
  return pipeline_->graph.push(out.get());
}

MediaResult<size_t> Resampler::read(std::span<float> out) {
  if (source_) {
    const uint64_t epoch = source_->reset_epoch();
    if (epoch != epoch_) {
      epoch_ = epoch;
      reset();
    }
  }
  size_t written = 0;
  while (written < out.size()) {
    if (pipeline_) {
      for (;;) {
        if (!pending_) {
          auto frame = pipeline_->graph.pull();
          if (!frame) return std::unexpected(frame.error());
          if (!*frame) break;
          auto owned = owned_sample_from_frame(**frame, time::Time{1, 1});
          if (!owned) return std::unexpected(owned.error());
          pending_.emplace(std::move(*owned), 0);
        }
        auto values = pending_->first->data();
        const size_t n = std::min(values.size() - pending_->second, out.size() - written);
        std::copy_n(values.begin() + long(pending_->second), n, out.begin() + long(written));
        written += n;
        pending_->second += n;
        if (pending_->second == values.size()) pending_.reset();
        if (written == out.size()) return written;
      }
    }
    if (!source_) return written;
    auto next = source_->next_sample();
    if (!next) return std::unexpected(next.error());
    if (!*next) return written;
    const sample::AudioSamplePtr s = **next;
    // A seek between the check above and this sample: what is held belongs before it.
    if (const uint64_t epoch = source_->reset_epoch(); epoch != epoch_) {
      epoch_ = epoch;
      reset();
    }
    if (!pipeline_) {
      auto built = build(*s);
      if (!built) return std::unexpected(built.error());
    }
    auto pushed = push(*s);
    if (!pushed) return std::unexpected(pushed.error());
  }
  return written;
}

}  // namespace ostrel::audio_sink
