#pragma once
// The `screen-picker` role: the picker windows, then one result line on standard output.
#include <cstdio>
#include <string>

#include "ostrel/screen_picker/picker.hpp"

namespace ostrel::process::screen_picker {

// The line the role prints for an outcome of the picking, and its exit status (1 for an error).
struct PickerAnswer {
  std::string line;  // with its "\n"
  int status = 0;
};
PickerAnswer picker_answer(const std::expected<std::optional<ostrel::screen_picker::ScreenPickerSelection>, std::string>& outcome);

// "Invalid mode: <mode>" on standard error and status 1 for an unknown mode; otherwise picks,
// prints the answer to `out` and returns its status.
int run_screen_picker_process(const std::string& mode, std::FILE* out = stdout);

}  // namespace ostrel::process::screen_picker
