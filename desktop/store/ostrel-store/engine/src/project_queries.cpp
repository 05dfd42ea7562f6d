/*
 * Read-only lookups over a project: its scenes and sources in sorted order, and the project
 * sources behind a group of clips.
 */
#include "ostrel/store/project_queries.hpp"

#include "ostrel/log/log.hpp"
#include "ostrel/store_core/sequence.hpp"

namespace ostrel::store {

// The pointers refer to the project's own scenes and are valid only while those stay in place.
std::vector<const Scene*> project_scenes_ordered(const Project& project) {
  return store_core::sorted_map_values(project.scenes);
}

std::vector<const ProjectSource*> project_sources_ordered(const Project& project) {
  return store_core::sorted_map_values(project.sources);
}

// A clip leads to its source through its medium; clips sharing a source add it once.
std::set<std::string> collect_clip_project_sources(const Project& project, const std::map<std::string, Clip>& clips) {
  std::set<std::string> out;
  for (const auto& [id, clip] : clips) {
    auto media = project.medias.find(clip.media);
    if (media == project.medias.end()) {
      log::warn("ostrel_store::store::project", "Clip {} is attached to a media that does not exist {}", clip.id,
                clip.media);
      continue;
    }
    if (media->second.project_source) out.insert(*media->second.project_source);
  }
  return out;
}

}  // namespace ostrel::store
