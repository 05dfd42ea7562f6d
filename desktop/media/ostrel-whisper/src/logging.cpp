/*
 * Routes whisper.cpp's log output into the application log under one target. Installing registers
 * a hook with the engine, and the hook hands each message to the trampoline, which repairs and
 * trims the text and picks the severity.
 */
#include <whisper.h>

#include <mutex>

#include "ostrel/log/log.hpp"
#include "ostrel/text/space.hpp"
#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

std::string whisper_utf8_lossy(std::string_view bytes);

namespace {

constexpr std::string_view kWhisperLogTarget = "ostrel_whisper::whisper_sys_log";


void whisper_engine_log_hook(ggml_log_level level, const char* text, void* user_data) {
  whisper_cpp_log_trampoline(static_cast<int>(level), text, user_data);
}

}  // namespace

void whisper_cpp_log_trampoline(int level, const char* text, void*) {
  // Must come before the conversion below, since building a string_view from a null pointer is
  // undefined.
  if (text == nullptr) {
    log::error(kWhisperLogTarget, "whisper_cpp_log_trampoline: text is nullptr");
    return;
  }
  const std::string message(ostrel::text::trim_unicode_space(whisper_utf8_lossy(text)));
  switch (level) {
    case 1: log::debug(kWhisperLogTarget, "{}", message); break;
    case 2: log::info(kWhisperLogTarget, "{}", message); break;
    case 3: log::warn(kWhisperLogTarget, "{}", message); break;
    case 4: log::error(kWhisperLogTarget, "{}", message); break;
    // Other levels, 0 or 5 for instance, are still logged, as warnings carrying the number.
    default:
      log::warn(kWhisperLogTarget, "whisper_cpp_log_trampoline: unknown log level {}: message: {}", level, message);
  }
}

void install_whisper_logging() {
  static std::once_flag once;
  // Repeated or concurrent calls register the hook once.
  std::call_once(once, [] { whisper_log_set(whisper_engine_log_hook, nullptr); });
}

}  // namespace ostrel::whisper
