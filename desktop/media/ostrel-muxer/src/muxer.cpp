/*
 * Merges two decoded streams by pulling: each track holds at most one pending sample, and every
 * round refills the empty tracks and writes the earlier of the two. mux_recordings opens the
 * inputs, lets go of those with nothing left, works out the expected length and creates the
 * encoder before it pulls the first sample. next_of_kind does the trimming and shifting, so the
 * loop sees only times that already belong to the output. A decoder or encoder error ends the call
 * at once and is returned; a failed progress send is only logged.
 */
#include "ostrel/muxer/muxer.hpp"

#include <chrono>
#include <cmath>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/gpu/gpu.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::muxer {

namespace {

constexpr std::string_view kMuxerTarget = "ostrel_muxer";
using sample::MediaResult;

// Wraps the path in quotes for the log and puts a backslash before quotes and backslashes, so the
// end of the path stays clear.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `pending` is the sample fetched but not yet written; while it is empty, the loop asks the
// decoder for another.
struct Track {
  decode::DecoderPtr decoder;
  double start_offset = 0.0;
  std::optional<decode::DecodedSample> pending;
  bool ended = false;
};

// Works for either kind, since both alternatives point to something with a time(). A time of 0
// over a timescale of 0 gives NaN, which the loop in mux_recordings checks for.
double sample_seconds(const decode::DecodedSample& s) {
  const time::Time t = std::visit([](const auto& p) { return p->time(); }, s);
  return double(t.value) / double(t.timescale);
}

// The next sample of the kind `video` from the track, at or after its start offset, moved back
// by the offset.
MediaResult<std::optional<decode::DecodedSample>> next_of_kind(Track& track, bool video) {
  while (true) {
    auto next = track.decoder->next_sample();
    // Two layers of result: the outer one carries a decoding error, the inner one is empty at the
    // end of the stream.
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::optional<decode::DecodedSample>();
    decode::DecodedSample s = std::move(**next);
    if (std::holds_alternative<sample::VideoSamplePtr>(s) != video) continue;
    // A sample is judged by its start alone. With an offset of 1.0 s, one starting at 0.99 s is
    // dropped whole and one at 1.25 s comes out at 0.25 s.
    if (sample_seconds(s) < track.start_offset) continue;
    // Rounded to a whole nanosecond, because plain conversion would cut off a product that falls
    // just below it. The unsigned conversion relies on open_track having refused negative offsets.
    const double nanos = std::round(track.start_offset * 1e9);
    const auto offset = time::Duration::from_nanos(uint64_t(nanos));
    const time::Time t = std::visit([](const auto& p) { return p->time(); }, s);
    auto moved = time::time_checked_sub_duration(t, offset);
    if (!moved) return sample::media_fail(moved.error().message);
    if (video) {
      return std::optional<decode::DecodedSample>(
          sample::video_sample_retime(std::get<sample::VideoSamplePtr>(std::move(s)), *moved));
    }
    return std::optional<decode::DecodedSample>(sample::AudioSamplePtr(std::make_shared<sample::RetimedAudioSample>(
        std::get<sample::AudioSamplePtr>(std::move(s)), *moved)));
  }
}

// On success `length` receives what remains behind the offset, which may be zero, negative or NaN;
// on failure it is left alone. The offset is checked after the decoder is open, so a file that
// cannot be opened reports that error first.
MediaResult<Track> open_track(const MuxInput& input, decode::DecoderOptions options, double& length) {
  auto decoder = decode::open_decoder(std::move(options));
  if (!decoder) return std::unexpected(decoder.error());
  auto duration = (*decoder)->duration();
  if (!duration) return std::unexpected(duration.error());
  if (input.start_offset < 0) return sample::media_fail(std::string(kStartOffsetNegative));
  length = *duration - input.start_offset;
  return Track{std::move(*decoder), input.start_offset, std::nullopt, false};
}

}  // namespace

MediaResult<void> mux_recordings(MuxRecordingsArgs args) {
  std::optional<Track> audio, video;
  double audio_length = 0.0, video_length = 0.0;
  if (args.audio) {
    log::info(kMuxerTarget, "Loading audio decoder for path {}", quoted(args.audio->path));
    decode::DecoderOptions options;
    options.path = args.audio->path;
    options.audio_channels = sample::AudioChannelLayout::stereo();
    options.audio_sample_rate = 48000;
    auto track = open_track(*args.audio, std::move(options), audio_length);
    if (!track) return std::unexpected(track.error());
    audio.emplace(std::move(*track));
  }
  if (args.video) {
    log::info(kMuxerTarget, "Loading video decoder for path {}", quoted(args.video->path));
    // Created only when there is a video input, so joining audio alone does not depend on a GPU
    // context.
    auto gpu = gpu::gpu_context_new(false, true);
    if (!gpu) return sample::media_fail(gpu.error().message);
    decode::DecoderOptions options;
    options.path = args.video->path;
    options.video.accepted_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::RGBA,
                                      sample::VideoPixelFormat::BGRA};
    options.gpu_context = *gpu;
    auto track = open_track(*args.video, std::move(options), video_length);
    if (!track) return std::unexpected(track.error());
    video.emplace(std::move(*track));
  }
  // An input with nothing left after its start offset gets no track: the encoder would wait for
  // its first sample forever and the output would never start.
  if (audio && audio_length <= 0.0) {
    log::info(kMuxerTarget, "Audio input has nothing after its start offset, writing without it");
    audio.reset();
    audio_length = 0.0;
  }
  // NaN fails this comparison and the one for audio, so a track whose duration is unknown is not
  // dropped here.
  if (video && video_length <= 0.0) {
    log::info(kMuxerTarget, "Video input has nothing after its start offset, writing without it");
    video.reset();
    video_length = 0.0;
  }
  // Taken from the arguments because the tracks may have been reset by now. With no input at all
  // the length check is passed over, the loop ends in its first round and the encoder is finished
  // without a sample.
  const bool had_input = args.audio || args.video;
  // The expected length divides the progress: without any length left there is nothing to mux
  // and no meaningful progress.
  double expected = std::isnan(audio_length) ? video_length
                    : std::isnan(video_length) ? audio_length
                                               : std::max(audio_length, video_length);
  // Written as a negation so that NaN is refused too. With 3 s of audio and 9 s of video left, the
  // expected length is 9; if one of them is NaN, the other is used.
  if (had_input && !(expected > 0.0)) return sample::media_fail(std::string(kExpectedLengthZero));

  // Comes after the input checks, so an input that cannot be used ends the call before the output
  // path reaches the encoder.
  log::info(kMuxerTarget, "Creating encoder for path {}", quoted(args.output_path));
  encode::EncoderOptions encoder_options;
  encoder_options.path = args.output_path;
  encoder_options.preferred_video_encoder = args.preferred_video_encoder;
  if (video) encoder_options.video = encode::VideoCodec::H264;
  encoder_options.fragmented = false;
  encoder_options.quality = 2;
  if (audio) encoder_options.audio = encode::AudioCodec::Wav;
  auto encoder = encode::create_encoder(std::move(encoder_options));
  if (!encoder) return std::unexpected(encoder.error());

  log::info(kMuxerTarget, "Starting muxing for output path {}", quoted(args.output_path));
  // Counting starts here, so the first report waits for a full interval; an interval of zero
  // reports after every sample.
  auto clock = std::chrono::steady_clock::now();
  bool progress_warned = false;
  while (true) {
    if (audio && !audio->pending) {
      auto s = next_of_kind(*audio, false);
      if (!s) return std::unexpected(s.error());
      audio->pending = std::move(*s);
    }
    if (video && !video->pending) {
      auto s = next_of_kind(*video, true);
      if (!s) return std::unexpected(s.error());
      video->pending = std::move(*s);
    }
    const bool has_audio = audio && audio->pending;
    const bool has_video = video && video->pending;
    // Both tracks were just given the chance to refill, so two empty ones mean that everything has
    // been written.
    if (!has_audio && !has_video) break;
    double current = 0.0;
    bool write_video = has_video;
    if (has_audio && has_video) {
      const double a = sample_seconds(*audio->pending), v = sample_seconds(*video->pending);
      current = std::isnan(a) ? v : std::isnan(v) ? a : std::min(a, v);
      // Video goes first on a tie and also when either time is NaN. Audio at 0.020 s goes before
      // video at 0.033 s, but at equal times the video sample is written.
      write_video = !(v > a);
    } else {
      current = sample_seconds(has_video ? *video->pending : *audio->pending);
    }
    if (write_video) {
      auto s = std::get<sample::VideoSamplePtr>(std::move(*video->pending));
      // Moving the sample out does not empty the optional, so without the reset the track would
      // still count as filled and never be refilled.
      video->pending.reset();
      if (auto r = (*encoder)->write_video_sample(std::move(s)); !r) return r;
    } else {
      auto s = std::get<sample::AudioSamplePtr>(std::move(*audio->pending));
      audio->pending.reset();
      if (auto r = (*encoder)->write_audio_sample(std::move(s)); !r) return r;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - clock >= args.progress_interval) {
      clock = now;
      // `current` is the start of the sample just written: 2.25 s out of 9 s gives 0.25. It is a
      // start and not an end, so the last report can stay below 1.
      const float progress = float(current / expected);
      // Progress is advisory: a caller that stopped listening does not cost the export.
      if (args.progress) {
        // Only the warning is limited to once; sending is tried again at every interval.
        if (auto sent = args.progress->send(progress); !sent && !progress_warned) {
          log::warn(kMuxerTarget, "Failed to send muxing progress, continuing: {}", sent.error().text());
          progress_warned = true;
        }
      }
      log::info(kMuxerTarget, "Progress with muxing: {:.2f}% ({:.2f}s / {:.2f}s)", progress * 100.0f, current,
                expected);
    }
  }
  // Reached only when every write succeeded, since the error returns above leave without
  // finishing. A failure while finishing becomes the result of the whole call.
  return (*encoder)->finish();
}

}  // namespace ostrel::muxer
