#pragma once
// Reading the columns of a result row by name, with the storage classes each reading accepts,
// and decoding JSON columns.
#include <fmt/format.h>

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

class Row {
 public:
  explicit Row(sqlite_manager::Statement& st) : st_(st) {}
  // A row of a statement whose column names were read ahead.
  Row(sqlite_manager::Statement& st, const ColumnNames& names) : st_(st), names_(&names) {}

  // TEXT; NULL reads as empty text.
  Result<std::string> text(std::string_view column) const {
    auto v = text_view(column);
    if (!v) return std::unexpected(v.error());
    return std::string(*v);
  }
  Result<std::optional<std::string>> opt_text(std::string_view column) const {
    auto v = opt_text_view(column);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**v));
  }
  // The same readings without a copy, as views valid until the next step (for texts that are
  // decoded and not kept).
  Result<std::string_view> text_view(std::string_view column) const {
    auto i = index(column, SQLITE_TEXT);
    if (!i) return std::unexpected(i.error());
    if (*i < 0) return std::string_view();
    return st_.column_text_view(*i);
  }
  Result<std::optional<std::string_view>> opt_text_view(std::string_view column) const {
    auto i = index(column, SQLITE_TEXT);
    if (!i) return std::unexpected(i.error());
    if (*i < 0) return std::optional<std::string_view>();
    return std::optional<std::string_view>(st_.column_text_view(*i));
  }
  // REAL; NULL reads as 0.0.
  Result<double> real(std::string_view column) const {
    auto v = opt_real(column);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0.0);
  }
  Result<std::optional<double>> opt_real(std::string_view column) const {
    auto i = index(column, SQLITE_FLOAT);
    if (!i) return std::unexpected(i.error());
    if (*i < 0) return std::optional<double>();
    return std::optional<double>(st_.column_double(*i));
  }
  // INTEGER, keeping its low 32 bits; NULL reads as absent.
  Result<std::optional<int32_t>> opt_int32(std::string_view column) const {
    auto i = index(column, SQLITE_INTEGER);
    if (!i) return std::unexpected(i.error());
    if (*i < 0) return std::optional<int32_t>();
    return std::optional<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(st_.column_int64(*i))));
  }
  Result<int32_t> int32(std::string_view column) const {
    auto v = opt_int32(column);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0);
  }
  // INTEGER; NULL reads as false.
  Result<bool> boolean(std::string_view column) const {
    auto i = index(column, SQLITE_INTEGER);
    if (!i) return std::unexpected(i.error());
    if (*i < 0) return false;
    return st_.column_int64(*i) != 0;
  }
  // The text of a column that names a row's owner, as a view valid until the next step: none for
  // NULL or a BLOB, which never equal an owner's id, as in a query bound to that id.
  std::optional<std::string_view> key(std::string_view column) const {
    int i = column_index(column);
    if (i < 0 || st_.column_type(i) != SQLITE_TEXT) return std::nullopt;
    return st_.column_text_view(i);
  }
  // An optional integer as an optional boolean: 0 is false, anything else true.
  Result<std::optional<bool>> flag(std::string_view column) const {
    auto v = opt_int32(column);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<bool>();
    return std::optional<bool>(**v != 0);
  }

 private:
  // The column's index, -1 when its value is NULL, or an error when its storage class is not the
  // accepted one.
  int column_index(std::string_view column) const {
    return names_ != nullptr ? names_->index(column) : st_.column_index(column);
  }
  Result<int> index(std::string_view column, int accepted) const {
    int i = column_index(column);
    if (i < 0) return std::unexpected(Error::other(fmt::format("no column found for name: {}", column)));
    int type = st_.column_type(i);
    if (type == SQLITE_NULL) return -1;
    if (type != accepted)
      return std::unexpected(Error::other(
          fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}", column,
                      storage_class_name(accepted), storage_class_name(type))));
    return i;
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

template <class T, class Text>
Result<std::optional<T>> decode_opt(const std::optional<Text>& text) {
  if (!text) return std::optional<T>();
  auto r = decode<T>(*text);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

}  // namespace ostrel::store_persistence::detail
