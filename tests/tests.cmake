include(tests/support/sources.cmake)

# One executable per test file; `vemra_test(name source... [PAYMENT_PORT] [LABELS label...])`. Tests that bind the
# payment service's fixed port 5000 take it one at a time through a CTest resource lock. Tests labelled
# postgres start PostgreSQL servers (and HAProxy) of their own: they are left out without those packages
# (VEMRA_POSTGRES_TESTS).
function(vemra_test name)
  cmake_parse_arguments(ARG "PAYMENT_PORT" "" "LABELS" ${ARGN})
  if("postgres" IN_LIST ARG_LABELS AND NOT VEMRA_POSTGRES_TESTS_ENABLED)
    return()
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE vemra_test_support vemra_routes vemra_http GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VEMRA_API_BINARY=$<TARGET_FILE:vemra-api>;VEMRA_PAYMENTS_BINARY=$<TARGET_FILE:vemra-payments>;VEMRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 300)
  if(ARG_PAYMENT_PORT)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK payment_port_5000)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  add_dependencies(${name} vemra-api vemra-payments)
endfunction()

include(tests/frame/tests.cmake)
include(tests/storage/tests.cmake)
include(tests/server/tests.cmake)
include(tests/admin/tests.cmake)
include(tests/accounts/tests.cmake)
include(tests/orders/tests.cmake)
include(tests/payments/tests.cmake)
include(tests/browser/tests.cmake)
include(tests/api_description/tests.cmake)
include(tests/faults/tests.cmake)
include(tests/cluster/tests.cmake)
