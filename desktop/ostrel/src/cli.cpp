#include "cli.hpp"

namespace ostrel::app {

struct CliCommand::Storage {
  MainCli main;
  ServiceCli service;
  LogArgs log;
  std::optional<std::string> override_log_path;
  ScreenOverlayCli overlay;
  int32_t region[4] = {0, 0, 0, 0};
  ScreenPickerCli picker;
  // The options whose presence makes an optional field present.
  CLI::Option* region_options[4] = {nullptr, nullptr, nullptr, nullptr};
};

CliCommand::CliCommand() : storage(std::make_unique<Storage>()) {}
CliCommand::~CliCommand() = default;
CliCommand::CliCommand(CliCommand&&) noexcept = default;
CliCommand& CliCommand::operator=(CliCommand&&) noexcept = default;

CliCommand build_cli_command(const std::string& program_name) {
  CliCommand command;
  auto& s = *command.storage;
  command.app = std::make_unique<CLI::App>("", program_name.empty() ? "ostrel" : program_name);
  CLI::App& app = *command.app;
  app.set_version_flag("-V,--version", std::string(kVersion));
  app.require_subcommand(1, 1);

  CLI::App* main = app.add_subcommand("main");
  main->add_option("-u,--ui", s.main.ui, "Target ui to run, could be 'bundled' or 'dev'")->type_name("UI");
  main->add_option("--template", s.main.template_,
                   "If `project_path` is provided but it doesn't point to an existing project, create a new "
                   "project starting from the given template")
      ->type_name("TEMPLATE");
  main->add_option("--tool", s.main.tool, "Which tool to focus on when starting Ostrel on a new project page")
      ->type_name("TOOL");
  main->add_flag("--recorder", s.main.recorder, "Open the recorder when starting Ostrel");
  main->add_flag("--preview-first-take", s.main.preview_first_take,
                 "When specified, Ostrel will try to open the preview dialog for the first available take");
  main->add_flag("--create-if-not-exist", s.main.create_if_not_exist,
                 "When specified, Ostrel will try to create the project if it doesn't exist");
  main->add_option("target", s.main.target,
                   "If provided, the path to the project (directory) to open (or to save to) or a deep link to "
                   "open")
      ->type_name("TARGET");

  CLI::App* service = app.add_subcommand("service");
  service->add_option("--service", s.service.service, "Service to run")->type_name("SERVICE")->required();
  service->add_option("--ipc", s.service.ipc, "IPC address to connect to")->type_name("IPC")->required();
  service->add_flag("--enable-gpu", s.service.enable_gpu, "Enable GPU-based acceleration");

  CLI::App* log = app.add_subcommand("log");
  log->add_option("-s,--session", s.log.session, "If provided, open the log for the given session (eg. 123456789)")
      ->type_name("SESSION");
  log->add_flag("-l,--list", s.log.list, "List all available sessions");
  log->add_flag("-w,--watch", s.log.watch, "Watch for new sessions, switching to the new one when available");
  log->add_option("--override-log-path", s.override_log_path, "If provided, the path to the log directory to open")
      ->type_name("OVERRIDE_LOG_PATH");

  app.add_subcommand("dump-build-info");

  CLI::App* overlay = app.add_subcommand("screen-overlay", "Launches the screen overlay for the given target");
  overlay->add_option("--target", s.overlay.target, "Target to overlay: 'screen' or 'window'")
      ->type_name("TARGET")
      ->required();
  overlay->add_option("--target-id", s.overlay.target_id,
                      "ID of the target to overlay: - 'screen': the UUID of the display - 'window': the window ID "
                      "(eg. 158010)")
      ->type_name("TARGET_ID")
      ->required();
  s.region_options[0] =
      overlay->add_option("--region-x", s.region[0], "Region to overlay: x, y, width, height")->type_name("REGION_X");
  s.region_options[1] = overlay->add_option("--region-y", s.region[1])->type_name("REGION_Y");
  s.region_options[2] = overlay->add_option("--region-width", s.region[2])->type_name("REGION_WIDTH");
  s.region_options[3] = overlay->add_option("--region-height", s.region[3])->type_name("REGION_HEIGHT");

  CLI::App* picker = app.add_subcommand("screen-picker");
  picker->add_option("--mode", s.picker.mode, "Mode for the picker to use: 'region', 'window', 'screen'")
      ->type_name("MODE")
      ->required();
  return command;
}

namespace {

CLI::ParseError missing_argument(std::string_view id) {
  return CLI::RequiredError("The following required argument was not provided: " + std::string(id),
                            CLI::ExitCodes::RequiredError);
}

// A required field has a value when its option was matched.
std::expected<std::string, CLI::ParseError> required(const CLI::App& sub, std::string_view option, std::string_view id,
                                                     const std::string& value) {
  if (sub.count(std::string(option)) == 0) return std::unexpected(missing_argument(id));
  return value;
}

}  // namespace

std::expected<Cli, CLI::ParseError> parse_cli(const CliCommand& command) {
  const auto& s = *command.storage;
  auto chosen = command.app->get_subcommands();
  if (chosen.empty()) {
    return std::unexpected(
        CLI::RequiredError("A subcommand is required but one was not provided.", CLI::ExitCodes::RequiredError));
  }
  const CLI::App& sub = *chosen.front();
  const std::string& name = sub.get_name();
  if (name == "main") return s.main;
  if (name == "service") {
    ServiceCli out;
    auto service = required(sub, "--service", "service", s.service.service);
    if (!service) return std::unexpected(service.error());
    auto ipc = required(sub, "--ipc", "ipc", s.service.ipc);
    if (!ipc) return std::unexpected(ipc.error());
    out.service = *service;
    out.ipc = *ipc;
    out.enable_gpu = s.service.enable_gpu;
    return out;
  }
  if (name == "log") {
    LogArgs out = s.log;
    if (s.override_log_path) out.override_log_path = std::filesystem::path(*s.override_log_path);
    return out;
  }
  if (name == "dump-build-info") return DumpBuildInfoCli{};
  if (name == "screen-overlay") {
    ScreenOverlayCli out;
    auto target = required(sub, "--target", "target", s.overlay.target);
    if (!target) return std::unexpected(target.error());
    auto target_id = required(sub, "--target-id", "target_id", s.overlay.target_id);
    if (!target_id) return std::unexpected(target_id.error());
    out.target = *target;
    out.target_id = *target_id;
    std::optional<int32_t>* fields[4] = {&out.region_x, &out.region_y, &out.region_width, &out.region_height};
    for (int i = 0; i < 4; ++i) {
      if (s.region_options[i]->count() > 0) *fields[i] = s.region[i];
    }
    return out;
  }
  if (name == "screen-picker") {
    auto mode = required(sub, "--mode", "mode", s.picker.mode);
    if (!mode) return std::unexpected(mode.error());
    return ScreenPickerCli{*mode};
  }
  return std::unexpected(
      CLI::ExtrasError("The subcommand '" + name + "' wasn't recognized", CLI::ExitCodes::ExtrasError));
}

}  // namespace ostrel::app
