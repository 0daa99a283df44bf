# libpq: target PostgreSQL::PostgreSQL.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(PostgreSQL)
ks_require(PostgreSQL_FOUND "libpq" libpq-dev)
