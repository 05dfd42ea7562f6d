#include "ostrel/async/spawn.hpp"

#include <exception>

#include "ostrel/log/log.hpp"

namespace ostrel::async::detail {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_detached_failure(const std::exception_ptr& error) {
  log::error("ostrel_async::spawn", "Detached task failed: {}", exception_text(error));
}

}  // namespace ostrel::async::detail
