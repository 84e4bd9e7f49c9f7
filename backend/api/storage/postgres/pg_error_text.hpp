#pragma once
// A connection's failures worded the same wherever libpq reports them: its own message for a
// broken or refused connection, and the server's severity and primary message for a failed
// statement. The DETAIL line is left out: it quotes the row's values (a user's e-mail), which
// the handlers' console lines must not carry. The connection's password never appears.
#include <libpq-fe.h>

#include <string_view>

#include "storage/postgres/pg_error.hpp"

namespace vemra::storage::pg {

PgError connection_error_of(const PGconn* connection, std::string_view password);
PgError result_error_of(const PGconn* connection, const PGresult* result, std::string_view password);

}  // namespace vemra::storage::pg
