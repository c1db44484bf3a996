# Run last by the install (cmake/Install.cmake). Where the libraries went into a folder that
# the loader's cache covers (such as /usr/local/lib), programs find them only once the cache is
# made again, so this does it. A staged install (DESTDIR, the Debian packages) leaves that to
# whatever installs the stage.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(SKYLARK_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT SKYLARK_LDCONFIG)
  return()
endif()
file(REAL_PATH "${SKYLARK_LDCONFIG_LIBDIR}" libdir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}")

# -v lists each folder that the cache covers as "/folder: (from ...)"; -N -X change nothing.
execute_process(COMMAND "${SKYLARK_LDCONFIG}" -v -N -X OUTPUT_VARIABLE listing ERROR_QUIET)
string(REGEX MATCHALL "(^|\n)/[^:\n]*:" folders "${listing}")
set(covered FALSE)
foreach(folder IN LISTS folders)
  string(REGEX REPLACE "^\n?(.*):$" "\\1" folder "${folder}")
  file(REAL_PATH "${folder}" folder)
  if(folder STREQUAL libdir)
    set(covered TRUE)
  endif()
endforeach()
if(NOT covered)
  return()
endif()
execute_process(COMMAND "${SKYLARK_LDCONFIG}" RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
  message(WARNING "ldconfig failed (${why}): run ldconfig as root, or programs will not find "
    "the libraries in ${libdir}")
else()
  message(STATUS "Ran ldconfig: ${libdir} is in the loader's cache")
endif()
