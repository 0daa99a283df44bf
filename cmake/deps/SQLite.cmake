# SQLite 3: target SQLite::SQLite3.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(SQLite3)
ks_require(SQLite3_FOUND "SQLite 3" libsqlite3-dev)
# The file runs once (include_guard), so its imported targets are made global: every library that
# includes it must see them, not only the first.
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_GLOBAL TRUE)
