# skylark_tool_docs(<tool> MAN <page.1.scd> COMPLETION <file.bash>)
#
# The tool's man page, written in scdoc, made into <tool>.1.gz by the build, and its bash
# completion; both install with the tool (component Tools), where man and bash-completion look.
find_program(SKYLARK_SCDOC scdoc REQUIRED)
find_program(SKYLARK_GZIP gzip REQUIRED)
# The pages' date: the build's SOURCE_DATE_EPOCH where it has one, else the release's.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SKYLARK_MAN_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(SKYLARK_MAN_EPOCH ${SKYLARK_RELEASE_EPOCH})
endif()
# Written only when it changes: a new date makes the pages again.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man-epoch CONTENT "${SKYLARK_MAN_EPOCH}\n")

function(skylark_tool_docs tool)
  cmake_parse_arguments(D "" "MAN;COMPLETION" "" ${ARGN})
  get_filename_component(source ${D_MAN} ABSOLUTE)
  get_filename_component(page ${D_MAN} NAME_WLE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  # scdoc dates the page by SOURCE_DATE_EPOCH; gzip -n: no name or time in the header. The same
  # page then gives the same bytes on any day.
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${SKYLARK_MAN_EPOCH}
      ${SKYLARK_SCDOC} < ${source} > ${page}
    COMMAND ${SKYLARK_GZIP} -9n -f ${page}
    DEPENDS ${source} ${PROJECT_BINARY_DIR}/man-epoch VERBATIM
    COMMENT "Writing the man page ${page}")
  add_custom_target(${tool}_man ALL DEPENDS ${out})
  string(REGEX MATCH "[0-9]+$" section ${page})
  if(SKYLARK_INSTALL)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Tools)
    install(FILES ${D_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME ${tool} COMPONENT Tools)
  endif()
endfunction()
