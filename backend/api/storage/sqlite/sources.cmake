# The SQLite engine: one writer thread batching units, reader threads on pooled connections, the
# turns they take on the file, and the file's four tables.
add_library(vemra_sqlite STATIC
  backend/api/storage/sqlite/connection.cpp
  backend/api/storage/sqlite/sqlite_database.cpp
  backend/api/storage/sqlite/schema.cpp
)
target_link_libraries(vemra_sqlite PUBLIC vemra_storage PkgConfig::SQLITE3 Threads::Threads)
