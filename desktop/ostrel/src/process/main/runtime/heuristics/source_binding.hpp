#pragma once
// Automatic source bindings: for every project of the store, the capture source proposed for each
// of its project sources that has none yet.
//
// A connected capture source scores 1000 for every one of its texts (a camera's or microphone's
// id and name, a screen's name, the system sound's id) that equals one of the project source's
// affinities: its own, or when it has none, those remembered for the project source of its kind
// at the same position in the latest project. A source of the same kind adds 200 when it is the
// default device and 100 otherwise (a window offered for a display, or the reverse, adds
// nothing); a source of another kind subtracts 100000. Pairs scoring 0 or more are candidates,
// taken highest first (equal scores in the order of the project sources, then of the sources):
// each project source gets at most one proposal and each capture source goes to at most one
// project source of a project. A project source that is already bound gets no proposal and holds
// only the device it is bound to from the others.
//
// Pure: the caller holds the store's read lock.
#include <map>
#include <string>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::app::heuristics {

// One scored pair of a capture source and a project source.
struct BindingCandidate {
  const store::Source* source = nullptr;
  const store::ProjectSource* project_source = nullptr;
  int score = 0;
};

inline constexpr int kAffinityMatchScore = 1000;
inline constexpr int kDefaultSourceScore = 200;
inline constexpr int kOtherSourceScore = 100;
inline constexpr int kOtherKindScore = -100000;

// Project id -> (project source id -> capture source id); every project has an entry.
using SourceAutoBindings = std::map<std::string, std::map<std::string, std::string>>;

SourceAutoBindings compute_auto_source_bindings(const store::Root& root);

// The score of one pair for the given affinities (the project source's own, or the remembered
// ones); candidates score 0 or more.
int binding_score(const store::Source& source, const store::ProjectSource& project_source,
                  const std::vector<std::string>& affinities);

}  // namespace ostrel::app::heuristics
