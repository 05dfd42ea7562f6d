#pragma once
// Short names of the two content kinds, for the tests of presets and timeline resolution (one
// definition, since the tests of this folder compile in batches).
#include "ostrel/store/gen/types.hpp"

namespace ostrel::store::test_kinds {
inline constexpr auto Camera = VideoContentKind::Camera;
inline constexpr auto Screen = VideoContentKind::Screen;
}  // namespace ostrel::store::test_kinds
