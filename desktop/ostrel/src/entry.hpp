#pragma once
// How the program entry reads its command line: the arguments as given first, and when the parser
// refuses them (no subcommand, a project path or deep link passed alone by the shell, a top-level
// option), once more with "main" put right after the program path.
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"

namespace ostrel::app {

inline constexpr std::string_view kInjectingMainLine = "Injecting 'main' subcommand\n";

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitServiceFailed = 1;
inline constexpr int kExitRefused = 2;        // a refused command line; a failing single-instance lock
inline constexpr int kExitHandOverFailed = 3;  // a second instance could not reach the running one
inline constexpr int kExitFatal = 101;

struct EntryParse {
  // The role to run; absent when the process ends with `status` after printing.
  std::optional<Cli> cli;
  int status = kExitSuccess;
  std::string out;  // for standard output, in order ("Injecting 'main' subcommand", help)
  std::string err;  // for standard error (the parser's error report)
};

// `argv` holds the program path first.
EntryParse parse_entry_arguments(const std::vector<std::string>& argv);

}  // namespace ostrel::app
