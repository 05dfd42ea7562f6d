// The default project.
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"

namespace ostrel::store {

// Only the timeline and the render target are filled here; the other fields keep their own initial
// values.
Project project_new_default() {
  Project project;
  project.timeline = project_timeline_default();
  project.render_target = render_target_default();
  return project;
}

}  // namespace ostrel::store
