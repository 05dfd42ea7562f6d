extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include "ffmpeg_internal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::encode {

// Bits per second. Levels above 2 are not refused: they get the same 180000 as level 2.
int64_t audio_bit_rate(uint8_t quality) {
  switch (quality) {
    case 0: return 50000;
    case 1: return 100000;
    default: return 180000;
  }
}

namespace detail {

namespace {

constexpr std::string_view kAudioTarget = "ostrel_encode::ffmpeg::audio";

MediaError graph_error(int code) { return ffmpeg_error("Failed to build the audio filter graph", code); }

}  // namespace

// Builds the chain that write_one() and drain_filter() run. The codec is opened before the graph
// is finished because the sink needs its frame size. `enc` owns each part as soon as it is made,
// so an early return frees them, and the stream is added near the end, so a failure before that
// leaves the output without one.
MediaResult<std::unique_ptr<AudioEncoder>> AudioEncoder::open(AVFormatContext* output,
                                                              const AudioEncoderConfig& config) {
  AVCodecID id = config.codec == AudioCodec::Aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_F32LE;
  // FFmpeg's AAC encoder takes one float plane per channel, the PCM one interleaved floats. The
  // resampler and the graph source are set to this same format.
  AVSampleFormat format = config.codec == AudioCodec::Aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
  // The MP4 muxer of this FFmpeg refuses float PCM; such a track is written losslessly as ALAC.
  if (config.codec == AudioCodec::Wav && avformat_query_codec(output->oformat, AV_CODEC_ID_PCM_F32LE,
                                                              FF_COMPLIANCE_NORMAL) != 1) {
    log::info(kAudioTarget, "Container {} cannot hold 32-bit float PCM, writing ALAC instead", output->oformat->name);
    id = AV_CODEC_ID_ALAC;
    format = AV_SAMPLE_FMT_S32P;
  }
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) {
    return sample::media_fail(std::string("Could not find codec for format ") +
                              (config.codec == AudioCodec::Aac ? "Aac" : "Wav"));
  }
  if (!av_codec_is_encoder(codec)) return std::unexpected(ffmpeg_error(AVERROR_ENCODER_NOT_FOUND));
  auto enc = std::unique_ptr<AudioEncoder>(new AudioEncoder());
  enc->config_ = config;
  enc->codec_format_ = format;
  enc->codec_.reset(avcodec_alloc_context3(codec));
  if (!enc->codec_) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  AVCodecContext* c = enc->codec_.get();
  c->sample_rate = int(config.input_rate);
  c->sample_fmt = format;
  c->ch_layout = sample_ffmpeg::ffmpeg_default_channel_layout(config.input_channels);
  // Frames reach the codec with their PTS in the input's ticks, so packets come out in them too
  // and write_packets() rescales.
  c->time_base = config.input_time_base;
  c->bit_rate = audio_bit_rate(config.quality);
  if (config.global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = avcodec_open2(c, codec, nullptr); r < 0) return std::unexpected(ffmpeg_error(r));

  AVChannelLayout in_layout = sample_ffmpeg::ffmpeg_default_channel_layout(config.input_channels);
  AVChannelLayout out_layout = sample_ffmpeg::ffmpeg_default_channel_layout(config.output_channels);
  SwrContext* swr = nullptr;
  // Samples arrive as interleaved float. With equal rates and channel counts, as start_output()
  // sets them, just the sample format changes here.
  if (swr_alloc_set_opts2(&swr, &out_layout, format, int(config.output_rate), &in_layout, AV_SAMPLE_FMT_FLT,
                          int(config.input_rate), 0, nullptr) < 0 ||
      !swr) {
    return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
  }
  enc->resampler_.reset(swr);
  if (int r = swr_init(swr); r < 0) return std::unexpected(ffmpeg_error(r));

  // abuffer "in" → anull → abuffersink "out", the sink cutting frames of the codec's size.
  enc->graph_.reset(avfilter_graph_alloc());
  if (!enc->graph_) return std::unexpected(graph_error(AVERROR(ENOMEM)));
  char layout_text[128] = {};
  av_channel_layout_describe(&out_layout, layout_text, sizeof layout_text);
  // Describes frames as they leave the resampler, hence the output rate, but timed in the input's
  // ticks. Stereo AAC at 48 kHz with a 1/48000 time base gives
  // "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo".
  enc->source_args_ = "time_base=" + std::to_string(config.input_time_base.num) + "/" +
                      std::to_string(config.input_time_base.den) + ":sample_rate=" +
                      std::to_string(config.output_rate) + ":sample_fmt=" + av_get_sample_fmt_name(format) +
                      ":channel_layout=" + layout_text;
  const AVFilter* abuffer = avfilter_get_by_name("abuffer");
  const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
  if (!abuffer || !abuffersink || !avfilter_get_by_name("anull")) {
    return std::unexpected(graph_error(AVERROR_FILTER_NOT_FOUND));
  }
  if (int r = avfilter_graph_create_filter(&enc->source_, abuffer, "in", enc->source_args_.c_str(), nullptr,
                                           enc->graph_.get());
      r < 0) {
    return std::unexpected(graph_error(r));
  }
  if (int r = avfilter_graph_create_filter(&enc->sink_, abuffersink, "out", nullptr, nullptr, enc->graph_.get());
      r < 0) {
    return std::unexpected(graph_error(r));
  }
  // The sink's channel layouts are a text option in this FFmpeg; failures here only loosen the
  // negotiation, which the fixed source already decides.
  const int fmts[] = {c->sample_fmt, -1};
  // The calls below pass sizeof(int) bytes, so the sink is given the first value and not the -1
  // after it.
  const int rates[] = {c->sample_rate, -1};
  (void)av_opt_set_bin(enc->sink_, "sample_fmts", reinterpret_cast<const uint8_t*>(fmts), sizeof(int),
                       AV_OPT_SEARCH_CHILDREN);
  (void)av_opt_set(enc->sink_, "ch_layouts", layout_text, AV_OPT_SEARCH_CHILDREN);
  (void)av_opt_set_bin(enc->sink_, "sample_rates", reinterpret_cast<const uint8_t*>(rates), sizeof(int),
                       AV_OPT_SEARCH_CHILDREN);
  // The names are seen from the parsed chain's outside: `outputs` is the source's open end that
  // feeds "anull", `inputs` is the sink's open end that "anull" feeds.
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = enc->source_;
  outputs->pad_idx = 0;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = enc->sink_;
  inputs->pad_idx = 0;
  const int parsed = avfilter_graph_parse_ptr(enc->graph_.get(), "anull", &inputs, &outputs, nullptr);
  // Parsing can replace both lists with what it left unlinked, so they are freed on success and
  // failure alike, before the result is checked.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (parsed < 0) return std::unexpected(graph_error(parsed));
  if (int r = avfilter_graph_config(enc->graph_.get(), nullptr); r < 0) return std::unexpected(graph_error(r));
  // A codec with a fixed frame size (1024 samples per channel for AAC) refuses larger frames,
  // while samples come in any length. The sink regroups them; PCM takes any size and skips this.
  // avcodec_open2() has set frame_size by now.
  if (!(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
    av_buffersink_set_frame_size(enc->sink_, unsigned(c->frame_size));
  }

  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_from_context(stream->codecpar, c); r < 0) return std::unexpected(ffmpeg_error(r));
  // This is a wish: the muxer may choose another time base while writing the header, so
  // read_stream_time_base() asks for the final one.
  stream->time_base = AVRational{1, int(config.output_rate)};
  return enc;
}

// Must run after the header is written and before the first write(): until then stream_time_base_
// is 1/1, and packets would be rescaled to whole seconds.
MediaResult<void> AudioEncoder::read_stream_time_base(AVFormatContext* output) {
  const int index = config_.stream_index;
  if (index >= int(output->nb_streams)) return sample::media_fail("Could not get stream with index " + std::to_string(index));
  const AVRational tb = output->streams[index]->time_base;
  if (tb.num == 0) return sample::media_fail("Could not get time base from stream with index " + std::to_string(index));
  stream_time_base_ = tb;
  return {};
}

// The padder can answer with a ramp followed by the sample itself, so the parts are written in the
// order given. The first failure drops the rest.
MediaResult<void> AudioEncoder::write(AVFormatContext* output, sample::AudioSamplePtr s) {
  auto parts = padder_.process(std::move(s));
  if (!parts) return std::unexpected(parts.error());
  for (const auto& part : *parts) {
    if (auto r = write_one(output, *part); !r) return r;
  }
  return {};
}

MediaResult<void> AudioEncoder::write_one(AVFormatContext* output, const sample::AudioSample& s) {
  const auto t = s.time();
  // The PTS below is a plain subtraction of ticks, which has a meaning only if the sample counts
  // in the same unit as config_.start.
  if (t.timescale != config_.input_time_base.den) {
    return sample::media_fail("Audio sample timescale " + std::to_string(t.timescale) +
                              " differs from the output's " + std::to_string(config_.input_time_base.den));
  }
  const auto values = s.data();
  sample_ffmpeg::FramePtr in(av_frame_alloc());
  // The frame borrows the sample's floats and has no buffer reference, so freeing it leaves them
  // alone. `s` has to outlive the conversion below, which only reads them.
  in->data[0] = reinterpret_cast<uint8_t*>(const_cast<float*>(values.data()));
  in->linesize[0] = int(values.size() * sizeof(float));
  in->nb_samples = int(values.size() / config_.input_channels);
  in->format = AV_SAMPLE_FMT_FLT;
  in->sample_rate = int(config_.input_rate);
  in->ch_layout = sample_ffmpeg::ffmpeg_default_channel_layout(config_.input_channels);

  sample_ffmpeg::FramePtr out(av_frame_alloc());
  const double ratio = double(config_.output_rate) / double(config_.input_rate);
  // Room for the result, per channel: at equal rates 1024 samples give 1034, the 10 being slack.
  // The conversion then sets nb_samples to the count it really wrote.
  out->nb_samples = ratio < 1.0 ? in->nb_samples : int(std::min(ratio * in->nb_samples + 10, double(INT32_MAX)));
  out->format = codec_format_;
  out->ch_layout = sample_ffmpeg::ffmpeg_default_channel_layout(config_.output_channels);
  out->sample_rate = int(config_.output_rate);
  if (int r = av_frame_get_buffer(out.get(), 0); r < 0) return std::unexpected(ffmpeg_error("unable to resample audio", r));
  if (int r = swr_convert_frame(resampler_.get(), out.get(), in.get()); r != 0) {
    return std::unexpected(ffmpeg_error("unable to resample audio", r));
  }
  // Time counts from the output's start. As last_pts_ begins at -1, a first sample 480 ticks
  // before the start gets 0 instead of -480, and a next one at 0 gets 1. Only the stamp moves; no
  // audio is cut.
  int64_t pts = t.value - config_.start.value;
  if (pts <= last_pts_) {
    log::warn(kAudioTarget, "PTS is not monotonic, fixing it {} -> {}", pts, last_pts_ + 1);
    pts = last_pts_ + 1;
  }
  last_pts_ = pts;
  out->pts = pts;
  out->time_base = config_.input_time_base;
  if (int r = av_buffersrc_add_frame(source_, out.get()); r < 0) {
    return std::unexpected(ffmpeg_error("unable to send audio frame to filter", r));
  }
  if (auto r = drain_filter(output); !r) return std::unexpected(r.error().wrap("unable to process filter frames"));
  return {};
}

// Stops at any negative code from the sink, be it "needs more input" or the end of the stream, so
// samples short of a full frame wait there for the next write or for flush().
MediaResult<void> AudioEncoder::drain_filter(AVFormatContext* output) {
  sample_ffmpeg::FramePtr frame(av_frame_alloc());
  while (av_buffersink_get_frame(sink_, frame.get()) >= 0) {
    frame->time_base = config_.input_time_base;
    const int r = avcodec_send_frame(codec_.get(), frame.get());
    // The codec holds its own reference, so the frame is emptied at once, before the result is
    // checked, and can be filled again by the next round.
    av_frame_unref(frame.get());
    if (r < 0) return std::unexpected(ffmpeg_error(r));
    // Packets are fetched after each frame; a codec whose output is left waiting can refuse the
    // next one.
    if (auto w = write_packets(output); !w) return w;
  }
  return {};
}

MediaResult<void> AudioEncoder::write_packets(AVFormatContext* output) {
  PacketPtr packet(av_packet_alloc());
  while (avcodec_receive_packet(codec_.get(), packet.get()) >= 0) {
    packet->stream_index = config_.stream_index;
    // From the input's ticks to the muxer's: 90000 in 1/90000 s becomes 48000 in 1/48000 s.
    av_packet_rescale_ts(packet.get(), config_.input_time_base, stream_time_base_);
    auto written = write_packet(output, packet.get());
    av_packet_unref(packet.get());
    if (!written) return written;
  }
  return {};
}

// The order matters: the null frame makes the sink release its last, possibly short, frame, and
// only after that has been encoded may the codec be told to end and give up its delayed packets.
// Nothing can be written afterwards.
MediaResult<void> AudioEncoder::flush(AVFormatContext* output) {
  if (int r = av_buffersrc_add_frame(source_, nullptr); r < 0) return std::unexpected(ffmpeg_error(r));
  if (auto r = drain_filter(output); !r) return r;
  if (int r = avcodec_send_frame(codec_.get(), nullptr); r < 0) return std::unexpected(ffmpeg_error(r));
  return write_packets(output);
}

}  // namespace detail
}  // namespace ostrel::encode
