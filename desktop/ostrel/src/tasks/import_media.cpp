#include "tasks/import_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "ostrel/async/blocking.hpp"
#include "ostrel/audio_stats/audio_stats.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/decode/probe.hpp"
#include "ostrel/image_header/image_header.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/thumbnail/image.hpp"

namespace ostrel::app::tasks {

namespace {

using ::ostrel::tasks::ImportMediaTaskArgs;
using ::ostrel::tasks::ImportMediaTaskResult;
using ::ostrel::tasks::ImportMediaTaskUpdate;

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The extension as text: none without one (or when it is not valid UTF-8).
std::optional<std::string> extension_text(const std::filesystem::path& path) {
  if (!path.has_extension()) return std::nullopt;
  std::string ext = path.extension().string().substr(1);
  if (ext.empty() || !task::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool is_picture_extension(std::string_view ext) { return ext == "jpeg" || ext == "jpg" || ext == "png"; }

asio::awaitable<void> send_progress(const std::shared_ptr<TaskUpdateSink>& sink, float percentage) {
  ImportMediaTaskUpdate update{ImportMediaTaskUpdate::Progress{percentage}};
  auto boxed = task::make_task_update(std::move(update));
  co_await sink->send(std::move(boxed));
}

std::string errno_text(int error) { return std::strerror(error); }

// The two files of one copy, owned together so that a chunk still running on the blocking pool
// when the run is abandoned keeps them open until it ends.
struct CopyFiles {
  int source = -1;
  int target = -1;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kImportCopyChunk);
  ~CopyFiles() {
    if (source >= 0) ::close(source);
    if (target >= 0) ::close(target);
  }
};

// One pass of the copy: n bytes moved (0 at the end of the source), or the failure's text.
std::expected<size_t, std::string> copy_chunk(CopyFiles& files) {
  ssize_t n = 0;
  do {
    n = ::read(files.source, files.buffer.data(), files.buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("Failed to read from source file: " + errno_text(errno));
  size_t written = 0;
  while (written < size_t(n)) {
    const ssize_t w = ::write(files.target, files.buffer.data() + written, size_t(n) - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const std::string why = w == 0 ? std::string("failed to write whole buffer") : errno_text(errno);
      return std::unexpected("Failed to write to target file: " + why);
    }
    written += size_t(w);
  }
  return size_t(n);
}

bool cancellation_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The first bytes of a file, enough to recognise a picture format; empty when it cannot be read.
std::vector<uint8_t> file_head(const std::filesystem::path& path) {
  std::vector<uint8_t> head(64);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  head.resize(n > 0 ? size_t(n) : 0);
  return head;
}

// A picture the import takes is one the renderer draws: of a format it reads, and within the
// readers' size (the renderer scales what is larger than it draws down when it loads it).
std::expected<void, std::string> check_picture(const std::filesystem::path& path) {
  using image_header::ImageFormat;
  auto picture = thumbnail::decode_image_file(path);
  if (!picture) {
    std::string message = picture.error().message;
    if (message.starts_with("Image dimensions "))
      message += fmt::format(": a picture may have at most {} pixels a side and {} pixels in all",
                             image_header::kMaxDecodedSide, image_header::kMaxDecodedPixels);
    return std::unexpected(std::move(message));
  }
  const ImageFormat format = image_header::sniff_format(file_head(path));
  if (format == ImageFormat::Gif || format == ImageFormat::Bmp)
    return std::unexpected(fmt::format("Unsupported picture format {}: pictures are imported as JPEG, PNG, WebP or TIFF",
                                       image_header::format_name(format)));
  return {};
}

// Whether the file's first video frame or audio samples decode: a header that names streams is
// not yet a recording (a picture's signature followed by garbage probes as a video stream).
std::expected<void, std::string> check_first_samples_decode(const std::filesystem::path& path) {
  decode::DecoderOptions options;
  options.path = path;
  options.streams = decode::DecodeStreams::VideoAndAudio;
  options.backend = decode::DecoderBackend::Ffmpeg;
  options.video.accepted_formats = {sample::VideoPixelFormat::RGBA};
  options.video.max_dimension = 64;
  options.video.threading = decode::DecodeThreading::Slice;
  auto decoder = decode::open_decoder(std::move(options));
  if (!decoder) return std::unexpected("No video frame or audio samples decode: " + decoder.error().chain());
  auto first = (*decoder)->next_sample();
  if (!first) return std::unexpected("No video frame or audio samples decode: " + first.error().chain());
  if (!*first) return std::unexpected(std::string("No video frame or audio samples decode: the file holds none"));
  return {};
}

}  // namespace

std::string media_metadata_debug(const MediaMetadata& metadata) {
  // Each field in the store's own debug form, as every other record of the log shows it.
  std::string out = "MediaMetadata { tracks: ";
  store::append_debug_text(out, metadata.tracks);
  out += ", duration: ";
  store::append_debug_text(out, metadata.duration);
  out += ", audio_stats: ";
  store::append_debug_text(out, metadata.audio_stats);
  out += " }";
  return out;
}

std::expected<std::string, std::string> accepted_import_extension(const std::filesystem::path& path) {
  const auto ext = extension_text(path);
  if (!ext) return std::unexpected(std::string("Invalid file format None"));
  const std::string lower = lower_ascii(*ext);
  if (is_picture_extension(lower) || lower == "mp4" || lower == "mov") return lower;
  return std::unexpected("Invalid file format Some(\"" + lower + "\")");
}

std::expected<MediaMetadata, std::string> extract_media_metadata(const std::filesystem::path& path) {
  const auto ext = extension_text(path);
  if (ext && is_picture_extension(lower_ascii(*ext))) {
    if (auto picture = check_picture(path); !picture) return std::unexpected(picture.error());
    return MediaMetadata{{store::MediaTrack::Image}, std::nullopt, std::nullopt};
  }
  auto probed = decode::probe_media(path);
  if (!probed) return std::unexpected(probed.error().message);
  if (auto decodes = check_first_samples_decode(path); !decodes) return std::unexpected(decodes.error());
  auto extent = decode::media_stream_extent(path);
  if (!extent) return std::unexpected(extent.error().message);
  MediaMetadata out;
  if (probed->has_video) out.tracks.push_back(store::MediaTrack::Video);
  if (probed->has_audio) out.tracks.push_back(store::MediaTrack::Audio);
  out.duration = probed->duration;
  if (!std::isfinite(probed->duration) || probed->duration <= 0 || probed->duration > *extent + kDeclaredDurationSlack) {
    log::info(kImportMediaTarget, "Declared duration {} s replaced by the span of the streams, {} s", probed->duration,
              *extent);
    out.duration = *extent;
  }
  if (probed->has_audio) {
    auto stats = audio_stats::compute_media_audio_stats(path, 48000);
    if (!stats) return std::unexpected(stats.error().message);
    // A silent recording measures minus infinity (or no number at all): the floors stand in.
    const auto floor_at = [](float value, double floor) { return std::isnan(value) ? floor : std::max(double(value), floor); };
    store::MediaAudioStats s;
    s.overall_lufs_db = floor_at(stats->overall_lufs_db, -200.0);
    s.max_peak = floor_at(stats->max_peak, 0.0);
    s.max_lufs_db = floor_at(stats->max_lufs_db, -200.0);
    if (stats->snr_db) s.snr_db = double(*stats->snr_db);
    out.audio_stats = s;
  }
  return out;
}

float import_copy_percentage(uint64_t copied, uint64_t total) {
  const float fraction = total == 0 ? 1.0f : float(copied) / float(total);
  return 20.0f + 80.0f * fraction;
}

RunResult<ImportMediaTask> import_media_run_with_clock(const ImportMediaTaskArgs& args,
                                                       std::shared_ptr<TaskUpdateSink> sink, async::Clock clock) {
  const std::filesystem::path file_path = args.file_path.text;
  const std::filesystem::path target_path = args.target_path.text;
  co_await send_progress(sink, 0.0f);

  struct stat info {};
  if (::stat(file_path.c_str(), &info) != 0) co_return std::unexpected(TaskError::other("File does not exist"));
  // A directory cannot be copied, and reading a FIFO or a device may never end.
  if (!S_ISREG(info.st_mode)) co_return std::unexpected(TaskError::other("File is not a regular file"));
  if (auto ext = accepted_import_extension(file_path); !ext) co_return std::unexpected(TaskError::other(ext.error()));
  co_await send_progress(sink, 10.0f);

  log::info(kImportMediaTarget, "Extracting media metadata from path: {}", file_path.string());
  auto metadata = extract_media_metadata(file_path);
  if (!metadata) co_return std::unexpected(TaskError::other(metadata.error()));
  log::info(kImportMediaTarget, "Media metadata: {}", media_metadata_debug(*metadata));
  co_await send_progress(sink, 20.0f);

  // Open both files on the blocking pool: a slow disk must not hold the worker's runtime.
  auto open = [file_path, target_path]() -> std::expected<std::pair<std::shared_ptr<CopyFiles>, uint64_t>, std::string> {
    struct stat again {};
    if (::stat(file_path.c_str(), &again) != 0) return std::unexpected("Failed to get file metadata: " + errno_text(errno));
    auto files = std::make_shared<CopyFiles>();
    files->source = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (files->source < 0) return std::unexpected("Failed to open source file: " + errno_text(errno));
    files->target = ::open(target_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (files->target < 0) return std::unexpected("Failed to create target file: " + errno_text(errno));
    return std::make_pair(std::move(files), uint64_t(again.st_size));
  };
  auto opened = co_await async::spawn_blocking(std::move(open));
  if (!opened) co_return std::unexpected(TaskError::other(opened.error().text()));
  if (!*opened) co_return std::unexpected(TaskError::other(opened->error()));
  std::shared_ptr<CopyFiles> files = std::move((*opened)->first);
  const uint64_t total = (*opened)->second;

  uint64_t copied = 0;
  async::TimePoint next_tick = clock.now();
  for (;;) {
    if (cancellation_requested(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(TaskError::cancelled());
    // A due tick goes first; ticks missed while chunks were copied follow one per pass until the
    // schedule has caught up, so neither progress nor the copy starves the other.
    if (clock.now() >= next_tick) {
      next_tick += kImportProgressInterval;
      co_await send_progress(sink, import_copy_percentage(copied, total));
      continue;
    }
    auto chunk = [files] { return copy_chunk(*files); };
    auto moved = co_await async::spawn_blocking(std::move(chunk));
    if (!moved) co_return std::unexpected(TaskError::other(moved.error().text()));
    if (!*moved) co_return std::unexpected(TaskError::other(moved->error()));
    if (**moved == 0) break;
    copied += **moved;
  }
  // Writes go straight to the file: closing it is its flush, and a failure there is a failed copy.
  const int target = std::exchange(files->target, -1);
  if (::close(target) != 0) co_return std::unexpected(TaskError::other("Failed to flush target file: " + errno_text(errno)));

  ImportMediaTaskResult result;
  result.imported_path = args.target_path;
  result.tracks = std::move(metadata->tracks);
  result.duration = metadata->duration;
  result.audio_stats = metadata->audio_stats;
  co_return result;
}

RunResult<ImportMediaTask> import_media_run(const ImportMediaTaskArgs& args, std::shared_ptr<TaskUpdateSink> sink) {
  co_return co_await import_media_run_with_clock(args, std::move(sink), async::Clock::steady());
}

}  // namespace ostrel::app::tasks
