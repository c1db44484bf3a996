# skylark_public_headers(<subfolder> <header> [<header> ...])
#
# Makes headers of the current source folder public: applications include them as
# <skylark/<subfolder>/<name>> (an empty subfolder for <skylark/<name>>). In the build tree each
# is a symbolic link under ${SKYLARK_INCLUDE_DIR}/skylark, so that an edit needs no copy; the
# install puts the header itself at the same place under the include folder. Headers that are
# not listed stay private: they are never installed and no <skylark/...> name reaches them.
set(SKYLARK_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
# Made anew at each configure, so that a header that stopped being public leaves no link.
file(REMOVE_RECURSE ${SKYLARK_INCLUDE_DIR})

function(skylark_public_headers subfolder)
  set(into ${SKYLARK_INCLUDE_DIR}/skylark)
  set(installed ${CMAKE_INSTALL_INCLUDEDIR}/skylark)
  if(subfolder)
    string(APPEND into /${subfolder})
    string(APPEND installed /${subfolder})
  endif()
  file(MAKE_DIRECTORY ${into})
  foreach(header ${ARGN})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${into}/${name} SYMBOLIC)
  endforeach()
  install(FILES ${ARGN} DESTINATION ${installed} COMPONENT Development)
endfunction()
