/*
 * Opens media from a path or from memory, chooses a stream, opens its decoder and takes frames out
 * of it. Both ways of opening end in find_stream_info, so callers receive an input whose streams
 * have already been examined; the index from choose_stream then goes to open_codec. For memory
 * input, a MemoryReader hangs off the AVIOContext and lives until InputClose or a failed open
 * frees it. receive_decoded turns the codec's return codes and the frame's time into one outcome
 * for the caller to act on.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg_common.hpp"

namespace ostrel::decode::detail {

namespace {

constexpr int kMemoryInputBufferSize = 4096;

// The read position over the bytes of a memory input.
struct MemoryReader {
  std::span<const uint8_t> bytes;
  // Never greater than bytes.size(): reads are clamped and seeks outside the bytes are refused, so
  // the subtraction in memory_read cannot wrap.
  size_t position = 0;
};

// FFmpeg's read callback. The end is reported as AVERROR_EOF, since a return of 0 does not mean
// end of file to FFmpeg. With 10000 bytes and requests of 4096, the calls return 4096, 4096, 1808
// and then the end.
int memory_read(void* opaque, uint8_t* buffer, int size) {
  auto* r = static_cast<MemoryReader*>(opaque);
  const size_t left = r->bytes.size() - r->position;
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(left, size_t(std::max(size, 0)));
  std::memcpy(buffer, r->bytes.data() + r->position, n);
  r->position += n;
  return int(n);
}

int64_t memory_seek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<MemoryReader*>(opaque);
  const auto size = int64_t(r->bytes.size());
  int64_t target = 0;
  // AVSEEK_FORCE is only a hint that may be combined with the mode, so it is masked off before the
  // comparison. AVSEEK_SIZE asks for the total length and leaves the position alone.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = int64_t(r->position) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  // A target equal to the size is allowed, and the next read then reports the end. A refused seek
  // leaves the position unchanged.
  if (target < 0 || target > size) return AVERROR(EINVAL);
  r->position = size_t(target);
  return target;
}

// The buffer is freed through io->buffer, because FFmpeg may have replaced the one first
// allocated, and avio_context_free does not free it. The caller's own pointer dangles afterwards.
void free_memory_io(AVIOContext* io) {
  if (!io) return;
  delete static_cast<MemoryReader*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// Takes ownership, so a failure here closes the input on return.
MediaResult<InputPtr> find_stream_info(InputPtr input) {
  if (int r = avformat_find_stream_info(input.get(), nullptr); r < 0) return std::unexpected(ffmpeg_error(r));
  return input;
}

}  // namespace

void InputClose::operator()(AVFormatContext* c) const {
  // Read before the close, which frees the context but leaves custom I/O to its owner.
  AVIOContext* own_io = (c && (c->flags & AVFMT_FLAG_CUSTOM_IO)) ? c->pb : nullptr;
  avformat_close_input(&c);
  free_memory_io(own_io);
}

MediaResult<InputPtr> open_memory_input(std::span<const uint8_t> bytes) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kMemoryInputBufferSize));
  if (!buffer) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  AVIOContext* io = avio_alloc_context(buffer, kMemoryInputBufferSize, 0, new MemoryReader{bytes, 0}, memory_read,
                                       nullptr, memory_seek);
  if (!io) {
    av_free(buffer);
    return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    free_memory_io(io);
    return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  }
  raw->pb = io;
  // InputClose relies on this flag to know that pb must be freed along with the input.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context but leaves our I/O.
  if (int r = avformat_open_input(&raw, nullptr, nullptr, nullptr); r != 0) {
    free_memory_io(io);
    return std::unexpected(ffmpeg_error(r));
  }
  return find_stream_info(InputPtr(raw));
}

MediaResult<InputPtr> open_input(const std::filesystem::path& path) {
  const std::string text = path.string();
  // c_str() would end at the first NUL, and a different file could be opened.
  if (text.find('\0') != std::string::npos) return sample::media_fail("Path contains a NUL character");
  AVFormatContext* raw = nullptr;
  if (int r = avformat_open_input(&raw, text.c_str(), nullptr, nullptr); r != 0) {
    return std::unexpected(ffmpeg_error(r));
  }
  return find_stream_info(InputPtr(raw));
}

std::optional<int> choose_stream(AVFormatContext* input, AVMediaType type) {
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(input, type, -1, -1, &decoder, 0);
  // A missing stream and a stream without a decoder look the same to the caller.
  if (index < 0 || !decoder) return std::nullopt;
  return index;
}

MediaResult<CodecPtr> open_codec(AVFormatContext* input, int stream_index, AVMediaType type, int thread_type, int threads) {
  AVStream* stream = input->streams[stream_index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec || !av_codec_is_decoder(codec)) return std::unexpected(ffmpeg_error(AVERROR_DECODER_NOT_FOUND));
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(context.get(), stream->codecpar); r < 0) {
    return std::unexpected(ffmpeg_error(r));
  }
  context->time_base = stream->time_base.num == 0 ? AVRational{0, 1} : stream->time_base;
  // The packets' time base: with it the codec moves a frame's time past the samples it skips
  // (an Opus stream's pre-skip), so that frame is not taken for one before the start.
  context->pkt_timebase = stream->time_base;
  const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
  context->framerate = rate.num == 0 ? AVRational{0, 1} : rate;
  // The thread settings must be in place before avcodec_open2, which sets up the threads.
  if (thread_type != 0) {
    context->thread_count = threads;  // 0: one per core
    context->thread_type = thread_type;
  } else {
    context->thread_count = 1;
  }
  if (int r = avcodec_open2(context.get(), codec, nullptr); r < 0) return std::unexpected(ffmpeg_error(r));
  if (context->codec_type != type) return sample::media_fail("Opened codec is not of the stream's media type");
  return context;
}

MediaResult<void> check_video_codec(const AVCodecContext* codec) {
  if (codec->pix_fmt == AV_PIX_FMT_NONE || !av_pix_fmt_desc_get(codec->pix_fmt)) {
    return sample::media_fail("Video stream has an unknown pixel format");
  }
  // The descriptor check above also guarantees that the format has a name to put in this message.
  if (!sws_isSupportedInput(codec->pix_fmt)) {
    return sample::media_fail(std::string("Video stream pixel format ") + av_get_pix_fmt_name(codec->pix_fmt) +
                              " cannot be converted");
  }
  if (codec->width <= 0 || codec->height <= 0) {
    return sample::media_fail("Video stream has no frame size (" + std::to_string(codec->width) + "x" +
                              std::to_string(codec->height) + ")");
  }
  return {};
}

// Converting an out-of-range double to an integer is undefined, so the limits are applied first:
// 3e9 gives 2147483647. NaN fails every comparison and needs its own test. Values in range are
// truncated toward zero, so stream_rotation rounds beforehand.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

std::optional<int32_t> stream_rotation(const AVStream* stream) {
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  // No matrix gives nothing, which differs from a matrix with a rotation of 0.
  if (!matrix) return std::nullopt;
  return saturate_i32(std::round(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix))));
}

MediaResult<std::optional<Receive<std::monostate>>> receive_decoded(AVCodecContext* codec, AVFrame* frame,
                                                                    AVRational tb, double target,
                                                                    std::string_view kind) {
  using Out = std::optional<Receive<std::monostate>>;
  const int r = avcodec_receive_frame(codec, frame);
  if (r == AVERROR_EOF) return Out(Drained{});
  // The codec needs another packet before it can give a frame; this is not a failure.
  if (r == AVERROR(EAGAIN)) return Out(NeedsInput{});
  if (r < 0) return std::unexpected(ffmpeg_error(r));
  if (frame->pts == AV_NOPTS_VALUE) return sample::media_fail("No PTS for " + std::string(kind) + " frame");
  // frame_time_base gives 0/1 for an unknown time base, and with it every frame would land at time
  // 0.
  if (tb.num == 0) return sample::media_fail("No time base for " + std::string(kind) + " frame");
  // The target is in seconds and is compared with the frame's start. A PTS of 1500 in a 1/1000
  // time base is 1.5 s: a target of 2.0 skips the frame, a target of 1.5 keeps it.
  if (target > double(frame->pts) * tb.num / tb.den) return Out(Skipped{});
  return Out();
}

double container_duration(const AVFormatContext* input) {
  // The container's duration is in microseconds; an unknown one becomes 0.
  return input->duration == AV_NOPTS_VALUE ? 0.0 : double(input->duration) / 1000000.0;
}

}  // namespace ostrel::decode::detail
