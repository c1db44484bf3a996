# The hardening that Debian builds its packages with (dpkg-buildflags with hardening=+all):
# checked string and memory calls, a stack protector, format strings that cannot be data, and
# relocations read-only and resolved at load (RELRO, BIND_NOW); executables are PIE. It covers
# the targets of this project only, also inside another project.
#
# Off under the sanitizers: the checked calls would take over from the functions that they
# watch, and the sanitizers check more.
include(CheckPIESupported)

if(SKYLARK_SANITIZE)
  set(harden_default OFF)
else()
  set(harden_default ON)
endif()
option(SKYLARK_HARDEN "Build with Debian's hardening flags" ${harden_default})
if(NOT SKYLARK_HARDEN)
  return()
endif()

# POSITION_INDEPENDENT_CODE then links executables with -pie too.
check_pie_supported(LANGUAGES CXX)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# glibc's checked calls need optimisation and warn without it; flags that name a level of their
# own keep it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
