#pragma once
// The installed font families, through fontconfig.
#include <string>
#include <vector>

#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kListFontsTarget = "ostrel::tasks::list_fonts";

// The family names as the font list shows them: names that are not valid UTF-8 dropped (with a
// warning), sorted by their full Unicode lower-case form (stable), neighbours equal without
// regard to ASCII case dropped after the first, empty names dropped.
std::vector<std::string> font_list_from_families(std::vector<std::string> families);

// The first family name of every font fontconfig knows, in its order.
std::vector<std::string> system_font_families();

}  // namespace ostrel::app::tasks
