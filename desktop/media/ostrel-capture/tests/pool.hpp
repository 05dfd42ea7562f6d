#pragma once
// A pool of this test process (its own scope, buffers reused at once).
#include <unistd.h>

#include <string>

#include "ostrel/capture/types.hpp"

namespace ostrel::capture::testing {

inline SharedPool test_pool() {
  shared_pool::SharedPoolConfig config;
  config.scope = "capturetest" + std::to_string(getpid());
  config.reuse_delay_ms = 0;
  return shared_pool::shared_pool_producer_new(config);
}

}  // namespace ostrel::capture::testing
