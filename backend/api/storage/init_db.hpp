#pragma once
// Chooses the engine behind `db` at start-up and creates the four tables.
#include <string_view>

namespace vemra::storage {

// The setting that names a PostgreSQL server; unset or empty means the SQLite file.
inline constexpr std::string_view database_url_setting = "VEMRA_DATABASE_URL";

// Prepares `db` (SQLite on dbFile, or PostgreSQL when VEMRA_DATABASE_URL is set) and creates the
// four tables where they are missing, printing the ready lines; on any failure ends the process.
void initDB();

// Closes `db` once nothing uses it any more, on a stop: the SQLite writer commits what it was
// given and every connection closes, a PostgreSQL connection with its goodbye to the server.
void closeDB();

}  // namespace vemra::storage
