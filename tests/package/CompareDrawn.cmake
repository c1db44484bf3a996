# Draws the package's resources again into SCRATCH and fails unless every file equals the
# committed one in COMMITTED.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${PYTHON}" "${DRAW}" "${SCRATCH}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "draw.py failed: ${rc}")
endif()
file(GLOB drawn RELATIVE "${SCRATCH}" "${SCRATCH}/*")
if(NOT drawn)
  message(FATAL_ERROR "draw.py wrote nothing")
endif()
foreach(name IN LISTS drawn)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${SCRATCH}/${name}" "${COMMITTED}/${name}"
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${name}: the committed file is not what draw.py makes; run draw.py ${COMMITTED}")
  endif()
endforeach()
