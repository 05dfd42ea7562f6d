#include "entry.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace ostrel::app {

namespace {

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "ostrel";
  return std::filesystem::path(argv.front()).filename().string();
}

struct Attempt {
  std::optional<Cli> cli;
  std::optional<CLI::ParseError> error;
  bool conversion_failed = false;
  CliCommand command;
};

Attempt attempt(const std::vector<std::string>& argv) {
  Attempt a{std::nullopt, std::nullopt, false, build_cli_command(program_name(argv))};
  // CLI11 takes the words after the program path in reverse order.
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::reverse(words.begin(), words.end());
  try {
    a.command.app->parse(words);
  } catch (const CLI::ParseError& e) {
    a.error = e;
    return a;
  }
  auto cli = parse_cli(a.command);
  if (!cli) {
    a.error = cli.error();
    a.conversion_failed = true;
    return a;
  }
  a.cli = std::move(*cli);
  return a;
}

bool is_help_request(const CLI::ParseError& e) {
  return e.get_name() == "CallForHelp" || e.get_name() == "CallForAllHelp" || e.get_name() == "CallForVersion";
}

}  // namespace

EntryParse parse_entry_arguments(const std::vector<std::string>& argv) {
  EntryParse out;
  if (auto first = attempt(argv); first.cli) {
    out.cli = std::move(first.cli);
    return out;
  }
  out.out += kInjectingMainLine;
  std::vector<std::string> with_main = argv.empty() ? std::vector<std::string>{"ostrel"} : argv;
  with_main.insert(with_main.begin() + 1, "main");
  auto second = attempt(with_main);
  if (second.cli) {
    out.cli = std::move(second.cli);
    return out;
  }
  // A conversion failure is worded against a newly built command; a parser error by the command
  // that raised it.
  CliCommand fresh = build_cli_command(program_name(argv));
  std::ostringstream o, e;
  const CLI::App& reporter = second.conversion_failed ? *fresh.app : *second.command.app;
  reporter.exit(*second.error, o, e);
  out.out += o.str();
  out.err += e.str();
  out.status = is_help_request(*second.error) ? kExitSuccess : kExitRefused;
  return out;
}

}  // namespace ostrel::app
