# Orders per second through add_to_cart: `orders_bench [seconds]`.
add_executable(orders_bench bench/orders_bench.cpp)
target_link_libraries(orders_bench PRIVATE vemra_orders vemra_storage vemra_sqlite)
target_compile_features(orders_bench PRIVATE cxx_std_20)
set_target_properties(orders_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
