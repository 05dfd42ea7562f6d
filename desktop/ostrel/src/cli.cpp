#include "cli.hpp"

namespace ostrel::app {

std::string fmt_error(const std::string& text);

std::string usage_text() {
  return "usage: ostrel [dump-build-info | log [OPTIONS]]\n"
         "\n"
         "log options:\n"
         "  -s, --session <SESSION>                If provided, open the log for the given session (eg. 123456789)\n"
         "  -l, --list                             List all available sessions\n"
         "  -w, --watch                            Watch for new sessions, switching to the new one when available\n"
         "      --override-log-path <OVERRIDE_LOG_PATH>\n"
         "                                         If provided, the path to the log directory to open\n";
}

namespace {

std::expected<Command, std::string> parse_log(const std::vector<std::string>& args) {
  LogArgs out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string_view name) -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt_error("a value is required for '" + std::string(name) + "'"));
      return args[++i];
    };
    if (a == "-l" || a == "--list") {
      out.list = true;
    } else if (a == "-w" || a == "--watch") {
      out.watch = true;
    } else if (a == "-s" || a == "--session") {
      auto v = value("--session <SESSION>");
      if (!v) return std::unexpected(v.error());
      out.session = *v;
    } else if (a.starts_with("--session=")) {
      out.session = a.substr(10);
    } else if (a == "--override-log-path") {
      auto v = value("--override-log-path <OVERRIDE_LOG_PATH>");
      if (!v) return std::unexpected(v.error());
      out.override_log_path = *v;
    } else if (a.starts_with("--override-log-path=")) {
      out.override_log_path = a.substr(20);
    } else if (a == "-h" || a == "--help") {
      return Help{};
    } else {
      return std::unexpected(fmt_error("unexpected argument '" + a + "' found"));
    }
  }
  return out;
}

}  // namespace

std::string fmt_error(const std::string& text) { return "error: " + text + "\n\n" + usage_text(); }

std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return NoRole{};
  if (args[0] == "log") return parse_log(args);
  if (args[0] == "dump-build-info") {
    if (args.size() > 1) return std::unexpected(fmt_error("unexpected argument '" + args[1] + "' found"));
    return DumpBuildInfo{};
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") return Help{};
  return std::unexpected(fmt_error("unrecognized subcommand '" + args[0] + "'"));
}

}  // namespace ostrel::app
