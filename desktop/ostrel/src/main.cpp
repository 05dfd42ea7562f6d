// The ostrel executable. For now it knows one role: printing its build information.
#include <cstdio>
#include <string>
#include <string_view>

#include "build_info.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace {

ostrel::json::Value build_info() {
  using ostrel::json::Object;
  Object o;
  o.insert("name", "ostrel");
  o.insert("version", ostrel::build::kVersion);
  o.insert("git_commit", ostrel::build::kGitCommit);
  o.insert("build_type", ostrel::build::kBuildType);
  o.insert("compiler", ostrel::build::kCompiler);
  o.insert("target", ostrel::build::kTarget);
  return o;
}

int usage() {
  std::fputs("usage: ostrel [dump-build-info]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return usage();
  if (argc == 2 && std::string_view(argv[1]) != "dump-build-info") return usage();
  std::string text = ostrel::json::print_pretty(build_info());
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
