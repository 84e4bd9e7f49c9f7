# A payment service with fixed replies for `make bench` (BENCH_PAYMENTS=fixed): build/bench/fixed_payments.
add_executable(fixed_payments bench/fixed_payments.cpp)
target_link_libraries(fixed_payments PRIVATE Boost::headers Threads::Threads)
set_target_properties(fixed_payments PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
