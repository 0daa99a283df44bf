# zlib: target ZLIB::ZLIB.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(ZLIB)
ks_require(ZLIB_FOUND "zlib" zlib1g-dev)
