# `designer serve`: the design page's server and its embedded page, linked into the designer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET GLOBAL libmicrohttpd)

set(designer_web ${CMAKE_CURRENT_SOURCE_DIR}/web)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/WebPage.cpp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${designer_web}
    -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/WebPage.cpp -P ${designer_web}/Embed.cmake
  DEPENDS ${designer_web}/Embed.cmake ${designer_web}/index.html ${designer_web}/designer.css
    ${designer_web}/designer.js ${designer_web}/components.js ${designer_web}/history.js
    ${designer_web}/events.js
  COMMENT "Embedding the design page")

add_library(designer_serve OBJECT
  Serve.cpp DesignServer.cpp PageView.cpp EditHistory.cpp HttpDaemon.cpp RequestGuard.cpp
  ArrivalFeed.cpp ArrivalEvents.cpp FormFileState.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/WebPage.cpp)
target_include_directories(designer_serve PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(designer_serve PUBLIC skylark_rtl skylark_tools_common PkgConfig::MICROHTTPD
  Threads::Threads)
