# Writes OUTPUT, a C++ file that holds the page's files as byte arrays and lists them for
# WebFiles(). Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -P Embed.cmake
# Each file: the path it is served at, its name here, its content type.
set(paths "/" "/designer.css" "/designer.js" "/components.js" "/history.js" "/events.js")
set(names index.html designer.css designer.js components.js history.js events.js)
set(types "text/html" "text/css" "text/javascript" "text/javascript" "text/javascript"
  "text/javascript")

set(arrays "")
set(entries "")
list(LENGTH paths count)
math(EXPR last "${count} - 1")
foreach(n RANGE ${last})
  list(GET paths ${n} path)
  list(GET names ${n} name)
  list(GET types ${n} type)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kFile${n}[] = {${bytes}};\n")
  string(APPEND entries "      {\"${path}\", \"${type}; charset=utf-8\", {kFile${n}, ${size}}},\n")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from tools/designer/web/ by Embed.cmake; do not edit.
#include \"tools/designer/WebPage.h\"

namespace designer {
namespace {
${arrays}}  // namespace

const std::vector<WebFile>& WebFiles() {
  static const std::vector<WebFile> files{
${entries}  };
  return files;
}

}  // namespace designer
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
