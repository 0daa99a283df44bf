# Boost.Asio and Boost.Beast (header-only): BOOST_ASIO_INCLUDE_DIR.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_path(BOOST_ASIO_INCLUDE_DIR boost/asio.hpp)
ks_require(BOOST_ASIO_INCLUDE_DIR "Boost.Asio and Boost.Beast" libboost-dev)
