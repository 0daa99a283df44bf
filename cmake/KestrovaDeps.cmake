# Finds every dependency; a missing one stops the configure step with the Debian package to
# install (scripts/setup installs them all).

macro(ks_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "Kestrova needs ${what}: install the Debian package '${package}' (scripts/setup does).")
  endif()
endmacro()

find_package(Threads REQUIRED)

find_package(OpenSSL 3)
ks_require(OPENSSL_FOUND "OpenSSL 3" libssl-dev)

find_package(ZLIB)
ks_require(ZLIB_FOUND "zlib" zlib1g-dev)

find_path(MINIZIP_INCLUDE_DIR minizip/zip.h)
find_library(MINIZIP_LIBRARY minizip)
ks_require(MINIZIP_LIBRARY "minizip" libminizip-dev)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
ks_require(RAPIDJSON_INCLUDE_DIR "RapidJSON" rapidjson-dev)

find_path(PUGIXML_INCLUDE_DIR pugixml.hpp)
find_library(PUGIXML_LIBRARY pugixml)
ks_require(PUGIXML_LIBRARY "pugixml" libpugixml-dev)

find_path(BOOST_ASIO_INCLUDE_DIR boost/asio.hpp)
ks_require(BOOST_ASIO_INCLUDE_DIR "Boost.Asio and Boost.Beast" libboost-dev)

find_package(ICU COMPONENTS uc i18n data)
ks_require(ICU_FOUND "ICU" libicu-dev)

find_library(FFI_LIBRARY ffi)
ks_require(FFI_LIBRARY "libffi" libffi-dev)

find_package(SQLite3)
ks_require(SQLite3_FOUND "SQLite 3" libsqlite3-dev)

find_package(PostgreSQL)
ks_require(PostgreSQL_FOUND "libpq" libpq-dev)

find_path(LDAP_INCLUDE_DIR ldap.h)
find_library(LDAP_LIBRARY ldap)
ks_require(LDAP_LIBRARY "OpenLDAP" libldap-dev)

find_library(UV_LIBRARY uv)
ks_require(UV_LIBRARY "libuv" libuv1-dev)

# libnode 18: Debian's package, or the copy scripts/setup unpacked into build/.deps/libnode
# where Debian's package cannot be installed beside a foreign Node.js. The unpacked prefix
# wins, because a foreign Node.js puts headers of another version into /usr/include/node.
set(KS_LIBNODE_PREFIX "${CMAKE_SOURCE_DIR}/build/.deps/libnode/usr" CACHE PATH "Unpacked libnode prefix")
find_library(NODE_LIBRARY NAMES node libnode.so.108
  PATHS "${KS_LIBNODE_PREFIX}/lib/x86_64-linux-gnu" NO_DEFAULT_PATH)
find_library(NODE_LIBRARY NAMES libnode.so.108 node)
ks_require(NODE_LIBRARY "libnode 18" "libnode-dev (or run scripts/setup)")
find_path(NODE_INCLUDE_DIR node.h PATHS "${KS_LIBNODE_PREFIX}/include/node" NO_DEFAULT_PATH)
find_path(NODE_INCLUDE_DIR node.h PATH_SUFFIXES node)
ks_require(NODE_INCLUDE_DIR "the libnode headers" libnode-dev)

add_library(ks_node INTERFACE)
target_include_directories(ks_node SYSTEM INTERFACE "${NODE_INCLUDE_DIR}")
target_link_libraries(ks_node INTERFACE "${NODE_LIBRARY}" "${UV_LIBRARY}" Threads::Threads)

# A broken runtime install shows now, not when the first script runs.
if(NOT KS_SANITIZE AND NOT KS_NODE_CHECKED STREQUAL "${NODE_LIBRARY}")
  get_filename_component(_node_libdir "${NODE_LIBRARY}" DIRECTORY)
  try_run(_node_run _node_compile
    SOURCES "${CMAKE_SOURCE_DIR}/cmake/node_check.cpp"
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
