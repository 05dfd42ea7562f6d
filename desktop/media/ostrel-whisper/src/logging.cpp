#include <whisper.h>

#include <mutex>

#include "ostrel/log/log.hpp"
#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

std::string whisper_utf8_lossy(std::string_view bytes);

namespace {

constexpr std::string_view kWhisperLogTarget = "ostrel_whisper::whisper_sys_log";

// The length of the Unicode white space character that `s` starts with (or, with `back`, ends
// with), 0 when there is none. `s` is valid UTF-8.
size_t whisper_space_at(std::string_view s, bool back) {
  static constexpr std::string_view kWhisperMultiByteSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWhisperMultiByteSpaces) {
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

// Unicode white space removed at both ends.
std::string_view whisper_trim(std::string_view s) {
  while (size_t n = whisper_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = whisper_space_at(s, true)) s.remove_suffix(n);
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
