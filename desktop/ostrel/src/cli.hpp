#pragma once
// The command line of the executable: the command "ostrel" with its six subcommands, declared on
// CLI11, and the conversion of what the parser matched into `Cli`.
//
// The program entry (entry.hpp) tries a command line as given and, when that is refused, once more
// with "main" put in front; what the parser prints and the exit status it ends with are decided
// there, since CLI11's own exit codes are not the program's.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "process_log.hpp"

namespace ostrel::app {

inline constexpr std::string_view kVersion = "0.21.3";

struct MainCli {
  std::optional<std::string> ui;
  std::optional<std::string> template_;
  std::optional<std::string> tool;
  bool recorder = false;
  bool preview_first_take = false;
  bool create_if_not_exist = false;
  std::optional<std::string> target;
  friend bool operator==(const MainCli&, const MainCli&) = default;
};

struct ServiceCli {
  std::string service;
  std::string ipc;
  bool enable_gpu = false;
  friend bool operator==(const ServiceCli&, const ServiceCli&) = default;
};

struct DumpBuildInfoCli {
  friend bool operator==(const DumpBuildInfoCli&, const DumpBuildInfoCli&) = default;
};

struct ScreenOverlayCli {
  std::string target;
  std::string target_id;
  std::optional<int32_t> region_x, region_y, region_width, region_height;
  friend bool operator==(const ScreenOverlayCli&, const ScreenOverlayCli&) = default;
};

struct ScreenPickerCli {
  std::string mode;
  friend bool operator==(const ScreenPickerCli&, const ScreenPickerCli&) = default;
};

// In the order of the subcommands.
using Cli = std::variant<MainCli, ServiceCli, LogArgs, DumpBuildInfoCli, ScreenOverlayCli, ScreenPickerCli>;

// The declared command and the storage its arguments are matched into. Built afresh for every
// parse attempt.
struct CliCommand {
  std::unique_ptr<CLI::App> app;
  struct Storage;
  std::unique_ptr<Storage> storage;

  CliCommand();
  ~CliCommand();
  CliCommand(CliCommand&&) noexcept;
  CliCommand& operator=(CliCommand&&) noexcept;
};

// `program_name` is what usage and help show (the file name of the program path).
CliCommand build_cli_command(const std::string& program_name);

// Converts the matches of a successful parse. Fails with "A subcommand is required but one was
// not provided.", "The subcommand '<name>' wasn't recognized" or "The following required argument
// was not provided: <id>".
std::expected<Cli, CLI::ParseError> parse_cli(const CliCommand& command);

}  // namespace ostrel::app
