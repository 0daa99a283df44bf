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
  gtest_discover_tests(${target} PROPERTIES TIMEOUT ${timeout} DISCOVERY_TIMEOUT 60)
  set_property(DIRECTORY APPEND PROPERTY LABELS ${arg_LABELS} concurrency)
  add_dependencies(ks.concurrency ${target})
endfunction()
