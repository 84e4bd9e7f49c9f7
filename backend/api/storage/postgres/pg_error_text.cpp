/*
 * Copies libpq's error text into a PgError with the password removed, so the error outlives the
 * connection and result it came from.
 */
#include "storage/postgres/pg_error_text.hpp"

#include <string>

#include "storage/postgres/pg_conninfo.hpp"

namespace vemra::storage::pg {

PgError connection_error_of(const PGconn* connection, std::string_view password) {
  return PgError{without_password(without_line_end(PQerrorMessage(connection)), password), {},
                 PQstatus(connection) == CONNECTION_BAD};
}

PgError result_error_of(const PGconn* connection, const PGresult* result, std::string_view password) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // Fields "ERROR" and "deadlock detected" give "ERROR:  deadlock detected"; a result lacking
  // either field falls back to libpq's whole text.
  std::string message = severity && primary ? std::string(severity) + ":  " + primary
                                            : without_line_end(PQresultErrorMessage(result));
  // A result without error text is named by its status, such as PGRES_PIPELINE_ABORTED.
  if (message.empty()) message = PQresStatus(PQresultStatus(result));
  // A null SQLSTATE must become "", since std::string cannot be built from null.
  return PgError{without_password(std::move(message), password), sqlstate ? sqlstate : "",
                 PQstatus(connection) == CONNECTION_BAD};
}

}  // namespace vemra::storage::pg
