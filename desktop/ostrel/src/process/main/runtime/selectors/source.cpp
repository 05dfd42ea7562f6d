/*
 * Resolves the recorder's active target in two lookups for each project source: first in the
 * target's project for the binding, then in the app's sources for the kind. The result is all or
 * nothing, since the first id that fails a lookup ends the run with a RecordingSourcesError and
 * drops the entries gathered so far.
 */
#include "process/main/runtime/selectors/source.hpp"

namespace ostrel::app::selectors {

std::string RecordingSourcesError::text() const {
  switch (kind) {
    case Kind::MissingActiveTarget:
      return "missing active target";
    case Kind::UnbindedSource:
      return "unbinded source";
    case Kind::Other:
      break;
  }
  // Other breaks out of the switch to get here; the two fixed kinds have already returned and
  // leave message empty.
  return message;
}

std::expected<std::vector<ResolvedRecordingSource>, RecordingSourcesError> resolve_project_recording_sources(
    const store::Root& root) {
  using Kind = RecordingSourcesError::Kind;
  const auto& target = root.recorder.active_target;
  if (!target) return std::unexpected(RecordingSourcesError{Kind::MissingActiveTarget, {}});
  auto project = root.projects.find(target->project_id);
  if (project == root.projects.end())
    return std::unexpected(
        RecordingSourcesError{Kind::Other, "Requested to start recording with an invalid project target"});
  // A target without sources skips the loop and yields an empty vector, not an error.
  std::vector<ResolvedRecordingSource> out;
  for (const std::string& id : target->sources) {
    auto project_source = project->second.sources.find(id);
    if (project_source == project->second.sources.end())
      return std::unexpected(
          RecordingSourcesError{Kind::Other, "Requested to start recording with an invalid source target"});
    const auto& bound = project_source->second.binded_source;
    // Must come before the lookup below, which dereferences the binding.
    if (!bound) return std::unexpected(RecordingSourcesError{Kind::UnbindedSource, {}});
    auto source = root.app.sources.find(*bound);
    if (source == root.app.sources.end())
      return std::unexpected(
          RecordingSourcesError{Kind::Other, "Requested to start recording with an invalid source target"});
    out.push_back(ResolvedRecordingSource{*bound, project_source->second.preferred_source_configuration, id,
                                          source->second.kind});
  }
  return out;
}

}  // namespace ostrel::app::selectors
