# OpenSSL 3: targets OpenSSL::SSL and OpenSSL::Crypto.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(OpenSSL 3)
ks_require(OPENSSL_FOUND "OpenSSL 3" libssl-dev)
