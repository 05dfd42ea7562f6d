#pragma once
// The affinities of a capture source: the strings by which a project source recognises the
// machine source it was bound to, when sources come and go.
#include <string>
#include <vector>

#include "ostrel/store/gen/capture.hpp"

namespace ostrel::store {

// A camera or microphone: its id, then its name; a screen (or window): its name; the system
// sound: its id. Always one or two entries.
std::vector<std::string> source_affinities(const Source& source);

}  // namespace ostrel::store
