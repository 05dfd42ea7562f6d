// compute_thumbnail: a JPEG still of one moment of a file, fitted into its bounds (400 x 400
// when the request names none).
#include "ostrel/async/blocking.hpp"
#include "ostrel/thumbnail/thumbnail.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

inline constexpr uint32_t kDefaultThumbnailBound = 400;

RunResult<::ostrel::tasks::ComputeThumbnailTask> compute_thumbnail_run(
    const ::ostrel::tasks::ComputeThumbnailTaskArgs& args, std::shared_ptr<TaskUpdateSink>) {
  thumbnail::ThumbnailArgs request;
  request.path = args.path.text;
  request.time = args.time;
  request.rotation = args.rotation;
  request.mirror = args.mirror.value_or(false);
  request.max_width = args.max_width.value_or(kDefaultThumbnailBound);
  request.max_height = args.max_height.value_or(kDefaultThumbnailBound);
  // Decoding and encoding run on the blocking pool so the worker's other tasks go on.
  auto compute = [request] { return thumbnail::compute_thumbnail(request); };
  auto computed = co_await async::spawn_blocking(std::move(compute));
  if (!computed) co_return std::unexpected(TaskError::other(computed.error().text()));
  if (!*computed) co_return std::unexpected(TaskError::other((*computed).error().message));
  ::ostrel::tasks::ComputeThumbnailTaskResult result;
  result.thumbnail.format = ::ostrel::tasks::ThumbnailFormat::Jpeg;
  result.thumbnail.bytes = std::move((*computed)->bytes);
  result.thumbnail.width = (*computed)->width;
  result.thumbnail.height = (*computed)->height;
  co_return result;
}

}  // namespace ostrel::app::tasks
