# Linkable objects: the modules of a library delivered one module a file, from the same
# compilation as the library itself. ks_linkable_objects(<object library>) copies each object of
# the OBJECT library to ${CMAKE_BINARY_DIR}/objects/, named after its module
# ("Socket.Request.cpp" gives "objects/Socket.Request.o"), whenever the objects change. The
# target <object library>.collect makes them; KS_OBJECTS_DIR names the folder.
# Set before the guard: every directory that includes this file sees the folder.
set(KS_OBJECTS_DIR ${CMAKE_BINARY_DIR}/objects)
include_guard(GLOBAL)

function(ks_linkable_objects objects)
  get_target_property(sources ${objects} SOURCES)
  set(outputs)
  foreach(source ${sources})
    get_filename_component(module ${source} NAME_WLE)
    list(APPEND outputs ${KS_OBJECTS_DIR}/${module}.o)
  endforeach()
  add_custom_target(${objects}.collect ALL
    COMMAND ${CMAKE_COMMAND} "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${objects}>,|>" -DDEST=${KS_OBJECTS_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/CollectObjects.cmake
    BYPRODUCTS ${outputs}
    DEPENDS ${objects} $<TARGET_OBJECTS:${objects}>
    VERBATIM)
endfunction()
