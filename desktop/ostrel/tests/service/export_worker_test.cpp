// The export kinds in the executable's task-worker child: requests that carry a whole project
// cross the pipe, run there and answer with their results and errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "ostrel/store/defaults.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "support.hpp"

namespace ostrel::service::testing {
namespace {

using task::TaskResultMessage;

class ExportWorkerTest : public ServiceFixture {};

TEST_F(ExportWorkerTest, TheExportKindsRunInTheTaskWorkerChild) {
  ::setenv("OSTREL_TEST_TASK_KINDS", "executable", 1);
  // The child inherits the environment when it is spawned, so the variable is set only around this
  // call and later children get the test kinds again.
  auto worker = spawn<TaskWorkerKind>();
  ::unsetenv("OSTREL_TEST_TASK_KINDS");
  auto rx = run(take_service_receiver(worker));
  ASSERT_TRUE(rx);
  store::Project project = store::project_new_default();
  project.id = "p1";
  project.name = "Child";
  const std::filesystem::path output = std::filesystem::path(dir) / "timeline.json";

  tasks::DevExportRenderTimelineTaskArgs timeline{project, task::TaskPath{output.string()}};
  // The first answer is awaited before the second request goes out, so each result can be matched
  // to its request by number.
  ASSERT_TRUE(run(service_send_main(
      worker, TaskWorkerMainMessage{request_of(1, "dev_export_render_timeline", task::make_task_args(timeline))})));
  auto written = next_result(*this, *rx);
  EXPECT_EQ(written.request_id, 1u);
  ASSERT_TRUE(written.result) << written.result.error().display();
  EXPECT_EQ((*written.result)->type_name(), "DevExportRenderTimelineTaskResult");
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Only the start of the file is compared: indented JSON with "layout" as its first key.
  EXPECT_TRUE(text.starts_with("{\n  \"layout\": ")) << text.substr(0, 40);

  tasks::ExportVideoTaskArgs video;
  video.project = project;
  video.output_path = task::TaskPath{(std::filesystem::path(dir) / "out.mp4").string()};
  video.resolution_multiplier = 1.0;
  video.fps = 30;
  // The project has no scene with this id, so the export has to be refused.
  video.range = store::ExportVideoRange::Scene{"gone"};
  ASSERT_TRUE(run(
      service_send_main(worker, TaskWorkerMainMessage{request_of(2, "export_video", task::make_task_args(video))})));
  auto refused = next_result(*this, *rx);
  EXPECT_EQ(refused.request_id, 2u);
  ASSERT_FALSE(refused.result);
  // The error is compared as a whole, so its kind must survive the way back from the child as well
  // as its text.
  EXPECT_EQ(refused.result.error(), task::TaskError::other("Scene with ID gone not found in project"));
  // The refusal must leave no output file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "out.mp4"));

  run(service_terminate(worker, std::chrono::seconds(30)));
  // The first flag stands for a clean exit and the second for an end that was asked for, so a
  // child that was killed or left by itself would not match.
  EXPECT_EQ(run(service_wait_exited(worker)), ServiceStatus::exited(true, true));
}

}  // namespace
}  // namespace ostrel::service::testing
