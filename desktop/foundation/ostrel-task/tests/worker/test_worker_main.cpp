// A task-worker program for the child-process tests: reads one main-to-worker message per line
// on its standard input and answers with worker-to-main messages, one per line, on its standard
// output. Its kinds are those of test_kinds.hpp.
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/executor/in_process_worker.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/worker_protocol.hpp"
#include "test_kinds.hpp"

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;
namespace async = ostrel::async;
namespace json = ostrel::json;

// Held while a message, its newline and the flush go out, so messages written from different
// threads cannot mix within a line.
std::mutex out_mutex;

void write_message(const TaskWorkerServiceMessage& message) {
  auto tree = task_worker_service_message_to_tree(message);
  if (!tree) {
    ostrel::log::error("task_worker", "Failed to write message: {}", tree.error().text());
    return;
  }
  std::lock_guard lock(out_mutex);
  // Flushed each time, since a piped stdout is buffered in blocks and the reading process could
  // otherwise wait for a message already written.
  std::cout << json::print(*tree) << '\n' << std::flush;
}

// Sends updates of the request now running (a worker runs one at a time).
class StdoutSink final : public TaskUpdateSink {
 public:
  asio::awaitable<void> send(SharedTaskUpdate update) override {
    write_message(TaskUpdateMessage{current.load(), std::move(update)});
    co_return;
  }
  // send() is not told which request an update belongs to, so the id comes from here; it is 0
  // until the first request starts.
  std::atomic<TaskRequestId> current{0};
};

// Sets the id before the run starts, as the run may send updates at once, and writes the result
// after it ends. The shared pointers are taken by value because the coroutine can outlive the loop
// step that spawned it.
asio::awaitable<void> answer(std::shared_ptr<InProcessWorker> worker, std::shared_ptr<StdoutSink> sink,
                             SharedTaskRequest request) {
  sink->current = request->id;
  TaskOutcome outcome = co_await worker->run(request);
  write_message(TaskResultMessage{request->id, std::move(outcome)});
}

asio::awaitable<void> serve(async::Receiver<std::string> lines, std::shared_ptr<InProcessWorker> worker,
                            std::shared_ptr<StdoutSink> sink) {
  auto executor = co_await asio::this_coro::executor;
  while (auto line = co_await lines.recv()) {
    auto tree = json::from_text<json::Value>(*line);
    // Text that is no JSON is skipped without a log entry or an answer.
    if (!tree) continue;
    auto message = task_worker_main_message_from_tree(std::move(*tree));
    if (!message) {
      ostrel::log::error("task_worker", "Failed to read message: {}", message.error().text());
      continue;
    }
    if (auto* request = std::get_if<SharedTaskRequest>(&*message)) {
      ostrel::log::info("ostrel::service::services::task_worker", "Received task request: {}",
                        task_request_display(**request));
      // Spawned and not awaited, so that the loop goes on reading and a cancel line can reach the
      // worker while the run is still going.
      async::spawn_detached(executor, answer(worker, sink, *request));
    } else {
      async::spawn_detached(executor, worker->cancel_request(std::get<CancelTaskMessage>(*message).id));
    }
  }
}

}  // namespace

int main() {
  register_task_kind_payloads();
  auto kinds = ostrel::task::testing::test_task_kinds();

  asio::io_context io;
  auto sink = std::make_shared<StdoutSink>();
  auto worker = std::make_shared<InProcessWorker>(io.get_executor(), TaskTags{}, kinds, sink, async::Clock());
  auto [lines_tx, lines_rx] = async::Channel<std::string>(64);
  // std::getline blocks, so it gets a thread of its own and the io_context stays free. The thread
  // owns the sender, which goes away when input ends or a send fails.
  std::thread reader([tx = std::move(lines_tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line))
      if (!tx.blocking_send(line)) break;
  });
  // Must be queued before run(), which returns at once when the context has no work.
  async::spawn_detached(io.get_executor(), serve(std::move(lines_rx), worker, sink));
  io.run();
  reader.join();
  return 0;
}
