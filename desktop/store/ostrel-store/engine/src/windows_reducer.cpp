// The reducer of the windows node: the pages report where the recorder and teleprompter
// windows are; each report writes its window, also when nothing changed, and an absent
// window clears the field.
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"

namespace ostrel::store {

ReduceResult windows_handle_command(const Windows& windows, const GenericCommand& command, Patches& patches) {
  const CommandKind& kind = command.kind;
  const WindowsScope scope;
  WindowsPatchBuilder b = windows_patch_builder_new(windows, scope);
  if (const auto* recorder = kind.get_if<cmd::WindowsRecorderWindowUpdate>())
    windows_patch_set_recorder_window(b, recorder->window);
  else if (const auto* teleprompter = kind.get_if<cmd::WindowsTeleprompterWindowUpdate>())
    windows_patch_set_teleprompter_window(b, teleprompter->window);
  else
    return {};
  commit_windows_patch(b, patches);
  return {};
}

}  // namespace ostrel::store
