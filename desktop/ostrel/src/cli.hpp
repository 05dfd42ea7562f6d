#pragma once
// The command line of the executable, as far as the roles built so far need it.
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "process_log.hpp"

namespace ostrel::app {

struct NoRole {};           // no subcommand
struct DumpBuildInfo {};
struct Help {};

using Command = std::variant<NoRole, LogArgs, DumpBuildInfo, Help>;

// Errors are the usage text to print.
std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace ostrel::app
