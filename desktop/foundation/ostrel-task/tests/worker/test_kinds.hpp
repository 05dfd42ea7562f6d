#pragma once
// The task kinds of the child-process tests (this component's pipe worker and the service
// process's task worker): list_fonts (two names); recover_media (three progress updates, then a
// result; the path "/slow" or "/hang" then waits until the request is cancelled);
// read_disk_stats (the path "/crash" ends the process abnormally, "/throw" fails inside the task,
// "/hang" waits until the request is cancelled, "/block" blocks its thread for good and so never
// answers a cancellation; with a second path, a FIFO, both first write the process's pid there,
// so that a test knows the task has started and in which process).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <memory>
#include <stdexcept>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::task::testing {

inline std::shared_ptr<TaskKindRegistry> test_task_kinds() {
  using namespace ostrel::tasks;
  auto kinds = std::make_shared<TaskKindRegistry>();
  kinds->add<ListFontsTask>([](const ListFontsTaskArgs&, std::shared_ptr<TaskUpdateSink>)
                                -> asio::awaitable<std::expected<ListFontsTaskResult, TaskError>> {
    co_return ListFontsTaskResult{{"Mono", "Sans"}};
  });
  kinds->add<RecoverMediaTask>([](const RecoverMediaTaskArgs& args, std::shared_ptr<TaskUpdateSink> sink)
                                   -> asio::awaitable<std::expected<RecoverMediaTaskResult, TaskError>> {
    for (int i = 1; i <= 3; ++i) co_await sink->send(make_task_update(RecoverMediaTaskUpdate{0.25f * float(i)}));
    if (args.path.text == "/slow" || args.path.text == "/hang") {
      // Ends only when the request is cancelled, which abandons this run.
      async::CancellationToken never;
      co_await never.cancelled();
    }
    co_return RecoverMediaTaskResult{4.5};
  });
  kinds->add<ReadDiskStatsTask>([](const ReadDiskStatsTaskArgs& args, std::shared_ptr<TaskUpdateSink>)
                                    -> asio::awaitable<std::expected<DiskStats, TaskError>> {
    if (!args.paths.empty() && args.paths[0].text == "/crash") std::abort();
    if (!args.paths.empty() && args.paths[0].text == "/throw") throw std::runtime_error("disk went away");
    if (!args.paths.empty() && (args.paths[0].text == "/hang" || args.paths[0].text == "/block")) {
      if (args.paths.size() > 1) {
        const int fd = ::open(args.paths[1].text.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string line = std::to_string(::getpid()) + "\n";
        if (fd >= 0) (void)!::write(fd, line.data(), line.size()), ::close(fd);
      }
      if (args.paths[0].text == "/block") {
        for (;;) ::pause();
      }
      async::CancellationToken never;
      co_await never.cancelled();
    }
    co_return DiskStats{};
  });
  return kinds;
}

}  // namespace ostrel::task::testing
