#pragma once
// Starting a helper program with an argument vector (posix_spawnp, no shell) and waiting for it.
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::shell {

// Runs argv[0] (looked up in PATH) with the arguments exactly as given and returns its exit
// code (128 + the signal when it was killed), or the error of starting it.
using Launcher = std::function<std::expected<int, std::error_code>(const std::vector<std::string>& argv)>;

std::expected<int, std::error_code> spawn_and_wait(const std::vector<std::string>& argv);
// spawn_and_wait, as a Launcher.
Launcher system_launcher();
// Whether a program of this name is in PATH.
bool program_in_path(const std::string& name);

}  // namespace ostrel::shell
