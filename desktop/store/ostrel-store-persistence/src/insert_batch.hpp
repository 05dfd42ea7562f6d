#pragma once
// Inserting the rows of a table many rows per statement, in the order they were added.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"

namespace ostrel::store_persistence::detail {

// The JSON texts of the rows of a batch in one buffer, handed out in the order they were added.
class TextSpans {
 public:
  void add(std::string_view text) {
    buffer_ += text;
    ends_.push_back(buffer_.size());
  }
  std::string_view next() {
    const size_t begin = read_ == 0 ? 0 : ends_[read_ - 1];
    const size_t end = ends_[read_++];
    return std::string_view(buffer_).substr(begin, end - begin);
  }
  void clear() {
    buffer_.clear();
    ends_.clear();
    read_ = 0;
  }

 private:
  std::string buffer_;
  std::vector<size_t> ends_;
  size_t read_ = 0;
};

// Rows inserted per statement: each statement of a save costs SQLite a start, a cursor and an
// end, which many rows share.
constexpr size_t kRowsPerInsert = 64;

// The insert of one row, "INSERT INTO t (a, b) VALUES (?, ?)", made into that of `rows` rows:
// "INSERT INTO t (a, b) VALUES (?, ?), (?, ?), ...".
inline std::string insert_of_rows(std::string_view single, size_t rows) {
  constexpr std::string_view kValues = " VALUES ";
  const size_t tuple_at = single.rfind(kValues) + kValues.size();
  const std::string_view tuple = single.substr(tuple_at);
  std::string sql(single.substr(0, tuple_at));
  sql.reserve(tuple_at + rows * (tuple.size() + 2));
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += tuple;
  }
  return sql;
}

// The rows of one table, inserted kRowsPerInsert at a time in the order they were added.
// `bind(stmt, first_index, row, texts)` binds one row's parameters from `first_index` on and
// takes the row's JSON texts, if it has any, from `texts` in the order they were added. What a
// row binds (its values and texts) must stay where it is until the batch is flushed.
template <class Row, class Bind>
class RowBatch {
 public:
  RowBatch(sqlite_manager::Connection& conn, std::string_view single, Bind bind)
      : conn_(conn),
        single_(single),
        columns_(int(std::count(single.begin(), single.end(), '?'))),
        bind_(std::move(bind)) {
    rows_.reserve(kRowsPerInsert);
  }
  TextSpans& texts() { return texts_; }
  sqlite_manager::Result<> add(const Row& row) {
    rows_.push_back(row);
    if (rows_.size() == kRowsPerInsert) return flush();
    return {};
  }
  sqlite_manager::Result<> flush() {
    if (rows_.empty()) return {};
    if (rows_.size() == kRowsPerInsert) {
      if (full_.empty()) full_ = insert_of_rows(single_, kRowsPerInsert);
    } else {
      rest_ = insert_of_rows(single_, rows_.size());
    }
    auto stmt = conn_.prepare(rows_.size() == kRowsPerInsert ? full_ : rest_);
    if (!stmt) return std::unexpected(stmt.error());
    int at = 1;
    for (const Row& row : rows_) {
      if (auto bound = bind_(**stmt, at, row, texts_); !bound) return bound;
      at += columns_;
    }
    if (auto ran = (*stmt)->run(); !ran) return ran;
    rows_.clear();
    texts_.clear();
    return {};
  }

 private:
  sqlite_manager::Connection& conn_;
  std::string_view single_;
  int columns_;
  Bind bind_;
  std::vector<Row> rows_;
  TextSpans texts_;
  std::string full_, rest_;
};

template <class Row, class Bind>
RowBatch<Row, Bind> row_batch(sqlite_manager::Connection& conn, std::string_view single, Bind bind) {
  return RowBatch<Row, Bind>(conn, single, std::move(bind));
}

}  // namespace ostrel::store_persistence::detail
