# The shared library exports exactly the twelve calls of the public header.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected morvane_analyze morvane_analyze_start morvane_cancel morvane_free
  morvane_last_error morvane_probe morvane_progress morvane_result morvane_stabilize
  morvane_stabilize_start morvane_status morvane_version)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports differ\n  got: ${names}\n  expected: ${expected}")
endif()
message(STATUS "exports: ${names}")
