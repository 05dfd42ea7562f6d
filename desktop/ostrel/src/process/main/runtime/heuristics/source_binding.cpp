/*
 * Proposes, for every project, which connected capture device each of its sources should use.
 * compute_auto_source_bindings gathers the connected devices once, then project_auto_bindings
 * scores every pair of project source and device with binding_score and hands out devices greedily
 * from the best score down. The score rests on remembered affinities, on the kind and on whether
 * the device is the default. A project source that is already bound gets no new entry.
 */
#include "process/main/runtime/heuristics/source_binding.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "ostrel/store/project_queries.hpp"

namespace ostrel::app::heuristics {

namespace {

using Kind = capture_support::SourceKind::Kind;

// The texts of a capture source that an affinity may name.
std::vector<const std::string*> affinity_keys(const store::Source& source) {
  // The pointers refer into `source`, which must outlive the result. A camera or microphone can be
  // named by id or by name, a screen by name only and system sound by id only.
  switch (source.kind.kind()) {
    case Kind::Camera:
    case Kind::Microphone:
      return {&source.id, &source.name};
    case Kind::Screen:
      return {&source.name};
    case Kind::SystemSound:
      return {&source.id};
  }
  return {};
}

// The project source's own affinities, or those remembered for its kind at its position.
const std::vector<std::string>& affinities_of(const store::ProjectSource& project_source, size_t position,
                                              const store::Activity& activity) {
  // Static, because the function returns a reference that must stay valid after the call.
  static const std::vector<std::string> kNone;
  if (!project_source.preferred_source_affinities.empty()) return project_source.preferred_source_affinities;
  size_t n = 0;
  for (const auto& latest : activity.latest_project_sources_configs) {
    if (latest.project_source_kind.kind() != project_source.kind.kind()) continue;
    // Only entries of the same kind advance the count, so the second microphone of a project
    // (position 1) takes the second remembered microphone, whatever lies between them.
    if (n++ == position) return latest.preferred_source_affinities;
  }
  return kNone;
}

std::map<std::string, std::string> project_auto_bindings(const store::Project& project,
                                                         const std::vector<const store::Source*>& connected,
                                                         const store::Activity& activity) {
  std::vector<BindingCandidate> candidates;
  std::map<Kind, size_t> seen_of_kind;
  for (const store::ProjectSource* project_source : store::project_sources_ordered(project)) {
    // Zero-based place among the project's sources of this kind; bound ones count too, so the
    // places do not shift once a source is bound.
    const size_t position = seen_of_kind[project_source->kind.kind()]++;
    const auto& affinities = affinities_of(*project_source, position, activity);
    for (const store::Source* source : connected) {
      const int score = binding_score(*source, *project_source, affinities);
      // A negative score rules the pair out altogether.
      if (score >= 0) candidates.push_back({source, project_source, score});
    }
  }
  // Equal scores keep their order of insertion: first by project source, then by device.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const BindingCandidate& a, const BindingCandidate& b) { return a.score > b.score; });

  std::map<std::string, std::string> bindings;
  std::set<const store::Source*> taken;
  for (const BindingCandidate& c : candidates) {
    if (const auto& bound = c.project_source->binded_source) {
      // A bound project source keeps its device, and only that one, from the others: every other
      // device of its kind is among its candidates too and must stay free for them.
      if (*bound == c.source->id) taken.insert(c.source);
      continue;
    }
    if (taken.contains(c.source) || bindings.contains(c.project_source->id)) continue;
    bindings.emplace(c.project_source->id, c.source->id);
    taken.insert(c.source);
  }
  return bindings;
}

}  // namespace

int binding_score(const store::Source& source, const store::ProjectSource& project_source,
                  const std::vector<std::string>& affinities) {
  int score = 0;
  for (const std::string* key : affinity_keys(source)) {
    // Each matching key adds to the score, so a microphone listed by both id and name counts
    // twice.
    if (std::find(affinities.begin(), affinities.end(), *key) != affinities.end()) score += kAffinityMatchScore;
  }
  if (source.kind.kind() != project_source.kind.kind()) return score + kOtherKindScore;
  const auto* screen = source.kind.get_if<capture_support::SourceKind::Screen>();
  const auto* wanted = project_source.kind.get_if<capture_support::SourceKind::Screen>();
  // A window offered for a whole display, or the reverse, keeps its affinity points but gets
  // nothing for being the default or another source.
  if (screen && wanted && screen->is_window != wanted->is_window) return score;
  return score + (source.is_default ? kDefaultSourceScore : kOtherSourceScore);
}

SourceAutoBindings compute_auto_source_bindings(const store::Root& root) {
  std::vector<const store::Source*> connected;
  for (const auto& [id, source] : root.app.sources) {
    if (source.status == capture_support::SourceStatus::Connected) connected.push_back(&source);
  }
  SourceAutoBindings out;
  // Each project is worked out on its own, so one device may be proposed in several projects, and
  // a project with no match still gets an empty map.
  for (const auto& [id, project] : root.projects) out.emplace(id, project_auto_bindings(project, connected, root.app.activity));
  return out;
}

}  // namespace ostrel::app::heuristics
