#include "process/main/args.hpp"

namespace ostrel::app {

bool is_deep_link(std::string_view target) {
  return target.starts_with("ostrel://") || target.starts_with("ostrel-dev://");
}

std::expected<MainProcessArgs, std::string> main_process_args(const MainCli& cli) {
  MainProcessArgs out;
  if (cli.target) {
    if (is_deep_link(*cli.target)) out.deep_link = *cli.target;
    else out.project_path = *cli.target;
  }
  if (cli.ui) {
    auto target = parse_ui_target(*cli.ui);
    if (!target) return std::unexpected(target.error());
    out.ui_target = *target;
  }
  out.template_ = cli.template_;
  out.tool = cli.tool;
  out.recorder = cli.recorder;
  out.preview_first_take = cli.preview_first_take;
  out.create_if_not_exist = cli.create_if_not_exist;
  return out;
}

}  // namespace ostrel::app
