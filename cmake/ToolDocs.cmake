# skylark_tool_docs(<tool> MAN <page.1.scd> COMPLETION <file.bash>)
#
# The tool's man page, written in scdoc, made into <tool>.1.gz by the build, and its bash
# completion; both install with the tool (component Tools), where man and bash-completion look.
find_program(SKYLARK_SCDOC scdoc REQUIRED)
find_program(SKYLARK_GZIP gzip REQUIRED)

function(skylark_tool_docs tool)
  cmake_parse_arguments(D "" "MAN;COMPLETION" "" ${ARGN})
  get_filename_component(source ${D_MAN} ABSOLUTE)
  get_filename_component(page ${D_MAN} NAME_WLE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  # -n: no name or time in the header, so that the same page gives the same bytes.
  add_custom_command(OUTPUT ${out}
    COMMAND ${SKYLARK_SCDOC} < ${source} > ${page}
    COMMAND ${SKYLARK_GZIP} -9n -f ${page}
    DEPENDS ${source} VERBATIM
    COMMENT "Writing the man page ${page}")
  add_custom_target(${tool}_man ALL DEPENDS ${out})
  string(REGEX MATCH "[0-9]+$" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Tools)
  install(FILES ${D_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${tool} COMPONENT Tools)
endfunction()
