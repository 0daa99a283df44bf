# OpenSSL 3: targets OpenSSL::SSL and OpenSSL::Crypto.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(OpenSSL 3)
ks_require(OPENSSL_FOUND "OpenSSL 3" libssl-dev)
# The file runs once (include_guard), so its imported targets are made global: every library that
# includes it must see them, not only the first.
set_target_properties(OpenSSL::SSL OpenSSL::Crypto PROPERTIES IMPORTED_GLOBAL TRUE)
