// request_permissions: sends the user to the system's settings of one permission. `granted`
// says whether that page could be opened; the permission itself is learned by a later check.
#include "ostrel/capture/still.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

RunResult<RequestPermissionsTask> request_permissions_run(const ::ostrel::tasks::RequestPermissionsTaskArgs& args,
                                                          std::shared_ptr<TaskUpdateSink>) {
  using Kind = ::ostrel::tasks::RequestPermissionsTaskArgs::Kind;
  bool granted = true;
  switch (args.kind) {
    case Kind::Screen: granted = capture::open_screen_capture_privacy_settings(); break;
    case Kind::Camera: granted = capture::open_camera_privacy_settings(); break;
    case Kind::Microphone: granted = capture::open_microphone_privacy_settings(); break;
    case Kind::Accessibility:
    case Kind::SystemSound: break;
  }
  co_return ::ostrel::tasks::RequestPermissionsTaskResult{granted};
}

}  // namespace ostrel::app::tasks
