# libFuzzer targets, one per parser, each with a seed corpus under fuzz/corpus/<target>/. Configured
# only with clang and -DVEMRA_FUZZ=ON; `make fuzz` (scripts/fuzz) configures, builds and runs them.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VEMRA_FUZZ needs clang++: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
# libFuzzer's runtime comes with Debian's libclang-rt-14-dev, not with clang itself.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] vemra_libfuzzer_links)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT vemra_libfuzzer_links)
  message(FATAL_ERROR "VEMRA_FUZZ needs libFuzzer (Debian's clang and libclang-rt-14-dev): run scripts/install-deps fuzz")
endif()
if(NOT VEMRA_SANITIZE)
  message(WARNING "VEMRA_FUZZ without VEMRA_SANITIZE=address,undefined finds crashes only, not memory errors or UB")
endif()

# The frame libraries get coverage instrumentation too, so that the fuzzer steers through the code it calls.
foreach(room vemra_base vemra_json vemra_exchange vemra_http)
  target_compile_options(${room} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

add_custom_target(vemra_fuzzers)

# vemra_fuzz_target(name LIBRARIES lib... [SOURCES extra sources...]): fuzz/<name>.cpp linked with libFuzzer.
function(vemra_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;SOURCES" ${ARGN})
  add_executable(${name} fuzz/${name}.cpp ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(vemra_fuzzers ${name})
endfunction()

vemra_fuzz_target(request_path_fuzz LIBRARIES vemra_http vemra_json)
vemra_fuzz_target(json_read_fuzz LIBRARIES vemra_json)
# The amount syntax alone, without the rest of the payments library and its network client.
vemra_fuzz_target(amount_fuzz LIBRARIES vemra_base SOURCES backend/api/payments/amount.cpp)
vemra_fuzz_target(clean_path_fuzz LIBRARIES vemra_exchange)
# A redirect's Location resolved against the request's URL, without the network client around it.
vemra_fuzz_target(redirect_target_fuzz LIBRARIES vemra_base SOURCES backend/api/payments/service_url.cpp)
