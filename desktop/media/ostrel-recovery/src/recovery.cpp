/*
 * Copies the single stream of an MP4, MOV or WAV into a fresh container without decoding it. The
 * work runs in one pass: checks on the paths and the input, opening the output and writing its
 * header, the packet loop, then the trailer. The Output object owns the new file throughout, so an
 * early return after it is opened closes and deletes the file, and only keep() after a written
 * trailer makes it stay. Times are tracked in the input's time base for progress, error texts and
 * the returned duration.
 */
#include "ostrel/recovery/recovery.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel::recovery {

namespace {

constexpr std::string_view kRecoveryTarget = "ostrel_recovery";

std::unexpected<RecoveryError> fail(std::string message) { return std::unexpected(RecoveryError{std::move(message)}); }

// The buffer has the size libavutil defines for its messages and starts zeroed, so it is a valid
// string whatever av_strerror writes.
std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unexpected<RecoveryError> fail_av(std::string_view what, int code) {
  return fail(std::string(what) + ": " + av_error_text(code));
}

enum class Branch { Video, Audio };

// The extension alone decides, not the content: "take.MP4" gives ".MP4", loses its dot, is lowered
// to "mp4" and selects Video. A name without an extension leaves an empty string and matches
// nothing.
std::optional<Branch> branch_of(const std::filesystem::path& input) {
  std::string ext = input.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "mp4" || ext == "mov") return Branch::Video;
  if (ext == "wav") return Branch::Audio;
  return std::nullopt;
}

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The output container; closes its file and, unless kept, removes it.
class Output {
 public:
  explicit Output(std::filesystem::path path) : path_(std::move(path)) {}
  // The destructor closes, frees and deletes, so a second copy would do all of that twice.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // The file is closed before the context that holds its handle is freed, and removed last.
  // Failure to remove it is only logged, since a destructor has no result to return.
  ~Output() {
    if (ctx_) {
      if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
      avformat_free_context(ctx_);
    }
    if (created_ && !keep_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      if (ec) log::warn(kRecoveryTarget, "Failed to remove the incomplete output {}: {}", path_.string(), ec.message());
    }
  }

  std::expected<void, RecoveryError> open() {
    int ret = avformat_alloc_output_context2(&ctx_, nullptr, nullptr, path_.c_str());
    // A missing context without an error code still needs a code for the message, hence
    // AVERROR_UNKNOWN.
    if (ret < 0 || !ctx_) return fail_av("Failed to create the output context", ret < 0 ? ret : AVERROR_UNKNOWN);
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) {
      ret = avio_open(&ctx_->pb, path_.c_str(), AVIO_FLAG_WRITE);
      if (ret < 0) return fail_av("Failed to open the output file", ret);
      // Set only once avio_open has succeeded, so a path that could not be opened is never deleted
      // by the destructor.
      created_ = true;
    }
    return {};
  }

  AVFormatContext* get() const { return ctx_; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  AVFormatContext* ctx_ = nullptr;
  bool created_ = false;
  bool keep_ = false;
};

}  // namespace

std::expected<double, RecoveryError> recover_recording(RecoverRecordingArgs args) {
  return detail::recover_recording(std::move(args), nullptr);
}

std::expected<double, RecoveryError> detail::recover_recording(RecoverRecordingArgs args, const PacketHook& hook,
                                                               const ProgressClock& clock) {
  // An empty clock falls back to the steady clock; the public overload relies on this, as it
  // passes neither hook nor clock.
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  std::error_code ec;
  const auto status = std::filesystem::status(args.input_path, ec);
  if (ec || !std::filesystem::exists(status)) return fail("Input file does not exist");
  // Nothing is created before every check that does not need the output has passed.
  const auto branch = branch_of(args.input_path);
  if (!branch) return fail("Unsupported file type");
  // Opening the output for writing would truncate the recording if both paths led to one file,
  // links included. An error from the comparison, as when the output does not exist yet, does not
  // count as a match.
  if (std::filesystem::equivalent(args.input_path, args.output_path, ec) && !ec)
    return fail("The output path is the input file");

  AVFormatContext* raw_input = nullptr;
  int ret = avformat_open_input(&raw_input, args.input_path.c_str(), nullptr, nullptr);
  if (ret < 0) return fail_av("Failed to open the input", ret);
  // Ownership starts only after a successful open, because avformat_open_input frees the context
  // itself when it fails.
  std::unique_ptr<AVFormatContext, InputCloser> input(raw_input);
  ret = avformat_find_stream_info(input.get(), nullptr);
  if (ret < 0) return fail_av("Failed to read the input's stream information", ret);

  if (input->nb_streams != 1) return fail("Expected a single stream, found " + std::to_string(input->nb_streams));
  const AVMediaType type = *branch == Branch::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  // With one stream present this mainly checks its type: an MP4 holding only audio stops here.
  const int index = av_find_best_stream(input.get(), type, -1, -1, nullptr, 0);
  if (index < 0) return fail(*branch == Branch::Video ? "No video stream found" : "No audio stream found");
  const AVStream* in_stream = input->streams[index];
  const AVRational in_tb = in_stream->time_base;
  if (in_tb.num == 0 || in_tb.den == 0) return fail("No timebase found for input stream");
  // The progress is the share of this duration copied; without it there is nothing to divide by.
  if (in_stream->duration == AV_NOPTS_VALUE || in_stream->duration <= 0) return fail("No duration found for input stream");
  // Ticks times the time base give seconds: 540000 ticks at 1/90000 are 6 s.
  const double input_duration = double(in_stream->duration) * in_tb.num / in_tb.den;

  Output output(args.output_path);
  if (auto opened = output.open(); !opened) return std::unexpected(opened.error());
  AVStream* out_stream = avformat_new_stream(output.get(), nullptr);
  if (!out_stream) return fail_av("Failed to create the output stream", AVERROR(ENOMEM));
  ret = avcodec_parameters_copy(out_stream->codecpar, in_stream->codecpar);
  if (ret < 0) return fail_av("Failed to copy the codec parameters", ret);
  out_stream->time_base = in_tb;
  ret = avformat_write_header(output.get(), nullptr);
  if (ret < 0) return fail_av("Failed to write the output header", ret);
  // The muxer may have chosen another time base while writing the header.
  const AVRational out_tb = out_stream->time_base;
  if (*branch == Branch::Video && (out_tb.num == 0 || out_tb.den == 0)) return fail("No timebase found for output stream");

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return fail_av("Failed to allocate a packet", AVERROR(ENOMEM));
  // Taken before the first read, so the first update comes more than half a second into the copy.
  auto progress_clock = now();
  int64_t last_pts = 0;
  int32_t count = 0;
  std::optional<int64_t> corrupt_pts;  // the first damaged packet, once met
  int32_t after_corrupt = 0;           // good packets of the stream read after it
  for (;;) {
    ret = av_read_frame(input.get(), packet.get());
    if (ret == AVERROR_EOF) break;
    // A read error is not treated like a damaged packet: it fails the recovery even at the tail.
    if (ret < 0) return fail("Error reading packet: " + av_error_text(ret));
    if (hook) hook(*packet);
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (corrupt_pts) {
      // Reading on only to learn whether the damage was the interrupted last write: damaged
      // packets after it are part of that tail, good ones would be lost.
      if (!(packet->flags & AV_PKT_FLAG_CORRUPT)) ++after_corrupt;
      av_packet_unref(packet.get());
      continue;
    }
    if (packet->flags & AV_PKT_FLAG_CORRUPT) {
      corrupt_pts = packet->pts;
      av_packet_unref(packet.get());
      continue;
    }
    if (packet->pts == AV_NOPTS_VALUE) return fail("No pts found");
    // Packets come in decoding order: with reordered frames the latest presentation time is the
    // greatest one seen, not the last one read.
    last_pts = std::max(last_pts, packet->pts);

    const auto at = now();
    if (std::chrono::duration<float>(at - progress_clock).count() > 0.5f) {
      if (args.progress) {
        // Computed before the packet is rescaled, with last_pts still in input ticks: 3 s copied
        // of 6 s sends 0.5.
        const double copied = double(last_pts) * in_tb.num / in_tb.den;
        (void)args.progress->send(float(copied / input_duration));
      }
      progress_clock = at;
    }
    // Every time of the packet moves to the output's time base, so that pts and dts agree.
    if (*branch == Branch::Video) av_packet_rescale_ts(packet.get(), in_tb, out_tb);
    packet->stream_index = out_stream->index;
    // The byte position refers to the input file and means nothing in the output; -1 marks it
    // unknown.
    packet->pos = -1;
    // Has to be tested before the write, which takes over the packet's reference and leaves it
    // blank.
    if (packet->size == 0) return fail_av("Failed to write packet", AVERROR_INVALIDDATA);
    ret = av_interleaved_write_frame(output.get(), packet.get());
    if (ret != 0 && ret != 1) return fail_av("Failed to write packet", ret);
    av_packet_unref(packet.get());
    ++count;
  }

  // Good, damaged, damaged, end leaves after_corrupt at 0 and succeeds; good, damaged, good makes
  // it 1 and fails. A damaged packet without a pts is placed at the latest good time instead.
  if (corrupt_pts && after_corrupt > 0) {
    const double at = *corrupt_pts == AV_NOPTS_VALUE ? double(last_pts) * in_tb.num / in_tb.den
                                                     : double(*corrupt_pts) * in_tb.num / in_tb.den;
    return fail("Corrupt packet at " + std::to_string(at) + " s with " + std::to_string(after_corrupt) +
                " more packets after it; the recording cannot be recovered without losing them");
  }
  // Also guards the division by count in the result.
  if (count == 0) return fail("No packets found");
  ret = av_write_trailer(output.get());
  if (ret < 0) return fail_av("Failed to write the output trailer", ret);
  // Must follow the trailer: if that write fails, the destructor still removes the file.
  output.keep();
  if (corrupt_pts) log::warn(kRecoveryTarget, "Recovery stopped at the damaged last packet after {} packets", count);

  const double last = double(last_pts) * in_tb.num / in_tb.den;
  // For 300 packets at 30 per second, the last at 299/30 = 9.967 s, this adds 9.967/300 = 0.033 s
  // and gives about 10 s.
  return last + last / double(count);
}

}  // namespace ostrel::recovery
