# Registration of the test suites that every library shares.
#
# Suites whose point is concurrency (locked lists, registries, pools, the transport, threads and
# timers) carry the CTest label "concurrency" besides their own labels. The ThreadSanitizer build
# (KS_TSAN=ON, build-tsan/ in scripts/test) builds only the targets behind ks.concurrency and runs
# only the tests with that label. A suite opts in by registering its test program with
# ks_add_concurrency_tests(<target> [LABELS <label>...] [TIMEOUT <seconds>]) in place of
# gtest_discover_tests, from a directory of its own: the labels are given to every test of the
# calling directory (a directory property, because a list of labels does not survive the way
# gtest_discover_tests hands its test properties on).

add_custom_target(ks.concurrency)

function(ks_add_concurrency_tests target)
  cmake_parse_arguments(arg "" "TIMEOUT" "LABELS" ${ARGN})
  set(timeout 300)
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  # Outside the ThreadSanitizer build, whose run has no script-calls check, their scripts count too.
  set(calls)
  if(NOT KS_TSAN)
    set(calls ${KS_SCRIPT_CALLS_TEST_PROPERTIES})
  endif()
  gtest_discover_tests(${target} PROPERTIES ${calls} TIMEOUT ${timeout} DISCOVERY_TIMEOUT 60)
  set_property(DIRECTORY APPEND PROPERTY LABELS ${arg_LABELS} concurrency)
  add_dependencies(ks.concurrency ${target})
endfunction()

# The members scripts call. Every engine of a test that runs scripts writes the list of the
# members its scripts called into one folder (KS_SCRIPT_CALLS); the folder is cleared first (the
# setup of the fixture script_calls) and the check that every registered member was called by some
# script (Client/tests, v8.wrappers.calls.test.cpp) reads it last (its cleanup). The programs that
# run scripts give their tests these properties, the concurrency suites too except in the
# ThreadSanitizer build (which builds neither the check nor runs it).
set(KS_SCRIPT_CALLS_DIR ${CMAKE_BINARY_DIR}/script-calls)
set(KS_SCRIPT_CALLS_TEST_PROPERTIES ENVIRONMENT KS_SCRIPT_CALLS=${KS_SCRIPT_CALLS_DIR}
  FIXTURES_REQUIRED script_calls)
add_test(NAME script_calls.clear COMMAND ${CMAKE_COMMAND} -E rm -rf ${KS_SCRIPT_CALLS_DIR})
set_tests_properties(script_calls.clear PROPERTIES FIXTURES_SETUP script_calls)
