#include "service/types/select.hpp"

#include <optional>
#include <random>

namespace ostrel::service {

namespace {
std::optional<SelectRng>& slot() {
  thread_local std::optional<SelectRng> rng;
  return rng;
}
}  // namespace

SelectRng& thread_select_rng() {
  auto& rng = slot();
  if (!rng) {
    std::random_device entropy;
    rng.emplace(entropy(), entropy());
  }
  return *rng;
}

void seed_thread_select_rng(uint32_t one, uint32_t two) { slot().emplace(one, two); }

}  // namespace ostrel::service
