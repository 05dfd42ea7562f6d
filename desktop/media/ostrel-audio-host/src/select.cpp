/*
 * Picks the audio back end once per process, on the first call, and returns the same host
 * afterwards. The null host is used when OSTREL_AUDIO_HOST is exactly "null" or when the
 * PulseAudio probe fails.
 */
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "ostrel/audio_host/host.hpp"
#include "ostrel/audio_host/null_host.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_host {

AudioHostPtr default_host() {
  static std::once_flag once;
  static AudioHostPtr host;
  std::call_once(once, [] {
    const char* choice = std::getenv("OSTREL_AUDIO_HOST");
    // The null test must come first, as a string_view cannot be built from a null pointer.
    if (choice && std::string_view(choice) == "null") {
      log::info("ostrel_audio_host", "Using the null audio host (OSTREL_AUDIO_HOST=null)");
      host = NullHost::create(NullHost::standard_devices(), "Null Output");
      return;
    }
    auto pulse = pulse_host_new();
    if (pulse) {
      host = *pulse;
      return;
    }
    log::warn("ostrel_audio_host", "No PulseAudio server is reachable ({}), using the null audio host",
              pulse.error().message);
    host = NullHost::create(NullHost::standard_devices(), "Null Output");
  });
  return host;
}

}  // namespace ostrel::audio_host
