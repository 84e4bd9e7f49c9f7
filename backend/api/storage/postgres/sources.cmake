# The PostgreSQL engine's pieces: one non-blocking libpq connection on Boost.Asio, its rows, the
# placeholder and REAL-affinity rules, connection strings without their password, and the schema.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(vemra_postgres STATIC
  backend/api/storage/postgres/pg_conninfo.cpp
  backend/api/storage/postgres/pg_limits.cpp
  backend/api/storage/postgres/placeholders.cpp
  backend/api/storage/postgres/real_affinity.cpp
  backend/api/storage/postgres/pg_text.cpp
  backend/api/storage/postgres/pg_rows.cpp
  backend/api/storage/postgres/pg_error_text.cpp
  backend/api/storage/postgres/pg_connection.cpp
  backend/api/storage/postgres/pg_read_lane.cpp
  backend/api/storage/postgres/pg_schema.cpp
  backend/api/storage/postgres/commit_resolution.cpp
  backend/api/storage/postgres/pg_database.cpp
)
# SQLite itself decides the numbers of REAL affinity (real_affinity.cpp).
target_link_libraries(vemra_postgres PUBLIC vemra_storage vemra_io PkgConfig::LIBPQ PkgConfig::SQLITE3 Boost::headers Threads::Threads)
target_compile_definitions(vemra_postgres PUBLIC BOOST_ASIO_NO_DEPRECATED)
