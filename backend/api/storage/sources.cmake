# The storage layer: the `db` interface every handler calls, with its units, rows and errors.
add_library(vemra_storage STATIC
  backend/api/storage/database.cpp
  backend/api/storage/counted_database.cpp
)
target_link_libraries(vemra_storage PUBLIC vemra_base vemra_metrics)

# The engines side by side, each a library on vemra_storage alone.
include(backend/api/storage/sqlite/sources.cmake)
include(backend/api/storage/postgres/sources.cmake)

# The engine chosen at start-up, and its tables: the one library that knows the engines.
add_library(vemra_database STATIC backend/api/storage/init_db.cpp)
target_link_libraries(vemra_database PUBLIC vemra_storage vemra_sqlite vemra_postgres)
