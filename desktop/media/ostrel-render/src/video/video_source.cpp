/*
 * Finds the picture to show at a given time, from a still picture or from a video file. For a
 * video, samples move from the decode worker into a small local buffer; a request looks there
 * first, then reads on, or seeks when the time lies before the buffer or too far past it. A
 * generation number raised by each seek keeps samples decoded earlier from being used. When the
 * worker has ended, it is started again once per request, and a medium that has not given a single
 * frame by then is given up for good. Requests to one video source run one at a time.
 */
#include "ostrel/render/video_source.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "decode_worker.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace ostrel::render {
namespace {

std::string shortest_text(double value, std::chars_format format) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

double seconds_of_time(time::Time t) { return double(t.value) / double(t.timescale); }

// The worker's answer to a read, or why there is none.
RenderError worker_read_error(std::string cause) {
  // Each wrap adds an outer message, so the chain reads from the general failure down to the
  // cause.
  return RenderError{std::move(cause)}
      .wrap("Failed to read video sample")
      .wrap("Failed to read video sample when loading frames until the specified time");
}

}  // namespace

std::string seconds_plain_text(double seconds) {
  if (!std::isfinite(seconds)) return non_finite_text(seconds);
  return shortest_text(seconds, std::chars_format::fixed);
}

// Always shows that the value is a floating-point number: 5 becomes 5.0 and 0.00002 becomes 2e-5.
std::string seconds_debug_text(double seconds) {
  if (!std::isfinite(seconds)) return non_finite_text(seconds);
  const double magnitude = std::fabs(seconds);
  // Zero is tested apart, as its magnitude would otherwise send it to the exponent form; it prints
  // as 0.0.
  if (seconds != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // "1e-05" -> "1e-5", "1.5e+16" -> "1.5e16".
    std::string text = shortest_text(seconds, std::chars_format::scientific);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    // to_chars writes a sign and at least two exponent digits. The sign is dropped here, kept in
    // `negative` if it was a minus, and leading zeros are removed down to the last digit.
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = shortest_text(seconds, std::chars_format::fixed);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

PictureSize cursor_image_size(CursorImage image) {
  const auto size = canvas::cursor_picture_size(image);
  return {uint32_t(size.width), uint32_t(size.height)};
}

// Passing this check means both sides are between 1 and kMaxPictureSide and the pixels are exactly
// width * height * 4 bytes. StillImageSample relies on that, as it takes its row length from the
// width without looking at the buffer size.
RenderResult<void> check_still_picture(const StillPicture& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxPictureSide ||
      picture.height > kMaxPictureSide) {
    return sample::media_fail(
        fmt::format("Image dimensions {}x{} exceed the limit of {}", picture.width, picture.height, kMaxPictureSide));
  }
  // Widened before multiplying, because the product of two 32-bit sides can overflow 32 bits.
  const uint64_t bytes = uint64_t(picture.width) * picture.height * 4;
  if (bytes >= shared_pool::kMaxBufferSize) {
    return sample::media_fail(fmt::format("Image of {}x{} pixels does not fit a frame buffer", picture.width,
                                          picture.height));
  }
  if (!picture.pixels || picture.pixels->size() != bytes) {
    return sample::media_fail(fmt::format("Image pixels do not match its size {}x{}", picture.width, picture.height));
  }
  return {};
}

namespace {
// Stands in where no decoder was given: each load fails with a message, so callers need no null
// check.
class UnavailablePictures final : public StillPictureDecoder {
 public:
  RenderResult<StillPicture> load_image_file(const std::filesystem::path&) const override {
    return sample::media_fail("Image decoding is not available");
  }
  RenderResult<StillPicture> cursor_picture(CursorImage) const override {
    return sample::media_fail("Cursor pictures are not available");
  }
};
}  // namespace

std::shared_ptr<const StillPictureDecoder> unavailable_still_picture_decoder() {
  // One instance serves all callers; it has no state, and a static local is initialised once even
  // with several threads.
  static const auto decoder = std::make_shared<const UnavailablePictures>();
  return decoder;
}

// Rows are packed without padding, so a picture 100 pixels wide has 400 bytes per row. The lock
// shares the pixels, which therefore outlive the sample if need be.
sample::VideoSampleLock StillImageSample::lock() const {
  sample::VideoSampleLock out;
  out.format = sample::VideoPixelFormat::RGBA;
  out.planes.push_back({std::span<const uint8_t>(*picture_.pixels), picture_.width * 4});
  out.hold = picture_.pixels;
  return out;
}

decode::DecoderOptions video_decoder_options(const std::filesystem::path& path, const DecoderSettings& settings) {
  decode::DecoderOptions options;
  options.path = path;
  options.streams = decode::DecodeStreams::Video;
  // Auto leaves the choice to the decoder; with hardware decoding switched off, FFmpeg is named
  // explicitly.
  options.backend = settings.hardware_decoding ? decode::DecoderBackend::Auto : decode::DecoderBackend::Ffmpeg;
  options.video.accepted_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA,
                                    sample::VideoPixelFormat::RGBA};
  // The larger side of the target limits the longest side of the decoded frames, whichever way the
  // video is turned.
  if (settings.limit_decode_size) options.video.max_dimension = std::max(settings.target_width, settings.target_height);
  options.video.max_frame_rate = settings.decode_rate_limit;
  options.gpu_context = settings.gpu_context;
  // Read forward only, a medium needs no more frames in flight than its worker keeps ahead: three
  // frame threads decode a 1080p screen several times faster than an export draws it, one a 720p
  // camera, where one per core held (and mapped) a frame and a decoder state each.
  if (settings.forward_only) {
    options.video.threads = kForwardDecodeThreads;
    options.video.pixels_per_thread = kForwardDecodePixelsPerThread;
  }
  options.audio_sample_rate = 44100;
  return options;
}

std::string decode_worker_thread_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // Bytes that are not UTF-8 become U+FFFD.
  std::string clean;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The top bits of the first byte give the length of the character: 0xC3 starts two bytes, 0xE2
    // three, 0xF0 four. A continuation byte such as 0x80 cannot start one and gives 0.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is compared with what is left of the name first, so the check of the following
    // bytes cannot run past the end.
    bool valid = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(name[i + k]) >> 6) == 2;
    if (valid) {
      clean.append(name, i, length);
      i += length;
    } else {
      // Only one byte is skipped, so a valid character right after a broken one is kept.
      clean += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return "decode-worker-" + clean;
}

double sample_seconds(const sample::VideoSample& sample) { return seconds_of_time(sample.time()); }

namespace {
// How much earlier than its time a request seeks when what is buffered does not hold the frame
// on screen at that time: more than the longest gap between two frames of a recording (a still
// screen's frame comes again every 250 ms).
constexpr double kSeekLead = 0.5;
}  // namespace

// Expects the samples in ascending time. With samples at 1.00, 1.04 and 1.08, time 1.06 finds
// 1.04, time 0.90 is Ahead by 0.10, and time 1.20 is Lagging by 0.12, or finds 1.08 if the medium
// has ended. Ahead and Lagging still carry the nearest sample, so the caller has something to
// show.
RenderResult<SampleLookup> find_sample_at_or_before(const std::deque<sample::VideoSamplePtr>& buffered, bool eof,
                                                    double time) {
  constexpr double kTolerance = 0.0001;
  const auto none = [] { return sample::media_fail("Unable to find sample at or before requested time"); };
  if (buffered.empty()) return none();
  const double t0 = sample_seconds(*buffered.front());
  if (std::fabs(t0 - time) < kTolerance) return SampleLookup{SampleLookup::Kind::Found, 0, buffered.front()};
  if (time < t0) {
    // The buffer already begins at the start of the medium, so no earlier frame can be fetched and
    // a seek would gain nothing.
    if (t0 < kTolerance) return SampleLookup{SampleLookup::Kind::Found, 0, buffered.front()};
    return SampleLookup{SampleLookup::Kind::Ahead, t0 - time, buffered.front()};
  }
  const double tl = sample_seconds(*buffered.back());
  // The last sample is not final until a later one is known: the next frame may also lie at or
  // before the time. Even an exact hit on it is therefore Lagging, with distance 0, until the
  // medium ends.
  if (time >= tl) {
    if (eof) return SampleLookup{SampleLookup::Kind::Found, 0, buffered.back()};
    return SampleLookup{SampleLookup::Kind::Lagging, time - tl, buffered.back()};
  }
  // Render times fall on frame times (up to rounding): a time within the tolerance of a sample's
  // time is that sample's, otherwise the earlier sample of the pair around it shows.
  for (std::size_t i = 0; i + 1 < buffered.size(); ++i) {
    const double b = sample_seconds(*buffered[i + 1]);
    if (sample_seconds(*buffered[i]) <= time && time <= b) {
      if (std::fabs(b - time) < kTolerance) return SampleLookup{SampleLookup::Kind::Found, 0, buffered[i + 1]};
      return SampleLookup{SampleLookup::Kind::Found, 0, buffered[i]};
    }
  }
  // Reached when no pair encloses the time, as with a time that is NaN.
  return none();
}

// ---- VideoFileSource ----

VideoFileSource::VideoFileSource(Options options) : options_(std::move(options)) {}
// Defined here because destroying the worker needs the complete type from decode_worker.hpp.
VideoFileSource::~VideoFileSource() = default;

// The source is handed out only once its worker thread runs. The file is opened on that thread, so
// a missing or damaged file shows up at the first request, not here.
RenderResult<std::unique_ptr<VideoFileSource>> VideoFileSource::start(Options options) {
  std::unique_ptr<VideoFileSource> source(new VideoFileSource(std::move(options)));
  if (auto started = source->start_worker(); !started) return std::unexpected(started.error());
  return source;
}

// Serves the first start and the restart alike. Replacing `worker_` drops the old sending end. A
// new worker counts from generation 0, so after a restart its first items do not match
// `generation_` and are passed over until a seek has been served.
RenderResult<void> VideoFileSource::start_worker() {
  auto worker = DecodeWorker::start(video_decoder_options(options_.path, options_.settings),
                                    options_.settings.open_decoder, decode_worker_thread_name(options_.path),
                                    options_.settings.forward_only ? kForwardPrefetchBelow : kPrefetchBelow);
  if (!worker) return std::unexpected(worker.error());
  worker_ = std::move(*worker);
  worker_gone_ = false;
  return {};
}

// Holds ten samples at most. The oldest goes first, as reading moves forward; a later request for
// a dropped time needs a seek.
void VideoFileSource::append(sample::VideoSamplePtr sample) {
  buffered_.push_back(std::move(sample));
  if (buffered_.size() > 10) {
    log::trace(kVideoSourceTarget, "Dropped video sample in renderer source due to buffer overflow. Frame time: Some({})",
               seconds_debug_text(sample_seconds(*buffered_.front())));
    buffered_.pop_front();
  }
}

// Read forward only, samples before the shown one are not needed again and are let go at once to
// free their frames. The shown one stays, because the next time may fall on it as well.
sample::VideoSamplePtr VideoFileSource::shown(sample::VideoSamplePtr sample) {
  if (options_.settings.forward_only) {
    while (buffered_.size() > 1 && buffered_.front() != sample) buffered_.pop_front();
  }
  return sample;
}

asio::awaitable<RenderResult<void>> VideoFileSource::decode_worker_seek(double time) {
  const double t = std::max(time, 0.0);
  // Raised before the request is sent, so from here on items of the old position no longer match
  // and are ignored, even while the worker has yet to reach the seek.
  generation_ += 1;
  DecodeWorkerRequest request(DecodeSeekRequest{t, generation_});
  auto sent = co_await worker_->requests().send(std::move(request));
  if (!sent) {
    worker_gone_ = true;
    co_return std::unexpected(RenderError{std::string(sent.error().text())}
                                  .wrap("Decode worker seek request error")
                                  .wrap("Failed to seek to time " + seconds_plain_text(t)));
  }
  // The end flag and the samples belong to the old position, so they are reset only after the seek
  // has been accepted.
  eof_ = false;
  buffered_.clear();
  co_return RenderResult<void>{};
}

// Reads until a sample lies after `target`, because only then is it certain which one is on screen
// at that time. For target 2.0 and frames at 1.96, 2.00 and 2.04 it appends all three and stops at
// the last. The end of the medium also counts as success, with `eof_` set.
asio::awaitable<RenderResult<void>> VideoFileSource::decode_worker_read_samples(double target) {
  for (;;) {
    std::optional<DecodeReply> item;
    bool was_full = false;
    {
      auto& shared = *worker_->shared();
      std::lock_guard lock(shared.mutex);
      if (shared.generation == generation_ && !shared.items.empty()) {
        // Measured before the item is taken; afterwards the buffer would no longer look full and
        // the sleeping worker would not be told.
        was_full = shared.items.size() >= shared.ahead;
        item.emplace(std::move(shared.items.front()));
        shared.items.pop_front();
      }
    }
    // A worker that found the buffer full waits for a request: it is told there is room. A full
    // request channel has requests to wake it anyway.
    if (was_full) (void)worker_->requests().try_send(DecodeRoomRequest{});
    // Nothing usable is buffered, so the worker is asked directly. The request queues behind a
    // seek still in the channel, so its answer belongs to the new position.
    if (!item) {
      async::Oneshot<DecodeReply> reply;
      // Named before the await: GCC 12 mishandles temporaries with owning members inside co_await.
      DecodeWorkerRequest request(DecodeReadRequest{std::move(reply.sender)});
      auto sent = co_await worker_->requests().send(std::move(request));
      if (!sent) {
        worker_gone_ = true;
        co_return std::unexpected(
            worker_read_error(std::string(sent.error().text())).wrap("Decode worker read sample request error"));
      }
      auto answer = co_await reply.receiver.recv();
      // The worker dropped the reply without answering, which it does when decoding fails; its
      // stored error has the reason.
      if (!answer) {
        worker_gone_ = true;
        co_return std::unexpected(worker_read_error(answer.error().text()));
      }
      item.emplace(std::move(*answer));
    }
    if (!*item) {
      eof_ = true;
      co_return RenderResult<void>{};
    }
    auto* video = std::get_if<sample::VideoSamplePtr>(&**item);
    // Items that are not video, or hold no sample, are passed over and do not count as received.
    if (!video || !*video) continue;
    const double at = sample_seconds(**video);
    // Counted over the whole life of the source, across restarts: one frame is enough to keep the
    // medium from being declared unreadable.
    received_ += 1;
    append(std::move(*video));
    if (at > target) co_return RenderResult<void>{};
  }
}

// Writes the local buffer to the log and asks the worker to log the decoder's state. It does not
// wait for the worker, so the two parts may appear apart from each other.
void VideoFileSource::dump_debug_info(std::string_view label, double time) const {
  if (log::enabled(log::Level::Info)) {
    log::info(kVideoSourceTarget,
              "Dumping information to debug failed `{}` request (requested time: {}, EOF: {}, buffered samples: {})",
              label, seconds_plain_text(time), eof_ ? "true" : "false", buffered_.size());
    for (std::size_t i = 0; i < buffered_.size(); ++i) {
      log::info(kVideoSourceTarget, "-> {} at time {}", i, seconds_plain_text(sample_seconds(*buffered_[i])));
    }
  }
  // Dropped silently when the channel is full or closed.
  (void)worker_->requests().try_send(DecodeDumpRequest{});
}

asio::awaitable<RenderResult<sample::VideoSamplePtr>> VideoFileSource::sample_at(double time, double speed) {
  if (time < 0) {
    log::warn(kVideoSourceTarget, "Time must be >= 0 for video source, but received {}", seconds_plain_text(time));
    time = 0;
  }
  // Once a medium is known to be unreadable, the stored error is returned at once, without
  // starting another thread.
  if (unreadable_error_) co_return std::unexpected(*unreadable_error_);
  auto result = co_await sample_at_once(time, speed);
  // An error while the worker still runs is passed on as it is; only an ended worker is worth a
  // restart.
  if (result || !worker_gone_) co_return result;
  // The worker has ended: a new one starts from a seek to the requested time, once per request.
  log::warn(kVideoSourceTarget, "Decode worker of {} has ended ({}); starting it again", options_.path.string(),
            worker_error().value_or(result.error()).chain());
  // This replaces the shared state that holds the old worker's error, so the log above has to read
  // it first.
  if (auto started = start_worker(); !started) co_return std::unexpected(started.error());
  restarts_ += 1;
  // Emptying the buffer makes the next attempt begin with a seek, which the new worker needs
  // before its items match the current generation.
  buffered_.clear();
  eof_ = false;
  auto again = co_await sample_at_once(time, speed);
  if (again || !worker_gone_ || received_ > 0) co_return again;
  // The new worker failed too, and the medium has not given a single frame: it cannot be decoded
  // (a missing or damaged file, a codec without decoder). A damaged frame in a medium whose other
  // frames decode leaves only the frames it spoils out.
  unreadable_error_ = worker_error().value_or(again.error()).wrap("Unable to decode " + options_.path.string());
  unreadable_ = true;
  log::error(kVideoSourceTarget, "{}", unreadable_error_->chain());
  co_return std::unexpected(*unreadable_error_);
}

std::optional<RenderError> VideoFileSource::worker_error() const {
  auto& shared = *worker_->shared();
  std::lock_guard lock(shared.mutex);
  return shared.error;
}

// One attempt without a restart: look in the buffer, seek or read on if needed, then look a second
// time. Channel failures return at once, with `worker_gone_` set for sample_at to act on.
asio::awaitable<RenderResult<sample::VideoSamplePtr>> VideoFileSource::sample_at_once(double time, double speed) {
  // The first request and the one after a restart come through here and seek to the exact time. If
  // no frame starts there, the buffer may begin too late; the lookup then says Ahead and the
  // second seek below corrects it.
  if (buffered_.empty()) {
    if (auto r = co_await decode_worker_seek(time); !r) co_return std::unexpected(r.error());
    if (auto r = co_await decode_worker_read_samples(time); !r) co_return std::unexpected(r.error());
  }
  auto first = find_sample_at_or_before(buffered_, eof_, time);
  if (!first) {
    dump_debug_info("find_sample_at_or_before", time);
    co_return std::unexpected(first.error().wrap("Unable to find sample at or before requested time for frame_at"));
  }
  if (first->kind == SampleLookup::Kind::Found) co_return shown(std::move(first->sample));
  const bool ahead = first->kind == SampleLookup::Kind::Ahead;
  // A small lag is made up by decoding on, which avoids a seek; the limit is 0.05 s at normal
  // speed or slower and 0.2 s at speed 4. A time before the buffer needs a seek, as the worker
  // only reads forward. With frames at 3.00 and 3.25, a seek to 3.1 buffers 3.25 first, and the
  // seek to 2.6 then brings in 3.00.
  if (ahead || first->distance > std::max(speed, 1.0) * 0.05) {
    // The decoder drops the frames before a seek's time, so a seek to a time between two frames
    // would buffer the later one first: the seek goes a little earlier, and the reading forward
    // keeps the frame on screen at the time.
    if (auto r = co_await decode_worker_seek(std::max(0.0, time - kSeekLead)); !r) co_return std::unexpected(r.error());
  }
  if (auto r = co_await decode_worker_read_samples(time); !r) co_return std::unexpected(r.error());
  auto second = find_sample_at_or_before(buffered_, eof_, time);
  if (!second) {
    dump_debug_info("find_sample_at_or_before", time);
    co_return std::unexpected(second.error().wrap(ahead ? "Unable to get frame at-or-before after ahead seek"
                                                        : "Unable to get frame at-or-before after lagging seek"));
  }
  if (second->kind == SampleLookup::Kind::Found) co_return shown(std::move(second->sample));
  // Even after the second try the time may lie outside the buffer. The nearest sample is then
  // shown with a warning rather than failing the request, and the text records which way it was
  // off before and after.
  const bool now_ahead = second->kind == SampleLookup::Kind::Ahead;
  const char* text = ahead ? (now_ahead ? "Unable to get frame after ahead seek, still ahead: "
                                        : "Unable to get frame after ahead seek, now lagging: ")
                           : (now_ahead ? "Unable to get frame after lagging seek, now ahead: "
                                        : "Unable to get frame after lagging seek, still lagging: ");
  log::warn(kVideoSourceTarget, "{}{} (requested time: {})", text, seconds_debug_text(sample_seconds(*second->sample)),
            seconds_plain_text(time));
  dump_debug_info("sample_at", time);
  co_return shown(std::move(second->sample));
}

// ---- VideoSource ----

RenderResult<std::shared_ptr<VideoSource>> VideoSource::black(uint32_t width, uint32_t height) {
  // Computed in 64 bits so that the limit is tested on the true size; the allocation follows only
  // after the test.
  const uint64_t bytes = uint64_t(width) * height * 4;
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    return sample::media_fail(fmt::format("Black source of {}x{} pixels is not supported", width, height));
  }
  std::shared_ptr<VideoSource> source(new VideoSource());
  source->kind_ = Kind::Black;
  source->picture_ = {std::make_shared<const std::vector<uint8_t>>(bytes, uint8_t(0)), width, height};
  return source;
}

RenderResult<std::shared_ptr<VideoSource>> VideoSource::still(Kind kind, StillPicture picture) {
  if (auto ok = check_still_picture(picture); !ok) return std::unexpected(ok.error());
  std::shared_ptr<VideoSource> source(new VideoSource());
  // A still source has no file, and frame_at would follow the empty file pointer for the Video
  // kind, so that kind is replaced by Image.
  source->kind_ = kind == Kind::Video ? Kind::Image : kind;
  source->picture_ = std::move(picture);
  return source;
}

// A worker that cannot be started fails the whole source, whereas unreadable cursor data only
// costs the cursor: the video is still returned, with no analysis set.
RenderResult<std::shared_ptr<VideoSource>> VideoSource::video(const std::filesystem::path& path,
                                                              const std::optional<std::filesystem::path>& cursor_path,
                                                              bool requires_synthetic_cursor, DecoderSettings settings) {
  auto file = VideoFileSource::start({path, std::move(settings)});
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<VideoSource> source(new VideoSource());
  source->kind_ = Kind::Video;
  source->requires_synthetic_cursor_ = requires_synthetic_cursor;
  source->file_ = std::move(*file);
  if (cursor_path) {
    auto analysis = cursor::cursor_analyze(*cursor_path);
    if (analysis) {
      source->cursor_analysis_ = std::make_shared<const cursor::CursorAnalysis>(std::move(*analysis));
    } else {
      log::warn(kVideoSourceTarget, "Unable to read cursor data {}, the video is shown without its cursor: {}",
                cursor_path->string(), analysis.error().message);
    }
  }
  return source;
}

asio::awaitable<RenderResult<sample::VideoSamplePtr>> VideoSource::frame_at(double time, double speed) {
  if (kind_ != Kind::Video) {
    // Time and speed play no part for a picture. Each call makes a small new sample that shares
    // the same pixels.
    co_return sample::VideoSamplePtr(std::make_shared<const StillImageSample>(picture_));
  }
  // sample_at suspends while it waits for the worker, so without the lock a second request could
  // change the buffer and generation halfway through the first.
  auto guard = co_await mutex_.lock();
  co_return co_await file_->sample_at(time, speed);
}

}  // namespace ostrel::render
