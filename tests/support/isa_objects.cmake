# Fails when a kernel file built for one instruction set defines code that
# the linker may share with other files (weak functions: inline functions
# with external linkage, template instances). One copy would win for every
# caller, and a copy built for AVX2 would then run on CPUs without it (see
# src/kernels/x86/simd_file.h). Weak data, such as the type descriptions a
# sanitizer adds, holds no instructions and may stay.
# cmake -DNM=nm "-DOBJECTS=a.o;b.o;..." -P isa_objects.cmake
set(checked 0)
foreach(object IN LISTS OBJECTS)
  if(NOT object MATCHES "_(sse2|sse41|avx2|avx512)\\.cpp\\.o(bj)?$")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND "${NM}" -C --defined-only "${object}"
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ W [^\n]*" shared "${symbols}")
  if(shared)
    string(REPLACE ";" "\n  " shared "${shared}")
    message(FATAL_ERROR "${object} defines code other files may share:\n  ${shared}")
  endif()
endforeach()
message(STATUS "${checked} instruction-set kernel objects define no shared code")
