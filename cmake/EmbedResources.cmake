# skylark_embed_resources(<output.cpp> <array> TYPE NAME LANGUAGE FILE [TYPE NAME LANGUAGE FILE ...])
#
# Writes a source file that holds the files' bytes and the array `<array>` of
# skylark::TResourceEntry (in namespace skylark::package) with its count `<array>Count`.
# The file is written again whenever one of the embedded files changes.
function(skylark_embed_resources output array)
  set(data "")
  set(entries "")
  set(index 0)
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest type name language file)
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND data "const unsigned char kData${index}[] = {${bytes}};\n")
    string(APPEND entries "    {\"${type}\", \"${name}\", ${language}, kData${index}, sizeof kData${index}},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    math(EXPR index "${index} + 1")
  endwhile()
  file(CONFIGURE OUTPUT "${output}" CONTENT "// Written by the build (cmake/EmbedResources.cmake); do not edit.
#include <skylark/packages/Resources.h>

namespace skylark::package {
namespace {
${data}}  // namespace

extern const TResourceEntry ${array}[] = {
${entries}};
extern const std::size_t ${array}Count = ${index};

}  // namespace skylark::package
" @ONLY)
endfunction()
