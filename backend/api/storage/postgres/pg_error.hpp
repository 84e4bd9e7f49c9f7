#pragma once
// How a PostgreSQL step failed, carried as a value to the caller that decides.
#include <string>
#include <string_view>

#include "frame/base/result.hpp"

namespace vemra::storage::pg {

struct PgError {
  // PostgreSQL's own text in libpq's terse form: the severity and the primary message, as in
  // `ERROR:  duplicate key value violates unique constraint "users_email_key"`; for a failure on
  // the client side (no connection, a dropped one), libpq's own text. Never holds the password.
  std::string message;
  // The five-character SQLSTATE the server reported (23505 for a unique violation); empty when
  // the server reported none.
  std::string sqlstate;
  // The connection is no longer usable (PQstatus is CONNECTION_BAD): a pool drops it.
  bool connection_broken = false;
};

template <class T>
using PgResult = Result<T, PgError>;

// libpq ends its messages with a line end; a PgError's message has none.
inline std::string without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace vemra::storage::pg
