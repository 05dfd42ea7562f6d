// The ffmpeg command-line tool, which the media benchmarks use to make their recordings and to
// set a reference beside their own work. A failed run ends the benchmark: its figures would be
// meaningless.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel::bench {

inline void ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y " + args;
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace ostrel::bench
