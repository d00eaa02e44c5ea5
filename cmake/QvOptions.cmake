option(QV_BUILD_TESTS "Build the tests" ON)
option(QV_BUILD_BENCH "Build the benchmarks" ON)
option(QV_BUILD_ADDON "Build the Node.js add-ons" ON)
set(QV_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
option(QV_LIBFUZZER "Build fuzz targets with clang's libFuzzer instead of the plain driver" OFF)
option(QV_FUZZ_INSTRUMENT_LIBRARIES "With QV_LIBFUZZER, instrument the libraries for coverage too" ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(QV_SANITIZE)
  add_compile_options(-fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QV_SANITIZE})
  # A sanitizer runtime cannot be preloaded into the node binary from a test,
  # so the add-ons are built and tested only in the plain build.
  set(QV_BUILD_ADDON OFF CACHE BOOL "" FORCE)
endif()
