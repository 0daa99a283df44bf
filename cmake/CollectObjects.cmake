# Run by ks_linkable_objects (cmake -P): copies the objects given in OBJECTS (separated by "|")
# into DEST, each named after its module ("Socket.Request.cpp.o" becomes "Socket.Request.o").
string(REPLACE "|" ";" objects "${OBJECTS}")
file(MAKE_DIRECTORY ${DEST})
foreach(object ${objects})
  get_filename_component(name ${object} NAME)
  string(REGEX REPLACE "\\.(cpp|cc|c)\\.o$" ".o" name "${name}")
  file(COPY_FILE ${object} ${DEST}/${name} ONLY_IF_DIFFERENT)
endforeach()
