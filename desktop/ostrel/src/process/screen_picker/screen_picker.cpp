/*
 * Turns a mode string into one run of the picker: the mode is parsed, the outcome becomes a line
 * and a status, and the line is flushed before the status goes back to the caller.
 */
#include "process/screen_picker/screen_picker.hpp"

namespace ostrel::process::screen_picker {

namespace sp = ostrel::screen_picker;

PickerAnswer picker_answer(const std::expected<std::optional<sp::ScreenPickerSelection>, std::string>& outcome) {
  if (!outcome) return {sp::result_line(sp::PickerError{outcome.error()}) + "\n", 1};
  // Canceling still prints a line and counts as success, with status 0.
  if (!*outcome) return {sp::result_line(sp::Canceled{}) + "\n", 0};
  return {sp::result_line(**outcome) + "\n", 0};
}

int run_screen_picker_process(const std::string& mode, std::FILE* out) {
  auto parsed = sp::parse_mode(mode);
  if (!parsed) {
    std::fprintf(stderr, "Invalid mode: %s\n", mode.c_str());
    return 1;
  }
  const auto answer = picker_answer(sp::pick_screen(*parsed));
  std::fwrite(answer.line.data(), 1, answer.line.size(), out);
  std::fflush(out);
  return answer.status;
}

}  // namespace ostrel::process::screen_picker
