#pragma once
// The capture sources that the recorder's active target records, read from the store alone.
// (The automatic bindings of the project sources are in heuristics/source_binding.hpp.)
#include <expected>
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


}  // namespace ostrel::app::selectors
