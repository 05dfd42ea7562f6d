#include "ostrel/capture_support/capture_support.hpp"

#include <array>

#include "ostrel/async/select.hpp"

namespace ostrel::capture_support {

size_t match_field_capture_source(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "id", "name", "kind", "status", "supported_configurations", "is_default", "transport"};
  for (size_t i = 0; i < kNames.size(); ++i)
    if (name == kNames[i]) return i;
  return kNames.size();
}

asio::awaitable<size_t> select_medias_ready_tick(const async::CancellationToken& a,
                                                 const async::CancellationToken& b, async::Clock clock) {
  async::CancellationToken token_a = a, token_b = b;
  async::Timer sleep(clock, kMediasReadyPeriod);
  auto which = co_await async::select_random(token_a, token_b, sleep);
  co_return which.index();
}

}  // namespace ostrel::capture_support
