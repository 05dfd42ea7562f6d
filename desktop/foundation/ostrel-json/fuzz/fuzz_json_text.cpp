// libFuzzer target for the text reader: any byte string must give a value or an error, never a
// crash, hang or runaway memory; a value printed and read again must give the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = ostrel::json::parse(text);
  auto content = ostrel::json::parse_content(text);
  if (tree.has_value() != content.has_value()) std::abort();
  if (!tree) {
    if (tree.error().text() != content.error().text()) std::abort();
    return 0;
  }
  std::string printed = ostrel::json::print(*tree);
  auto again = ostrel::json::parse(printed);
  if (!again || !(*again == *tree)) std::abort();
  if (ostrel::json::print(*again) != printed) std::abort();
  return 0;
}
