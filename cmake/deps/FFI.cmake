# libffi: FFI_LIBRARY.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_library(FFI_LIBRARY ffi)
ks_require(FFI_LIBRARY "libffi" libffi-dev)
