#pragma once
// Reading the columns of a result row by name, with the storage classes each reading accepts,
// and decoding JSON columns.
#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/store_persistence/error.hpp"

namespace ostrel::store_persistence::detail {

inline std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The result column names of a statement, read once for all its rows.
class ColumnNames {
 public:
  explicit ColumnNames(const sqlite_manager::Statement& st) {
    names_.reserve(static_cast<size_t>(st.column_count()));
    for (int i = 0; i < st.column_count(); ++i) names_.emplace_back(st.column_name(i));
  }
  // The index of the column of that name, or -1.
  int index(std::string_view name) const {
    // Rows are mostly read column after column: the one after the last found is tried first.
    if (next_ < names_.size() && names_[next_] == name) return found(next_);
    // Most names differ in length or first byte: those are told apart without a comparison call.
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string& n = names_[i];
      if (n.size() == name.size() && (n.empty() || n[0] == name[0]) && n == name) return found(i);
    }
    return -1;
  }

 private:
  int found(size_t i) const {
    next_ = i + 1 < names_.size() ? i + 1 : 0;
    return static_cast<int>(i);
  }

  std::vector<std::string> names_;
  mutable size_t next_ = 0;
};

// A result column as a reader names it: by its name, looked up in the statement's columns, or
// by its place in a statement whose column list the reader wrote, with its name for messages
// (no lookup per value).
struct Col {
  Col(const char* n) : name(n) {}
  Col(std::string_view n) : name(n) {}
  Col(int i, std::string_view n) : index(i), name(n) {}
  int index = -1;
  std::string_view name;
};

class Row {
 public:
  explicit Row(sqlite_manager::Statement& st) : st_(st) {}
  // A row of a statement whose column names were read ahead.
  Row(sqlite_manager::Statement& st, const ColumnNames& names) : st_(st), names_(&names) {}

  // Every reading takes the column's value from SQLite once and reads its storage class and its
  // contents from that value, with what SQLite's column calls would give. The readings are
  // inlined into the loops over rows, where their results need no room in memory.

  // TEXT; NULL reads as empty text.
  Result<std::string> text(Col column) const {
    auto v = text_view(column);
    if (!v) return std::unexpected(v.error());
    return std::string(*v);
  }
  Result<std::optional<std::string>> opt_text(Col column) const {
    auto v = opt_text_view(column);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**v));
  }
  // The same readings without a copy, as views valid until the next step (for texts that are
  // decoded and not kept).
  [[gnu::always_inline]] Result<std::string_view> text_view(Col column) const {
    return read(column, SQLITE_TEXT, text_of, std::string_view());
  }
  [[gnu::always_inline]] Result<std::optional<std::string_view>> opt_text_view(Col column) const {
    return read(column, SQLITE_TEXT, [](sqlite3_value* v) { return std::optional<std::string_view>(text_of(v)); },
                std::optional<std::string_view>());
  }
  // REAL; NULL reads as 0.0.
  [[gnu::always_inline]] Result<double> real(Col column) const {
    return read(column, SQLITE_FLOAT, sqlite3_value_double, 0.0);
  }
  [[gnu::always_inline]] Result<std::optional<double>> opt_real(Col column) const {
    return read(column, SQLITE_FLOAT, [](sqlite3_value* v) { return std::optional<double>(sqlite3_value_double(v)); },
                std::optional<double>());
  }
  // INTEGER, keeping its low 32 bits; NULL reads as absent.
  [[gnu::always_inline]] Result<std::optional<int32_t>> opt_int32(Col column) const {
    return read(column, SQLITE_INTEGER, [](sqlite3_value* v) { return std::optional<int32_t>(low_32_bits(v)); },
                std::optional<int32_t>());
  }
  [[gnu::always_inline]] Result<int32_t> int32(Col column) const {
    return read(column, SQLITE_INTEGER, low_32_bits, int32_t{0});
  }
  // INTEGER; NULL reads as false.
  [[gnu::always_inline]] Result<bool> boolean(Col column) const {
    return read(column, SQLITE_INTEGER, [](sqlite3_value* v) { return sqlite3_value_int64(v) != 0; }, false);
  }
  // The text of a column that names a row's owner, as a view valid until the next step: none for
  // NULL or a BLOB, which never equal an owner's id, as in a query bound to that id.
  [[gnu::always_inline]] std::optional<std::string_view> key(Col column) const {
    const Cell c = cell(column);
    if (c.type != SQLITE_TEXT) return std::nullopt;
    return text_of(c.value);
  }
  // An optional integer as an optional boolean: 0 is false, anything else true.
  Result<std::optional<bool>> flag(Col column) const {
    auto v = opt_int32(column);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<bool>();
    return std::optional<bool>(**v != 0);
  }

 private:
  // A value of storage class `type` through `value_of`; NULL as `null_value`; any other class
  // refused with the column's name.
  template <class T, class ValueOf>
  [[gnu::always_inline]] Result<T> read(Col column, int type, ValueOf value_of, T null_value) const {
    const Cell c = cell(column);
    if (c.type == type) [[likely]]
      return value_of(c.value);
    if (c.type == SQLITE_NULL) return null_value;
    return std::unexpected(refused(column, type, c.type));
  }
  int column_index(Col column) const {
    if (column.index >= 0) {
      // A place given by the reader must be the place of that name in its own column list.
      assert(column.index < st_.column_count() && st_.column_name(column.index) == column.name);
      return column.index;
    }
    return names_ != nullptr ? names_->index(column.name) : st_.column_index(column.name);
  }
  // A TEXT value's bytes, as the statement's column_text_view() gives them.
  static std::string_view text_of(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    if (p == nullptr) return {};
    return std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)));
  }
  static int32_t low_32_bits(sqlite3_value* v) {
    return static_cast<int32_t>(static_cast<uint32_t>(sqlite3_value_int64(v)));
  }
  // A column's value in the current row and its storage class; kMissing for a name the
  // statement has no column of.
  static constexpr int kMissing = -1;
  struct Cell {
    sqlite3_value* value;
    int type;
  };
  [[gnu::always_inline]] Cell cell(Col column) const {
    const int i = column_index(column);
    if (i < 0) [[unlikely]]
      return {nullptr, kMissing};
    sqlite3_value* v = sqlite3_column_value(st_.raw(), i);
    return {v, sqlite3_value_type(v)};
  }
  // The error of a column that is missing (`type` kMissing) or holds another storage class than
  // the accepted one.
  [[gnu::cold, gnu::noinline]] static Error refused(Col column, int accepted, int type) {
    if (type == kMissing) return Error::other(fmt::format("no column found for name: {}", column.name));
    return Error::other(fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}",
                                    column.name, storage_class_name(accepted), storage_class_name(type)));
  }

  sqlite_manager::Statement& st_;
  const ColumnNames* names_ = nullptr;
};

template <class T>
Result<T> decode(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}

// decode() into `out`, a value as it is default-constructed, without moving the decoded value
// out of a result: read as json::from_text reads it, with the same outcome.
template <class T>
Result<> decode_into(std::string_view text, T& out) {
  json::TextReader r(text);
  json::TextDe de(r);
  if (auto st = json::Codec<T>::read(de, out); !st) return std::unexpected(json_error(r.fix_position(std::move(st.error()))));
  if (auto st = r.finish(); !st) return std::unexpected(json_error(st.error()));
  return {};
}

template <class T, class Text>
Result<std::optional<T>> decode_opt(const std::optional<Text>& text) {
  if (!text) return std::optional<T>();
  auto r = decode<T>(*text);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

}  // namespace ostrel::store_persistence::detail
