#pragma once
// A fresh folder for the local data and the runtime folder of this test process, removed
// afterwards; the variables it replaced come back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace ostrel::app::testing {

class Sandbox {
 public:
  Sandbox() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("ostrel-rt-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000));
    std::filesystem::create_directories(root_);
    for (auto& [name, previous] : saved_) {
      if (const char* old = std::getenv(name)) previous = old;
      ::setenv(name, root_.c_str(), 1);
    }
  }
  ~Sandbox() {
    for (auto& [name, previous] : saved_) {
      if (previous) ::setenv(name, previous->c_str(), 1);
      else ::unsetenv(name);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"XDG_DATA_HOME", std::nullopt},
                                                                   {"XDG_RUNTIME_DIR", std::nullopt}};
};

}  // namespace ostrel::app::testing
