// The design page: HTML, CSS and JavaScript from tools/designer/web/, embedded in the program
// when it is built, so that the server reads no file for them and fetches nothing.
#pragma once

#include <string_view>
#include <vector>

namespace designer {

struct WebFile {
  const char* Path;         // as requested: "/", "/designer.css", "/designer.js"
  const char* ContentType;  // with its charset
  std::string_view Body;
};

const std::vector<WebFile>& WebFiles();

}  // namespace designer
