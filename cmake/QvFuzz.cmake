# qv_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> [RUNS <n>])
# A fuzz target defines LLVMFuzzerTestOneInput. With QV_LIBFUZZER (clang) it is
# linked with libFuzzer; otherwise with our plain driver, which feeds it a
# fixed number of seeded random inputs and is registered with CTest.
function(qv_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  set(target fuzz_${ARG_NAME})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(QV_LIBFUZZER)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz/fuzz_driver.cpp)
    add_test(NAME fuzz.${ARG_NAME} COMMAND ${target} --runs=${ARG_RUNS})
    set_tests_properties(fuzz.${ARG_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# qv_instrument_for_fuzzing(<targets...>)
# With QV_LIBFUZZER, compiles the named library targets with libFuzzer's
# coverage instrumentation (without its main), so that coverage inside the
# libraries guides the fuzzers and shows in their "cov:" figures. Targets
# that do not exist are skipped. Without QV_LIBFUZZER (or with
# QV_FUZZ_INSTRUMENT_LIBRARIES off, to compare coverage) nothing changes.
function(qv_instrument_for_fuzzing)
  if(NOT QV_LIBFUZZER OR NOT QV_FUZZ_INSTRUMENT_LIBRARIES)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
endfunction()
