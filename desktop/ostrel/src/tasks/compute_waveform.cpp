// compute_waveform: the peak-normalised waveform of a file's audio, two bytes per point.
#include "ostrel/async/blocking.hpp"
#include "ostrel/waveform/waveform.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

RunResult<::ostrel::tasks::ComputeWaveformTask> compute_waveform_run(
    const ::ostrel::tasks::ComputeWaveformTaskArgs& args, std::shared_ptr<TaskUpdateSink>) {
  // Decoding the whole audio runs on the blocking pool so the worker's other tasks go on.
  auto compute = [path = std::filesystem::path(args.path.text), pps = args.pps] {
    return waveform::compute_waveform(path, pps, true);
  };
  auto computed = co_await async::spawn_blocking(std::move(compute));
  if (!computed) co_return std::unexpected(TaskError::other(computed.error().text()));
  if (!*computed) co_return std::unexpected(TaskError::other((*computed).error().message));
  co_return ::ostrel::tasks::ComputeWaveformTaskResult{std::move(**computed)};
}

}  // namespace ostrel::app::tasks
