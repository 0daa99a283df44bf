# libpq: target PostgreSQL::PostgreSQL.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(PostgreSQL)
ks_require(PostgreSQL_FOUND "libpq" libpq-dev)
# The file runs once (include_guard), so its imported targets are made global: every library that
# includes it must see them, not only the first.
set_target_properties(PostgreSQL::PostgreSQL PROPERTIES IMPORTED_GLOBAL TRUE)
