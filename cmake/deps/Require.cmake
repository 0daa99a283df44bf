# ks_require: stops the configure step with the Debian package that provides a missing dependency
# (scripts/setup installs them all). Each file beside this one finds one dependency; a library's
# CMakeLists includes the ones it links, so a tree without that library configures without them.
include_guard(GLOBAL)

macro(ks_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "Kestrova needs ${what}: install the Debian package '${package}' (scripts/setup does).")
  endif()
endmacro()
