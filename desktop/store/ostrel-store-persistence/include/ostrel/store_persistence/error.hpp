#pragma once
// Errors of the persistence operations: the database layer's error values, which carry SQLite's
// message, or the JSON reader's text for a column that does not decode.
#include <expected>
#include <string>

#include "ostrel/json/error.hpp"
#include "ostrel/sqlite_manager/sqlite_manager.hpp"

namespace ostrel::store_persistence {

using Error = sqlite_manager::Error;

template <class T = void>
using Result = std::expected<T, Error>;

inline Error json_error(const json::Error& e) { return Error::other(e.text()); }

}  // namespace ostrel::store_persistence
