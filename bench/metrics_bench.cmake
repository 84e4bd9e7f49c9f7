# What counting costs a request and what a scrape costs: build the target metrics_bench and run it.
find_package(benchmark REQUIRED)
add_executable(metrics_bench bench/metrics_bench.cpp)
target_link_libraries(metrics_bench PRIVATE vemra_metrics vemra_admin benchmark::benchmark)
set_target_properties(metrics_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
