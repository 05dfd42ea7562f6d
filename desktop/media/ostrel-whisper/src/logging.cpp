#include <whisper.h>

#include <mutex>

#include "ostrel/log/log.hpp"
#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

std::string whisper_utf8_lossy(std::string_view bytes);

namespace {

constexpr std::string_view kWhisperLogTarget = "ostrel_whisper::whisper_sys_log";

std::string_view whisper_trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void whisper_engine_log_hook(ggml_log_level level, const char* text, void* user_data) {
  whisper_cpp_log_trampoline(static_cast<int>(level), text, user_data);
}

}  // namespace

void whisper_cpp_log_trampoline(int level, const char* text, void*) {
  if (text == nullptr) {
    log::error(kWhisperLogTarget, "whisper_cpp_log_trampoline: text is nullptr");
    return;
  }
  const std::string message(whisper_trim(whisper_utf8_lossy(text)));
  switch (level) {
    case 1: log::debug(kWhisperLogTarget, "{}", message); break;
    case 2: log::info(kWhisperLogTarget, "{}", message); break;
    case 3: log::warn(kWhisperLogTarget, "{}", message); break;
    case 4: log::error(kWhisperLogTarget, "{}", message); break;
    default:
      log::warn(kWhisperLogTarget, "whisper_cpp_log_trampoline: unknown log level {}: message: {}", level, message);
  }
}

void install_whisper_logging() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(whisper_engine_log_hook, nullptr); });
}

}  // namespace ostrel::whisper
