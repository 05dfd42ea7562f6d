// The sources and project sources the tests of automatic bindings and source resolution build
// their tables from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/capture_support/capture_support.hpp"
#include "ostrel/store/gen/types.hpp"

namespace ostrel::app::source_fixture {

// A device as the capture service reports it.
inline store::Source source(std::string id, capture_support::SourceKind kind, std::string name, bool is_default = false,
                            capture_support::SourceStatus status = capture_support::SourceStatus::Connected) {
  store::Source s;
  s.id = std::move(id);
  s.kind = std::move(kind);
  s.name = std::move(name);
  s.is_default = is_default;
  s.status = status;
  return s;
}

// A project's source at `seq`, preferring the devices of `affinities`, bound to `bound` if given.
inline store::ProjectSource project_source(std::string id, std::string seq, capture_support::SourceKind kind,
                                           std::vector<std::string> affinities = {},
                                           std::optional<std::string> bound = std::nullopt) {
  store::ProjectSource s;
  s.id = std::move(id);
  s.seq = store::LSeq{std::move(seq)};
  s.kind = std::move(kind);
  s.preferred_source_affinities = std::move(affinities);
  s.binded_source = std::move(bound);
  return s;
}

// A row of the automatic bindings' tables: the devices, the project's sources, the latest
// configurations, and the device proposed for each project source.
struct AutoBindingRow {
  const char* label;
  std::vector<store::Source> sources;
  std::vector<store::ProjectSource> project_sources;
  std::vector<store::LatestProjectSourceConfig> latest;
  std::map<std::string, std::string> expected;
};

}  // namespace ostrel::app::source_fixture
