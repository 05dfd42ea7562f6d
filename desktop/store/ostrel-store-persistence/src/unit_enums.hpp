#pragma once
// Unit-only enumerations whose store and persisted forms have the same variants in the same
// order convert by position; the mapping tests check the names of every such pair.
#include <type_traits>

namespace ostrel::store_persistence {

template <class To, class From>
  requires std::is_enum_v<To> && std::is_enum_v<From>
To same_unit(From v) {
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(v));
}

}  // namespace ostrel::store_persistence
