# The definition files of the system tables and bootstrap classes ("$class.def", "$data.def",
# "storages.fields" ...): deployment data that node and client read from the program's folder, one
# set for both so that they never disagree about a column. ks_install_definition_files(<target>)
# puts them beside a program or library that reads them. The views files of the drivers
# ("views.sqlite.sql" ...) go with them: a storage that replicates grantees gets the views with its
# grantee tables.
file(GLOB KS_DEFINITION_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ApplicationServer/definitions/*
     ${PROJECT_SOURCE_DIR}/ApplicationServer/sql/views.*.sql)
set(KS_DEFINITION_FILES ${KS_DEFINITION_FILES} CACHE INTERNAL "The system tables' definition files")
function(ks_install_definition_files target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KS_DEFINITION_FILES} $<TARGET_FILE_DIR:${target}>/
    VERBATIM)
endfunction()
