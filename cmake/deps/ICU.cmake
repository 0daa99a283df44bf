# ICU: targets ICU::uc, ICU::i18n and ICU::data.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Require.cmake)
find_package(ICU COMPONENTS uc i18n data)
ks_require(ICU_FOUND "ICU" libicu-dev)
# The file runs once (include_guard), so its imported targets are made global: every library that
# includes it must see them, not only the first.
set_target_properties(ICU::uc ICU::i18n ICU::data PROPERTIES IMPORTED_GLOBAL TRUE)
