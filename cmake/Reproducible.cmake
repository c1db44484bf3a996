# SKYLARK_REPRODUCIBLE (on for `make deb`): the same sources give the same files from any build
# folder. Paths below the source and the build folder are written relative to them in the debug
# information, which the build ID covers; and programs and libraries are linked with their
# installed run path at once, since the install overwrites the build folder's run path in place
# and leaves the dynamic string table as long as that folder's name. Such a build's programs run
# only once installed.
option(SKYLARK_REPRODUCIBLE "Build the same files from any build folder (for packages)" OFF)
if(SKYLARK_REPRODUCIBLE)
  # GCC and clang take the last of these that matches: the build folder may lie in the source.
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
endif()
