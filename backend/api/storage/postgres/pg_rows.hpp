#pragma once
// The rows of one statement's result, read column by column the way the SQLite engine's Row reads
// them, so that the handlers see the same values from either engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/postgres/pg_error.hpp"
#include "storage/postgres/pq_handles.hpp"

namespace vemra::storage::pg {

// The text a JSON string holds, as jsonb writes the string (quotes around, its escapes \" \\ \/
// \b \f \n \r \t and \uXXXX inside); none when `json` is no JSON string.
std::optional<std::string> json_string_value(std::string_view json);

class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(ResultHandle result) : result_(std::move(result)) {}

  int size() const;     // rows
  int columns() const;
  // Rows an INSERT wrote (PQcmdTuples); 0 for statements that report none.
  std::int64_t affected() const;

  // Each fails on NULL and on a value of another kind, as the SQLite engine's conversions do:
  // - integer: integer columns; a boolean as 1 or 0 (SELECT EXISTS(...) gives a boolean here and an
  //   integer in SQLite); a text that is a whole decimal integer. A double is no integer.
  // - real: any number, integers included.
  // - text: any value; a double (and a jsonb number) as SQLite writes a REAL ("3.0", "Inf").
  // A jsonb value (order_list.total_price) reads as what SQLite stored: a JSON number as a REAL,
  // a JSON string as the TEXT it holds.
  PgResult<std::int64_t> integer(int row, int column) const;
  PgResult<double> real(int row, int column) const;
  PgResult<std::string> text(int row, int column) const;

 private:
  ResultHandle result_;
};

}  // namespace vemra::storage::pg
