// read_disk_stats: the size and the free space of the volume of each path, in the given order;
// the first path that cannot be read fails the whole task.
#include "ostrel/async/blocking.hpp"
#include "ostrel/disk_stats/disk_stats.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

RunResult<::ostrel::tasks::ReadDiskStatsTask> read_disk_stats_run(const ::ostrel::tasks::ReadDiskStatsTaskArgs& args,
                                                                  std::shared_ptr<TaskUpdateSink>) {
  // statvfs can hang on an unreachable network mount: the blocking pool.
  auto read = [paths = args.paths]() -> std::expected<::ostrel::tasks::DiskStats, std::string> {
    ::ostrel::tasks::DiskStats stats;
    for (const auto& path : paths) {
      auto space = disk_stats::read_disk_space(path.text);
      if (!space) return std::unexpected(space.error().message);
      stats.entries.push_back({path, space->total_bytes, space->free_bytes});
    }
    return stats;
  };
  auto read_out = co_await async::spawn_blocking(std::move(read));
  if (!read_out) co_return std::unexpected(TaskError::other(read_out.error().text()));
  if (!*read_out) co_return std::unexpected(TaskError::other(read_out->error()));
  co_return std::move(**read_out);
}

}  // namespace ostrel::app::tasks
