# The public headers live in the source tree at the path that users include them by:
# include/skylark/<path>. The build compiles against that folder as it is, and the install
# copies include/skylark as it is; every other header is private to the folder it sits in.
set(SKYLARK_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../include)
cmake_path(NORMAL_PATH SKYLARK_INCLUDE_DIR)
string(REGEX REPLACE "/$" "" SKYLARK_INCLUDE_DIR "${SKYLARK_INCLUDE_DIR}")
