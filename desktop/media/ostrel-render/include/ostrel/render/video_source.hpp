#pragma once
// The pictures of the render timeline's visual inputs at a requested time: a video medium decoded
// on a worker thread of its own, a still image file, a black picture, or a built-in cursor
// picture. The source manager (source_manager.hpp) creates and shares them; the load stages ask
// each for its frame once per rendered frame.
//
//   auto source = video_source_video({.path = file}, settings);     // starts the decode worker
//   auto frame = co_await (*source)->frame_at(media_time, speed);   // shared VideoSample
//
// A video source keeps the last ten samples its worker sent, so a request close to the previous
// one is answered from memory; a request far ahead or behind seeks the worker. The worker keeps
// up to six decoded samples ready ahead of the reader in a buffer it shares with the source; each
// seek raises the source's generation, and prefetched items of an older generation are ignored.
//
// A worker that ended (its decoder failed, or a reply it owed found nobody waiting) is started
// again by the next request that needs it, once per request, so a source never stays without
// frames for good while the manager keeps handing it out.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/lock.hpp"
#include "ostrel/canvas/cursor_pictures.hpp"
#include "ostrel/cursor_analyzer/cursor_analyzer.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/gpu/gpu.hpp"
#include "ostrel/sample/error.hpp"
#include "ostrel/sample/video.hpp"

namespace ostrel::render {

using RenderError = sample::MediaError;
template <class T>
using RenderResult = sample::MediaResult<T>;

inline constexpr std::string_view kVideoSourceTarget = "ostrel_render::video::pipeline::source::video";

// Seconds in messages. Plain: the shortest decimal that reads back to the same double, without
// exponent or trailing ".0" ("1", "0.05"). Debug: the same with at least one digit after the
// point ("1.0"), in exponent notation ("1e-5", "1.5e16") when not zero and below 0.0001 in
// magnitude, or 1e16 or more.
std::string seconds_plain_text(double seconds);
std::string seconds_debug_text(double seconds);

// The built-in cursor pictures are the canvas's; their names are their text form.
using canvas::CursorImage;
using canvas::cursor_image_name;
// The picture size of each (510 x 690 arrows, 270 x 540 I-beams, 555 x 549 hands).
struct PictureSize {
  uint32_t width = 0, height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize cursor_image_size(CursorImage image);

// A decoded still picture: 8-bit RGBA, rows packed (width x 4 bytes each).
struct StillPicture {
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  uint32_t width = 0, height = 0;
};

// Largest side of a still picture or image the renderer accepts.
inline constexpr uint32_t kMaxPictureSide = 16384;

// Refuses a picture whose side is 0 or above kMaxPictureSide ("Image dimensions {w}x{h} exceed
// the limit of 16384"), whose bytes would not fit one frame buffer, or whose pixel buffer is not
// width x height x 4 bytes. Image files are outside input: the decoders behind
// StillPictureDecoder run this before a source is made from their picture.
RenderResult<void> check_still_picture(const StillPicture& picture);

// Image files and the built-in cursor artwork, decoded by the drawing back end.
class StillPictureDecoder {
 public:
  virtual ~StillPictureDecoder() = default;
  // Recognises the file's still-image format by itself (PNG, JPEG, WebP, TIFF, OpenEXR at least).
  virtual RenderResult<StillPicture> load_image_file(const std::filesystem::path& path) const = 0;
  virtual RenderResult<StillPicture> cursor_picture(CursorImage image) const = 0;
};
// Until a drawing back end provides the decoders: every request fails with "Image decoding is
// not available" or "Cursor pictures are not available".
std::shared_ptr<const StillPictureDecoder> unavailable_still_picture_decoder();

// A still picture as a frame: shares the picture's pixels, RGBA, time 0 (0 at 1000000000),
// rotation 0, no metadata and no shared-pool reference.
class StillImageSample final : public sample::VideoSample {
 public:
  explicit StillImageSample(StillPicture picture) : picture_(std::move(picture)) {}
  uint32_t width() const override { return picture_.width; }
  uint32_t height() const override { return picture_.height; }
  time::Time time() const override { return {0, 1000000000}; }
  sample::VideoSampleLock lock() const override;

 private:
  StillPicture picture_;
};

// How decoders of a video source are opened: decode::open_decoder unless a test scripts one.
using DecoderOpener = std::function<sample::MediaResult<decode::DecoderPtr>(decode::DecoderOptions)>;

// What the source manager hands every video source it creates.
struct DecoderSettings {
  std::optional<gpu::GpuContext> gpu_context;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  bool limit_decode_size = false;
  std::optional<uint32_t> decode_rate_limit;
  bool hardware_decoding = true;
  // Frames are asked for in time order only (an export): a source lets go at once of the frames
  // before the one it gave last, which no later request can show. A request for an earlier time
  // is still answered, from a seek.
  bool forward_only = false;
  DecoderOpener open_decoder;  // empty: decode::open_decoder
};

// The decoding threads of a forward-only source's medium: one for each started 1280x720 pixels
// of its frames, at most four. One thread decodes a 720p camera several times faster than an
// export draws; frame threads cost about a quarter more CPU than one thread for the same frames
// (each waits for the references of the frame before, and holds a frame and a decoder state).
inline constexpr uint32_t kForwardDecodeThreads = 4;
inline constexpr uint32_t kForwardDecodePixelsPerThread = 1280 * 720;

// The decoder options of a video source: video only, NV12 / BGRA / RGBA, the larger target side
// as maximum dimension with limit_decode_size, the decode rate limit, automatic back end with
// hardware_decoding (FFmpeg alone without), kForwardDecodeThreads by kForwardDecodePixelsPerThread
// with forward_only (one per core without), audio rate 44100.
decode::DecoderOptions video_decoder_options(const std::filesystem::path& path, const DecoderSettings& settings);

// "decode-worker-" and the file name (invalid UTF-8 replaced; nothing without a file name).
std::string decode_worker_thread_name(const std::filesystem::path& path);

// The result of looking a time up in the samples a video source holds.
struct SampleLookup {
  enum class Kind : uint8_t { Found, Ahead, Lagging };
  Kind kind = Kind::Found;
  double distance = 0;  // seconds; Ahead: first sample - time, Lagging: time - last sample
  sample::VideoSamplePtr sample;
};

// Time of a sample in seconds (value / timescale, in double precision).
double sample_seconds(const sample::VideoSample& sample);

// The lookup rules of a video source over its buffered samples (tolerance 0.0001 s): a first
// sample within the tolerance, or below 0.0001 s with time before it, is found; earlier times are
// Ahead; times at or after the last sample are found at the end of the medium and Lagging before
// it; otherwise the first neighbouring pair a <= time <= b gives b when the time is within the
// tolerance of b's, and a otherwise. Nothing buffered, or times
// out of order: "Unable to find sample at or before requested time".
RenderResult<SampleLookup> find_sample_at_or_before(const std::deque<sample::VideoSamplePtr>& buffered, bool eof,
                                                    double time);

class DecodeWorker;

// A video medium behind its decode worker. Every operation runs under the source's async mutex.
class VideoFileSource {
 public:
  struct Options {
    std::filesystem::path path;
    DecoderSettings settings;
  };
  // Starts the worker thread; fails with the thread's start error.
  static RenderResult<std::unique_ptr<VideoFileSource>> start(Options options);
  ~VideoFileSource();
  VideoFileSource(const VideoFileSource&) = delete;
  VideoFileSource& operator=(const VideoFileSource&) = delete;

  // The frame at `time` (seconds in the medium); `speed` only widens the lag closed by reading
  // forward (max(speed, 1) x 0.05 s).
  asio::awaitable<RenderResult<sample::VideoSamplePtr>> sample_at(double time, double speed);

  // Logs the buffered state at info level and asks the worker to log its decoder's.
  void dump_debug_info(std::string_view label, double time) const;

  // For tests: what the source holds.
  const std::deque<sample::VideoSamplePtr>& buffered() const { return buffered_; }
  uint64_t generation() const { return generation_; }
  bool eof() const { return eof_; }
  // How often a worker was started again after it had ended.
  uint64_t worker_restarts() const { return restarts_; }
  // The medium's decoder keeps failing: a worker started again after a failure failed too, and
  // the medium never gave a frame. Requests then fail with "Unable to decode <path>" over the
  // decoder's error.
  bool unreadable() const { return unreadable_.load(); }

 private:
  explicit VideoFileSource(Options options);
  RenderResult<void> start_worker();
  asio::awaitable<RenderResult<sample::VideoSamplePtr>> sample_at_once(double time, double speed);
  asio::awaitable<RenderResult<void>> decode_worker_seek(double time);
  asio::awaitable<RenderResult<void>> decode_worker_read_samples(double target);
  void append(sample::VideoSamplePtr sample);
  // With forward_only: the buffered samples before `shown` are dropped; `shown` is returned.
  sample::VideoSamplePtr shown(sample::VideoSamplePtr sample);
  // The error the current worker ended with, once it has stored it.
  std::optional<RenderError> worker_error() const;

  Options options_;
  std::unique_ptr<DecodeWorker> worker_;
  std::deque<sample::VideoSamplePtr> buffered_;
  uint64_t generation_ = 0;
  bool eof_ = false;
  bool worker_gone_ = false;
  uint64_t restarts_ = 0;
  uint64_t received_ = 0;  // video samples taken from the workers
  std::atomic<bool> unreadable_ = false;
  std::optional<RenderError> unreadable_error_;
};

// One visual input. Shared by the manager and by every layer that shows it.
class VideoSource {
 public:
  enum class Kind : uint8_t { Black, Image, Video, Cursor };

  // A black picture of width x height, four zero bytes a pixel. Sizes whose byte count does not
  // fit in 32 bits are refused.
  static RenderResult<std::shared_ptr<VideoSource>> black(uint32_t width, uint32_t height);
  // A decoded image file or cursor picture, checked by check_still_picture.
  static RenderResult<std::shared_ptr<VideoSource>> still(Kind kind, StillPicture picture);
  // A video medium: starts its decode worker and reads the cursor analysis of `cursor_path`. A
  // cursor file that cannot be read is logged and leaves the source without cursor data (the
  // frame keeps its picture, only the drawn cursor is missing).
  static RenderResult<std::shared_ptr<VideoSource>> video(const std::filesystem::path& path,
                                                          const std::optional<std::filesystem::path>& cursor_path,
                                                          bool requires_synthetic_cursor, DecoderSettings settings);

  Kind kind() const { return kind_; }
  bool requires_synthetic_cursor() const { return requires_synthetic_cursor_; }
  // The cursor analysis of a video source's recording; none for the other kinds.
  const std::shared_ptr<const cursor::CursorAnalysis>& cursor_analysis() const { return cursor_analysis_; }

  // Still kinds: a new StillImageSample over the picture, whatever the time and speed. Video:
  // sample_at under the source's mutex.
  asio::awaitable<RenderResult<sample::VideoSamplePtr>> frame_at(double time, double speed);

  // A video whose decoder keeps failing (VideoFileSource::unreadable); false for still kinds.
  bool unreadable() const { return file_ && file_->unreadable(); }

  // For tests: the video state (null for still kinds); read only while no request runs.
  const VideoFileSource* file_source() const { return file_.get(); }

 private:
  VideoSource() = default;
  Kind kind_ = Kind::Black;
  StillPicture picture_;
  bool requires_synthetic_cursor_ = false;
  std::shared_ptr<const cursor::CursorAnalysis> cursor_analysis_;
  std::unique_ptr<VideoFileSource> file_;
  async::AsyncMutex<> mutex_;
};

using VideoSourcePtr = std::shared_ptr<VideoSource>;

}  // namespace ostrel::render
