#pragma once
// Default names of scenes derived from another scene ("Scene 3" split gives "Scene 4"), going
// on from the numbers that the project's scene names already use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::store {

// The name for a new scene made from a scene named `base` (absent: unnamed), given the names
// of the project's scenes. The base's trailing number (a run of Unicode numeric characters)
// splits it into a prefix and a base number; the result is the prefix followed by one more
// than the larger of the base number and the highest number any name carries under that
// prefix. Without a base the prefix is "Scene". Never fails.
std::string default_scene_name(const std::optional<std::string>& base, const std::vector<std::string>& names);

// The number that `name` carries under `prefix`: the name begins with the trimmed prefix (byte
// for byte) and its last word is an optional sign and ASCII digits within the signed 32-bit
// range.
std::optional<std::int32_t> scene_name_number(std::string_view prefix, std::string_view name);

}  // namespace ostrel::store
