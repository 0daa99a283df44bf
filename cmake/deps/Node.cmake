# libnode 18 with libuv: target ks_node. Debian's package, or the copy scripts/setup unpacked into
# .deps/libnode at the top of the tree where Debian's package cannot be installed beside a foreign
# Node.js. The unpacked prefix wins, because a foreign Node.js puts headers of another version
# into /usr/include/node. The configure step also checks that the runtime starts.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(Threads REQUIRED)

find_library(UV_LIBRARY uv)
ks_require(UV_LIBRARY "libuv" libuv1-dev)

set(KS_LIBNODE_PREFIX "${PROJECT_SOURCE_DIR}/.deps/libnode/usr" CACHE PATH "Unpacked libnode prefix")
find_library(NODE_LIBRARY NAMES node libnode.so.108
  PATHS "${KS_LIBNODE_PREFIX}/lib/x86_64-linux-gnu" NO_DEFAULT_PATH)
find_library(NODE_LIBRARY NAMES libnode.so.108 node)
ks_require(NODE_LIBRARY "libnode 18" "libnode-dev (or run scripts/setup)")
find_path(NODE_INCLUDE_DIR node.h PATHS "${KS_LIBNODE_PREFIX}/include/node" NO_DEFAULT_PATH)
find_path(NODE_INCLUDE_DIR node.h PATH_SUFFIXES node)
ks_require(NODE_INCLUDE_DIR "the libnode headers" libnode-dev)
# V8's inspector header is only in the package's full copy of V8's include tree; its other
# headers there are the same as those beside node.h, which come first.
find_path(NODE_V8_INCLUDE_DIR v8-inspector.h PATHS "${KS_LIBNODE_PREFIX}/include/nodejs/deps/v8/include" NO_DEFAULT_PATH)
find_path(NODE_V8_INCLUDE_DIR v8-inspector.h PATH_SUFFIXES nodejs/deps/v8/include)
ks_require(NODE_V8_INCLUDE_DIR "the V8 inspector header" libnode-dev)

add_library(ks_node INTERFACE)
target_include_directories(ks_node SYSTEM INTERFACE "${NODE_INCLUDE_DIR}" "${NODE_V8_INCLUDE_DIR}")
target_link_libraries(ks_node INTERFACE "${NODE_LIBRARY}" "${UV_LIBRARY}" Threads::Threads)

# A broken runtime install shows now, not when the first script runs.
if(NOT KS_SANITIZE AND NOT KS_NODE_CHECKED STREQUAL "${NODE_LIBRARY}")
  get_filename_component(_node_libdir "${NODE_LIBRARY}" DIRECTORY)
  try_run(_node_run _node_compile
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/node_check.cpp"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${NODE_INCLUDE_DIR}"
    LINK_LIBRARIES "${NODE_LIBRARY}"
    LINK_OPTIONS "-Wl,-rpath,${_node_libdir}"
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE _node_compile_out
    RUN_OUTPUT_VARIABLE _node_run_out)
  if(NOT _node_compile OR NOT _node_run EQUAL 0 OR NOT _node_run_out MATCHES "kestrova-node-ok")
    message(FATAL_ERROR "The embedded Node.js runtime does not start (${NODE_LIBRARY}):\n${_node_compile_out}\n${_node_run_out}")
  endif()
  set(KS_NODE_CHECKED "${NODE_LIBRARY}" CACHE INTERNAL "")
  message(STATUS "Embedded Node.js runtime starts: ${NODE_LIBRARY}")
endif()
