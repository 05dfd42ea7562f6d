#pragma once
// The test binary replaces the global operator new to record the largest single allocation, so
// that a test can show how much memory a peer made the process allocate.
#include <cstddef>

namespace ostrel::ipc::test {

// The largest size asked of operator new (any thread) since the last reset.
size_t largest_allocation();
void reset_largest_allocation();

}  // namespace ostrel::ipc::test
