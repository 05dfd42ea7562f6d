#include "ostrel/log/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "ostrel/log/log.hpp"

namespace ostrel {

void fatal(std::string_view message) {
  log::write(log::Level::Error, "ostrel::fatal", std::string(message));
  std::fprintf(stderr, "fatal: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel
