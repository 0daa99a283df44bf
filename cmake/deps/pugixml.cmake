# pugixml: PUGIXML_INCLUDE_DIR and PUGIXML_LIBRARY.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_path(PUGIXML_INCLUDE_DIR pugixml.hpp)
find_library(PUGIXML_LIBRARY pugixml)
ks_require(PUGIXML_LIBRARY "pugixml" libpugixml-dev)
