# Benchmarks: built with the rest when their packages are there (VEMRA_BENCH), run by hand or by
# `make bench`; never part of the tests.
set(vemra_benchmarks json_bench orders_bench accounts_bench payments_bench metrics_bench fixed_payments)
if(VEMRA_BENCH_ENABLED)
  foreach(benchmark IN LISTS vemra_benchmarks)
    include(bench/${benchmark}.cmake)
  endforeach()
else()
  foreach(benchmark IN LISTS vemra_benchmarks)
    vemra_missing_target(${benchmark}
      "the benchmarks need libbenchmark-dev and libcurl4-openssl-dev: run scripts/install-deps bench, then configure again")
  endforeach()
endif()
