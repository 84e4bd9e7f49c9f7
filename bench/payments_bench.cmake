# /api/pay and /api/check_pay requests per second against the stand-in service: `payments_bench [seconds]`.
add_executable(payments_bench bench/payments_bench.cpp)
target_link_libraries(payments_bench PRIVATE vemra_payments vemra_storage vemra_sqlite PkgConfig::CURL)
target_compile_definitions(payments_bench PRIVATE VEMRA_PAYMENTS_BINARY_DEFAULT="$<TARGET_FILE:vemra-payments>")
add_dependencies(payments_bench vemra-payments)
set_target_properties(payments_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
