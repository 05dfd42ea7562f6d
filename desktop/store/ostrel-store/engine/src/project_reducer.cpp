// The project reducer: offers the command to each family of cases, then hands it down to the
// project's children.
#include "project_reducer_internal.hpp"

namespace ostrel::store {

ReduceResult project_handle_command(const Project& project, const Root& root, const std::string& project_id,
                                    const GenericCommand& command, Patches& patches) {
  ProjectCtx ctx{project, root, project_id, command, patches};
  std::optional<ReduceResult> handled = project_timeline_cases(ctx);
  if (!handled) handled = project_structure_cases(ctx);
  if (handled && !*handled) return *handled;
  if (ctx.ended_early) return {};
  return project_dispatch_command(project, root, project_id, command, patches);
}

}  // namespace ostrel::store
