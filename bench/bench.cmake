# Benchmarks: built with the rest, run by hand or by `make bench`; never part of the tests.
file(GLOB vemra_bench_fragments ${CMAKE_SOURCE_DIR}/bench/*.cmake)
list(REMOVE_ITEM vemra_bench_fragments ${CMAKE_SOURCE_DIR}/bench/bench.cmake)
foreach(fragment IN LISTS vemra_bench_fragments)
  include(${fragment})
endforeach()
