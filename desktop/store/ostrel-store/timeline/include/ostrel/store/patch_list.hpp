#pragma once
// The node patches that one command produces, in the order in which they apply.
#include <vector>

#include "ostrel/store/gen/patches.hpp"

namespace ostrel::store {

using Patches = std::vector<GenericPatch>;

}  // namespace ostrel::store
