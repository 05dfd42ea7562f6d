#pragma once
// The capture sources that the recorder's active target records, read from the store alone.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::app::selectors {

struct ResolvedRecordingSource {
  std::string source;
  std::optional<store::SourceConfiguration> configuration;
  std::string project_source;
  capture_support::SourceKind kind;
};

// Why the target could not be resolved. The first two may change by themselves shortly (the
// target or the automatic bindings may not be in the store yet); `Other` names a target that
// does not match the store.
struct RecordingSourcesError {
  enum class Kind { MissingActiveTarget, UnbindedSource, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other only

  std::string text() const;
};

// The target's project sources in its order, each as the capture source it is bound to. Pure;
// the caller holds the store's read lock.
std::expected<std::vector<ResolvedRecordingSource>, RecordingSourcesError> resolve_project_recording_sources(
    const store::Root& root);

// The automatic bindings of the projects' sources: for every project, the capture source that
// each of its project sources should be bound to now (empty when none is to change). A project
// source is matched with the connected sources of its kind by its preferred affinities (or, when
// it has none, by those last used for that kind at its position), a match of an id or a name
// counting most and a default source a little more than another. Every capture source serves at
// most one project source of a project; sources already bound keep theirs and hold it from the
// others. Pure; the caller holds the store's read lock.
using SourceAutoBindings = std::map<std::string, std::map<std::string, std::string>>;
SourceAutoBindings compute_source_auto_bindings(const store::Root& root);

}  // namespace ostrel::app::selectors
