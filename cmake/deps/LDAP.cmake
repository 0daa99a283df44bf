# OpenLDAP: LDAP_INCLUDE_DIR, LDAP_LIBRARY and LBER_LIBRARY (its BER encoding, a library of its own).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_path(LDAP_INCLUDE_DIR ldap.h)
find_library(LDAP_LIBRARY ldap)
ks_require(LDAP_LIBRARY "OpenLDAP" libldap-dev)
find_library(LBER_LIBRARY lber)
ks_require(LBER_LIBRARY "OpenLDAP's BER library" libldap-dev)
