// fetch_media_metadata: which streams a file has, how long it lasts and how large its picture
// is, from the media library's probe; a photo's size is the one it is shown at.
#include <fstream>

#include "ostrel/async/blocking.hpp"
#include "ostrel/decode/probe.hpp"
#include "ostrel/image_header/image_header.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

namespace {

// Where a picture file keeps its EXIF record: among its first bytes (a JPEG's APP1 segment is at
// most 64 KiB and comes before the picture; a PNG's eXIf chunk before the pixels, as writers do).
constexpr size_t kOrientationSearched = 256 * 1024;

// The EXIF orientation a picture file records (1 for anything else).
int recorded_orientation_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(kOrientationSearched);
  in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  head.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
  return image_header::recorded_orientation(head);
}

}  // namespace

RunResult<::ostrel::tasks::FetchMediaMetadataTask> media_metadata_run(
    const ::ostrel::tasks::FetchMediaMetadataTaskArgs& args, std::shared_ptr<TaskUpdateSink>) {
  // Probing decodes a picture: it runs on the blocking pool so the worker's other tasks go on.
  auto probe = [path = std::filesystem::path(args.path.text), time = args.time] {
    auto probed = decode::probe_media(path, time);
    // A photo taken sideways records the orientation it is shown in: its size is the shown one.
    if (probed && probed->size && image_header::swaps_sides(recorded_orientation_of(path)))
      std::swap(probed->size->transformed.first, probed->size->transformed.second);
    return probed;
  };
  auto probed = co_await async::spawn_blocking(std::move(probe));
  if (!probed) co_return std::unexpected(TaskError::other(probed.error().text()));
  if (!*probed) co_return std::unexpected(TaskError::other((*probed).error().message));
  ::ostrel::tasks::FetchMediaMetadataTaskResult result;
  result.metadata.has_video = (*probed)->has_video;
  result.metadata.has_audio = (*probed)->has_audio;
  result.metadata.duration = (*probed)->duration;
  if (const auto& size = (*probed)->size) {
    result.metadata.size = ::ostrel::tasks::MediaMetadataSize{size->original, size->transformed};
  }
  co_return result;
}

}  // namespace ostrel::app::tasks
