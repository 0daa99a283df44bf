# RapidJSON (header-only): RAPIDJSON_INCLUDE_DIR.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
ks_require(RAPIDJSON_INCLUDE_DIR "RapidJSON" rapidjson-dev)
