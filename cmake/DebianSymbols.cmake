# Run by CPack before it builds the packages (CPACK_PRE_BUILD_SCRIPTS): the run-time package's
# symbols file, from cmake/debian/symbols and the libraries as they are staged.
#
# A symbol of the file that the libraries no longer export fails the build: dpkg-gensymbols
# checks against the package's full version, so that a symbol of this very upstream version
# counts as released. A symbol that the file lacks is told with the diff to add to it; the
# packaged file then has it at the upstream version.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE libraries LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_DIRECTORY}/Runtime/*/libskylark_*.so.*")
set(real)
foreach(library IN LISTS libraries)
  if(NOT IS_SYMLINK "${library}")
    list(APPEND real "-e${library}")
  endif()
endforeach()
if(NOT real)
  message(FATAL_ERROR "No run-time library staged under ${CPACK_TEMPORARY_DIRECTORY}/Runtime")
endif()

set(common -p${CPACK_SKYLARK_RUNTIME_PACKAGE} -I${CPACK_SKYLARK_SYMBOLS_TEMPLATE} ${real})
execute_process(COMMAND dpkg-gensymbols ${common}
    -v${CPACK_DEBIAN_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE} -c1
    -O${CPACK_TEMPORARY_DIRECTORY}/symbols.checked
  RESULT_VARIABLE checked OUTPUT_VARIABLE diff ERROR_VARIABLE said)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "The run-time libraries lost symbols of ${CPACK_SKYLARK_SYMBOLS_TEMPLATE}:\n"
    "${said}${diff}")
endif()
if(said)
  message(WARNING "${said}${diff}")
endif()
execute_process(COMMAND dpkg-gensymbols ${common} -v${CPACK_DEBIAN_PACKAGE_VERSION} -c0
    -O${CPACK_SKYLARK_SYMBOLS}
  RESULT_VARIABLE written OUTPUT_QUIET ERROR_QUIET)
if(NOT written EQUAL 0)
  message(FATAL_ERROR "dpkg-gensymbols could not write ${CPACK_SKYLARK_SYMBOLS}")
endif()
