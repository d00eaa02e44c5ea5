# qv_add_gtests(DIR <dir> PREFIX <name> LIBS <targets...>)
# Builds one test program per "<name>_test.cpp" in DIR, linked with LIBS and
# gtest_main, and registers each test case with CTest in its own process.
# Programs whose file name ends in "_stress_test.cpp" carry the CTest label
# "concurrency": CI runs them again under ThreadSanitizer.
function(qv_add_gtests)
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_PREFIX}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    set(labels unit)
    if(name MATCHES "_stress_test$")
      set(labels concurrency)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 LABELS "${labels}")
  endforeach()
endfunction()
