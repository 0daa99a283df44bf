# SQLite 3: target SQLite::SQLite3.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(SQLite3)
ks_require(SQLite3_FOUND "SQLite 3" libsqlite3-dev)
