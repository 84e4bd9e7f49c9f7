# The optional parts of the build (the tests, the PostgreSQL engine's tests, the benchmarks) each have a
# setting AUTO, ON or OFF: AUTO builds the part when its Debian packages are present and says which are
# missing otherwise, ON stops the configure step without them, OFF leaves the part out. A plain
# `make run` installs no package of theirs, so a fresh machine builds the API without them.
#
# vemra_optional_part(<setting> <what> <purpose> <packages> <found>) sets <setting>_ENABLED;
# <purpose> is the argument of scripts/install-deps that installs <packages>.
function(vemra_optional_part setting what purpose packages found)
  set(choice "${${setting}}")
  string(TOUPPER "${choice}" choice)
  if(NOT choice MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${setting} is AUTO, ON or OFF, not '${${setting}}'")
  endif()
  set(enabled OFF)
  if(choice STREQUAL "OFF")
    message(STATUS "${what}: left out (${setting}=OFF)")
  elseif(found)
    set(enabled ON)
  elseif(choice STREQUAL "ON")
    message(FATAL_ERROR "${what} need the Debian packages ${packages}: run scripts/install-deps ${purpose} "
                        "(or configure with -D${setting}=OFF)")
  else()
    message(STATUS "${what}: left out, the packages ${packages} are missing (scripts/install-deps ${purpose} "
                   "installs them; -D${setting}=ON makes them required)")
  endif()
  set(${setting}_ENABLED ${enabled} PARENT_SCOPE)
endfunction()

# vemra_missing_target(<name> <message>): a target that only says what it needs and fails, in place of one
# whose part is left out, so that `cmake --build build --target <name>` tells why instead of "no rule".
function(vemra_missing_target name message)
  add_custom_target(${name} COMMAND ${CMAKE_COMMAND} -E echo "${name}: ${message}" COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endfunction()
