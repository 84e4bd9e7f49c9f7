add_library(vemra_storage STATIC
  backend/api/storage/connection.cpp
  backend/api/storage/database.cpp
  backend/api/storage/sqlite_database.cpp
  backend/api/storage/schema.cpp
)
target_link_libraries(vemra_storage PUBLIC vemra_base PkgConfig::SQLITE3)
