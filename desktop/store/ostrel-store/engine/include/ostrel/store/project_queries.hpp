#pragma once
// Read-only views of a project that several components share: its scenes and project sources in
// their stored order, and the project sources that a take's clips depend on.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrel/store/gen/project.hpp"

namespace ostrel::store {

// The scenes (project sources) of a project ordered by `seq`, compared byte by byte with a
// proper prefix first, ties by `id`. The pointers live as long as the project is unchanged.
std::vector<const Scene*> project_scenes_ordered(const Project& project);
std::vector<const ProjectSource*> project_sources_ordered(const Project& project);

// The ids of the project sources whose media the clips use. A clip whose media is not in the
// project is logged as a warning and adds nothing; a media without a project source adds nothing.
std::set<std::string> collect_clip_project_sources(const Project& project, const std::map<std::string, Clip>& clips);

}  // namespace ostrel::store
