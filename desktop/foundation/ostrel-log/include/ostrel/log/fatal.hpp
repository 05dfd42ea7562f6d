#pragma once
// Program faults: states that correct code never reaches. The message is logged at error level
// and written to standard error, then the process aborts.
#include <string_view>

namespace ostrel {

[[noreturn]] void fatal(std::string_view message);

}  // namespace ostrel
