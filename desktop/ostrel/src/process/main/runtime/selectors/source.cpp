#include "process/main/runtime/selectors/source.hpp"

#include <algorithm>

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
  std::vector<ResolvedRecordingSource> out;
  for (const std::string& id : target->sources) {
    auto project_source = project->second.sources.find(id);
    if (project_source == project->second.sources.end())
      return std::unexpected(
          RecordingSourcesError{Kind::Other, "Requested to start recording with an invalid source target"});
    const auto& bound = project_source->second.binded_source;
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

namespace {

constexpr int kAffinityMatch = 1000;
constexpr int kOtherKind = -100000;
constexpr int kDefaultSource = 200;
constexpr int kOtherSource = 100;

// The texts of a capture source that an affinity may name.
std::vector<const std::string*> affinity_keys(const store::Source& source) {
  switch (source.kind.kind()) {
    case capture_support::SourceKind::Kind::Camera:
    case capture_support::SourceKind::Kind::Microphone:
      return {&source.id, &source.name};
    case capture_support::SourceKind::Kind::Screen:
      return {&source.name};
    case capture_support::SourceKind::Kind::SystemSound:
      return {&source.id};
  }
  return {};
}

int binding_score(const store::Source& source, const store::ProjectSource& project_source,
                  const std::vector<std::string>& affinities) {
  int score = 0;
  for (const std::string* key : affinity_keys(source))
    for (const auto& affinity : affinities)
      if (*key == affinity) score += kAffinityMatch;
  if (source.kind.kind() != project_source.kind.kind()) return score + kOtherKind;
  const auto* screen = source.kind.get_if<capture_support::SourceKind::Screen>();
  const auto* wanted = project_source.kind.get_if<capture_support::SourceKind::Screen>();
  if (screen && wanted && screen->is_window != wanted->is_window) return score;
  return score + (source.is_default ? kDefaultSource : kOtherSource);
}

std::map<std::string, std::string> project_auto_bindings(const store::Project& project,
                                                         const std::vector<const store::Source*>& connected,
                                                         const store::Activity& activity) {
  std::vector<const store::ProjectSource*> ordered;
  for (const auto& [id, source] : project.sources) ordered.push_back(&source);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const store::ProjectSource* a, const store::ProjectSource* b) { return a->seq < b->seq; });

  struct Pair {
    int score;
    const store::ProjectSource* project_source;
    const store::Source* source;
  };
  std::vector<Pair> pairs;
  std::map<capture_support::SourceKind::Kind, size_t> seen_of_kind;
  for (const store::ProjectSource* project_source : ordered) {
    const size_t position = seen_of_kind[project_source->kind.kind()]++;
    const std::vector<std::string>* affinities = &project_source->preferred_source_affinities;
    static const std::vector<std::string> kNone;
    if (affinities->empty()) {
      affinities = &kNone;
      size_t n = 0;
      for (const auto& latest : activity.latest_project_sources_configs) {
        if (latest.project_source_kind.kind() != project_source->kind.kind()) continue;
        if (n++ == position) {
          affinities = &latest.preferred_source_affinities;
          break;
        }
      }
    }
    for (const store::Source* source : connected) {
      const int score = binding_score(*source, *project_source, *affinities);
      if (score >= 0) pairs.push_back({score, project_source, source});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.score > b.score; });

  std::map<std::string, std::string> bindings;
  std::vector<const store::Source*> used;
  auto is_used = [&](const store::Source* source) { return std::find(used.begin(), used.end(), source) != used.end(); };
  for (const Pair& pair : pairs) {
    if (pair.project_source->binded_source) {
      used.push_back(pair.source);
      continue;
    }
    if (is_used(pair.source) || bindings.contains(pair.project_source->id)) continue;
    bindings.emplace(pair.project_source->id, pair.source->id);
    used.push_back(pair.source);
  }
  return bindings;
}

}  // namespace

SourceAutoBindings compute_source_auto_bindings(const store::Root& root) {
  std::vector<const store::Source*> connected;
  for (const auto& [id, source] : root.app.sources)
    if (source.status == capture_support::SourceStatus::Connected) connected.push_back(&source);
  SourceAutoBindings out;
  for (const auto& [id, project] : root.projects)
    out.emplace(id, project_auto_bindings(project, connected, root.app.activity));
  return out;
}

}  // namespace ostrel::app::selectors
