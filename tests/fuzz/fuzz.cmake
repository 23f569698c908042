# libFuzzer targets, built with clang: the program's sources once more with
# fuzzing instrumentation and an end that throws instead of leaving the
# process. CTest runs each target for a fixed number of inputs (label fuzz);
# KORVEN_FUZZ_RUNS sets how many.
set(KORVEN_FUZZ_RUNS 4000 CACHE STRING "Inputs per fuzz target in the ctest run")
set(fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)

get_target_property(core_sources korven_core SOURCES)
list(TRANSFORM core_sources PREPEND ${PROJECT_SOURCE_DIR}/)
add_library(korven_fuzz_core STATIC ${core_sources})
target_include_directories(korven_fuzz_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(korven_fuzz_core PRIVATE ${fuzz_flags})

add_executable(make_seeds fuzz/make_seeds.cpp)
target_link_libraries(make_seeds PRIVATE korven_testsupport)

# One target that leaves detection to the input, and one for each format,
# which steers its inputs into that handler.
foreach(format detect ${KORVEN_FORMATS})
  if(format STREQUAL "detect")
    set(seeds any)
    set(steered "")
  else()
    set(seeds ${format})
    set(steered ${format})
  endif()
  add_executable(fuzz_${format} fuzz/fuzz_module.cpp)
  target_compile_definitions(fuzz_${format} PRIVATE FUZZ_FORMAT="${steered}")
  target_compile_options(fuzz_${format} PRIVATE ${fuzz_flags})
  target_link_options(fuzz_${format} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${format} PRIVATE korven_fuzz_core korven_testsupport)
  add_test(NAME fuzz.${format}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_target $<TARGET_FILE:fuzz_${format}> $<TARGET_FILE:make_seeds>
      ${CMAKE_BINARY_DIR}/fuzz-work/${format} ${seeds} ${KORVEN_FUZZ_RUNS}
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/${format} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/modules.dict)
  # The test property outranks ctest's --timeout, so only the CI's short
  # runs get a cap; an explicit 0 is no limit, for runs until stopped and
  # for long runs of any length.
  if(KORVEN_FUZZ_RUNS EQUAL 0 OR KORVEN_FUZZ_RUNS GREATER 4000)
    set(fuzz_timeout 0)
  else()
    set(fuzz_timeout 1800)
  endif()
  set_tests_properties(fuzz.${format} PROPERTIES LABELS fuzz TIMEOUT ${fuzz_timeout})
endforeach()
