add_library(vemra_test_support STATIC
  tests/support/temp_dir.cpp
  tests/support/watchdog.cpp
  tests/support/temp_database.cpp
  tests/support/server_process.cpp
  tests/support/raw_http.cpp
  tests/support/sqlite_file.cpp
  tests/support/scratch_mount.cpp
  tests/support/shop_requests.cpp
  tests/support/exchanges.cpp
  tests/support/exposition.cpp
  tests/support/handler_call.cpp
  tests/support/postgres_server.cpp
  tests/support/engine_database.cpp
  tests/support/cluster.cpp
  tests/support/commit_cut_proxy.cpp
  tests/support/held_lock.cpp
  tests/support/order_load.cpp
  tests/support/failover_cluster.cpp
)
target_include_directories(vemra_test_support PUBLIC tests backend/api)
target_link_libraries(vemra_test_support PUBLIC vemra_storage vemra_sqlite vemra_postgres vemra_exchange vemra_io GTest::gtest)
