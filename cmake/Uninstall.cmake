# `make uninstall` (the build's target uninstall): removes what the last install from this build
# put in place, by the list that the install wrote (cmake/RunUninstall.cmake), and the folders
# that are this project's alone once they are empty. Inside another project, that project's own
# uninstall, if any, covers these files.
if(PROJECT_IS_TOP_LEVEL AND NOT TARGET uninstall)
  set(own_folders ${CMAKE_INSTALL_INCLUDEDIR}/skylark ${SKYLARK_INSTALL_PACKAGEDIR}
    ${SKYLARK_CMAKE_DIR} ${CMAKE_INSTALL_DOCDIR})
  string(REPLACE ";" "|" own_folders "${own_folders}")
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DSKYLARK_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
      -DSKYLARK_OWN_FOLDERS=${own_folders} -P ${PROJECT_SOURCE_DIR}/cmake/RunUninstall.cmake
    VERBATIM)
endif()
