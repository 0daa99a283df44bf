# A library built from layers, one folder each (the client library, Client/README.md "Layers").
# ks_layer(<target> <folder> USES <targets>...) makes the layer of a folder: an OBJECT library of
# the folder's sources, compiled with the folder's include path and those of the targets it uses
# and of nothing above, so that an include of a layer above fails the build as scripts/check-layers
# refuses it. The targets it uses are the libraries the folder's layers.txt names on its "uses:"
# line, one for one (the layers below, the common library ...): configuring fails when the two
# disagree. A folder that holds no module yet is an INTERFACE library carrying its include path and
# what it uses, until its first source makes it an object library (the glob sees new files). The
# shared library takes each layer's objects with ks_layer_objects(<target> <layers>...).
include_guard(GLOBAL)

# The folder of a target the layers use, relative to the project: a layer's own, else the one the
# target was made in.
function(ks_layer_folder_of target result)
  get_target_property(folder ${target} KS_LAYER_FOLDER)
  if(NOT folder)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  endif()
  set(${result} ${folder} PARENT_SCOPE)
endfunction()

function(ks_layer target folder)
  cmake_parse_arguments(arg "" "" "USES" ${ARGN})
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})

  # The table and the build name the same libraries.
  file(STRINGS ${folder}/layers.txt uses_line REGEX "^uses:")
  string(REGEX REPLACE "^uses:" "" uses_line "${uses_line}")
  separate_arguments(uses_line)
  set(table)
  foreach(item ${uses_line})
    string(REGEX REPLACE ":.*$" "" item ${item})
    list(APPEND table ${item})
  endforeach()
  set(build)
  foreach(used ${arg_USES})
    ks_layer_folder_of(${used} used_folder)
    list(APPEND build ${used_folder})
  endforeach()
  list(SORT table)
  list(SORT build)
  if(NOT table STREQUAL build)
    string(REPLACE ";" " " table "${table}")
    string(REPLACE ";" " " build "${build}")
    message(FATAL_ERROR "${relative}/layers.txt uses ${table}, but its layer ${target} is built over ${build}")
  endif()

  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(sources)
    add_library(${target} OBJECT ${sources})
    target_include_directories(${target} PUBLIC ${folder})
    target_link_libraries(${target} PUBLIC ${arg_USES})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${folder})
    target_link_libraries(${target} INTERFACE ${arg_USES})
  endif()
  set_target_properties(${target} PROPERTIES KS_LAYER_FOLDER ${relative})
endfunction()

function(ks_layer_objects target)
  foreach(layer ${ARGN})
    get_target_property(type ${layer} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${layer}>)
    endif()
  endforeach()
endfunction()
