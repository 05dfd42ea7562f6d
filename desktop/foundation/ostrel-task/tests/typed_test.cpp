// Typed tasks: the runner's argument check, errors passing through, updates through the sink,
// and the checked conversions with their texts.
#include <gtest/gtest.h>

#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/typed.hpp"
#include "support.hpp"

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;

// The kind text and the arguments are set independently, so a test can pair a kind with the
// arguments of another task.
SharedTaskRequest request_with(std::string kind, std::unique_ptr<const TaskArgs> args) {
  auto r = std::make_shared<TaskRequest>();
  r->id = 1;
  r->kind = std::move(kind);
  r->args = std::move(args);
  return r;
}

class CollectingSink final : public TaskUpdateSink {
 public:
  asio::awaitable<void> send(SharedTaskUpdate update) override {
    updates.push_back(std::move(update));
    co_return;
  }
  std::vector<SharedTaskUpdate> updates;
};

TEST(TaskKindRunner, ArgumentsOfAnotherTypeEndTheRunBeforeItStarts) {
  asio::io_context io;
  bool ran = false;
  // Gives a good result if it is ever entered, so a failed outcome with `ran` still false can only
  // come from the check ahead of it.
  TaskRun<RecoverMediaTask> run = [&](const RecoverMediaTaskArgs&,
                                      std::shared_ptr<TaskUpdateSink>) -> asio::awaitable<std::expected<RecoverMediaTaskResult, TaskError>> {
    ran = true;
    co_return RecoverMediaTaskResult{1.0};
  };
  // The kind text fits the runner while the arguments hold ListFontsTaskArgs, so what is refused
  // is the type of the payload.
  auto outcome = ostrel::task::testing::run_to_end(
      io, task_kind_runner<RecoverMediaTask>(request_with("recover_media", make_task_args(ListFontsTaskArgs{})),
                                             std::make_shared<NullTaskUpdateSink>(), run));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TaskError::other("Invalid task arguments for task 'recover_media'"));
  EXPECT_FALSE(ran);
}

TEST(TaskKindRunner, ResultsUpdatesAndErrorsOfTheRun) {
  asio::io_context io;
  auto sink = std::make_shared<CollectingSink>();
  // Sends its update before it looks at the path, so both runs below add one to the shared sink,
  // the cancelled one included.
  TaskRun<RecoverMediaTask> run = [](const RecoverMediaTaskArgs& args, std::shared_ptr<TaskUpdateSink> to)
      -> asio::awaitable<std::expected<RecoverMediaTaskResult, TaskError>> {
    co_await to->send(make_task_update(RecoverMediaTaskUpdate{0.5f}));
    if (args.path.text == "cancel") co_return std::unexpected(TaskError::cancelled());
    co_return RecoverMediaTaskResult{12.5};
  };
  auto request = request_with("recover_media", make_task_args(RecoverMediaTaskArgs{"p", {"/m/a.mp4"}}));
  auto outcome = ostrel::task::testing::run_to_end(io, task_kind_runner<RecoverMediaTask>(request, sink, run));
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)->type_name(), "RecoverMediaTaskResult");
  // Two layers come off here: `*outcome` is the type-erased result, and the conversion gives an
  // expected around a pointer to the typed one. 12.5 and 0.5 are exact in binary, so plain
  // equality is enough.
  EXPECT_EQ((*task_result_into<RecoverMediaTask>(*outcome))->duration, 12.5);
  // Has to be checked before the second run, which uses the same sink and would make the count 2.
  ASSERT_EQ(sink->updates.size(), 1u);
  EXPECT_EQ(task_update_into<RecoverMediaTask>(sink->updates[0])->progress, 0.5f);

  // A cancelled run stays cancelled.
  auto cancelled = ostrel::task::testing::run_to_end(
      io, task_kind_runner<RecoverMediaTask>(
              request_with("recover_media", make_task_args(RecoverMediaTaskArgs{"p", {"cancel"}})), sink, run));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), TaskError::cancelled());
}

TEST(TaskConversions, CopyTheirOwnTypeAndRefuseOthers) {
  auto update = make_task_update(RecoverMediaTaskUpdate{0.25f});
  // The error names the type that was asked for, ListFontsTask, and not the RecoverMediaTaskUpdate
  // actually held.
  auto wrong_update = task_update_into<ListFontsTask>(update);
  ASSERT_FALSE(wrong_update);
  EXPECT_EQ(wrong_update.error().message, "update is not of type ostrel::tasks::list_fonts::ListFontsTask::Update");

  DiskStats stats;
  // A filled entry keeps the equality check below from passing on two default values.
  stats.entries.push_back(DiskStatsEntry{{"/"}, 100, 40});
  auto shared = make_task_result(stats);
  auto copy = task_result_into<ReadDiskStatsTask>(shared);
  ASSERT_TRUE(copy);
  EXPECT_EQ(**copy, stats);
  // Equal contents at a different address show that the conversion made a new object instead of
  // pointing into the shared result.
  EXPECT_NE(static_cast<const void*>(copy->get()), shared->as_any().value);

  auto wrong = task_result_into<ReadDiskStatsTask>(make_task_result(ListFontsTaskResult{{"Sans"}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Executor returned a result of unexpected type for task read_disk_stats");
}

}  // namespace
