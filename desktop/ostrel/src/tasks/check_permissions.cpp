// check_permissions: what the system allows now; the accessibility permission has nothing to
// check and is always granted, the system sound only when the caller includes it.
#include "ostrel/async/blocking.hpp"
#include "ostrel/capture/still.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

RunResult<CheckPermissionsTask> check_permissions_run(const ::ostrel::tasks::CheckPermissionsTaskArgs& args,
                                                      std::shared_ptr<TaskUpdateSink>) {
  using store::PermissionStatus;
  const auto status = [](bool allowed) { return allowed ? PermissionStatus::Granted : PermissionStatus::Denied; };
  ::ostrel::tasks::CheckPermissionsTaskResult result;
  result.camera = status(capture::check_camera_permission());
  result.microphone = status(capture::check_microphone_permission());
  result.screen = status(capture::check_screen_capture_permission());
  result.accessibility = PermissionStatus::Granted;
  result.system_sound = args.should_include_system_sound ? PermissionStatus::Granted : PermissionStatus::Deferred;
  co_return result;
}

}  // namespace ostrel::app::tasks
