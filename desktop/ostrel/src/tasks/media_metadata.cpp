// fetch_media_metadata: which streams a file has, how long it lasts and how large its picture
// is, from the media library's probe.
#include "ostrel/async/blocking.hpp"
#include "ostrel/decode/probe.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

RunResult<::ostrel::tasks::FetchMediaMetadataTask> media_metadata_run(
    const ::ostrel::tasks::FetchMediaMetadataTaskArgs& args, std::shared_ptr<TaskUpdateSink>) {
  // Probing decodes a picture: it runs on the blocking pool so the worker's other tasks go on.
  auto probe = [path = std::filesystem::path(args.path.text), time = args.time] {
    return decode::probe_media(path, time);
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
