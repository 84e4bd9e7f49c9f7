# Throughput of the JSON reader and writer: build the target json_bench in a Release tree and run it.
find_package(benchmark REQUIRED)
add_executable(json_bench bench/json_bench.cpp)
target_link_libraries(json_bench PRIVATE vemra_json benchmark::benchmark)
target_compile_features(json_bench PRIVATE cxx_std_20)
set_target_properties(json_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
