#pragma once
// A private temporary folder for one test or benchmark, removed with everything in it when the
// object goes. OSTREL_TEST_KEEP (any value) keeps it for a look after a failure.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ostrel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder from " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    if (std::getenv("OSTREL_TEST_KEEP") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrel::test_support
