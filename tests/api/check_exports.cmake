# The library defines exactly the twelve calls of the public header for a
# host: the shared library exports nothing else, and the static one defines
# no other plain (C) name, its internals being C++ names that no C host can
# take (weak and sanitizer-made symbols aside).
# cmake -DNM=nm -DLIBRARY=libmorvane.so|libmorvane.a [-DSTATIC=ON] -P check_exports.cmake
if(STATIC)
  execute_process(COMMAND ${NM} -g --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line ${lines})
  # Archive member headers ("name.o:") and weak symbols do not count.
  if(NOT line MATCHES "^[0-9a-f]* ([A-Za-z]) ([^ ]+)$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(STATIC AND (type MATCHES "^[VWvwu]$" OR name MATCHES "^(_Z|DW\\.ref\\.|__odr_asan|__asan|__tsan|__ubsan)"))
    continue()
  endif()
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
