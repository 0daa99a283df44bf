# ICU: targets ICU::uc, ICU::i18n and ICU::data.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(ICU COMPONENTS uc i18n data)
ks_require(ICU_FOUND "ICU" libicu-dev)
