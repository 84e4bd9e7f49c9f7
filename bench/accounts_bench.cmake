# Logins per second and the cost of the user listing: `accounts_bench [seconds per phase]`.
add_executable(accounts_bench bench/accounts_bench.cpp)
target_link_libraries(accounts_bench PRIVATE vemra_accounts vemra_storage vemra_sqlite)
set_target_properties(accounts_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
