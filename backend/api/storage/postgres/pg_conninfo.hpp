#pragma once
// Connection strings, in either of libpq's forms (postgresql://user:password@host:port/db?key=value
// or key=value pairs): read the way libpq reads them, and shown or reported without the password.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/postgres/pg_error.hpp"

namespace vemra::storage::pg {

struct Conninfo {
  // Only the settings the string gives, as libpq reads them, in libpq's order.
  std::vector<std::pair<std::string, std::string>> settings;
  std::string password;  // empty when the string gives none

  // The value of a setting, or empty when the string does not give it.
  std::string value(std::string_view keyword) const;
};

// Reads the string with libpq's own parser. A string libpq refuses fails with libpq's reason, with
// its quoted fragments masked when the string holds a password anywhere, since the fragment libpq
// quotes may be part of it.
PgResult<Conninfo> parse_conninfo(std::string_view conninfo);

// The string as given, with the password (in the user part of a URI, a `password` query
// parameter, or a `password=` pair) replaced by "****", for start-up lines and logs.
std::string masked_conninfo(std::string_view conninfo);

// `message` with each occurrence of `password` replaced by "****"; unchanged when the password is
// empty. libpq's own texts do not quote the password, but a server or a later libpq might.
std::string without_password(std::string message, std::string_view password);

}  // namespace vemra::storage::pg
