# OpenLDAP: LDAP_INCLUDE_DIR and LDAP_LIBRARY.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_path(LDAP_INCLUDE_DIR ldap.h)
find_library(LDAP_LIBRARY ldap)
ks_require(LDAP_LIBRARY "OpenLDAP" libldap-dev)
