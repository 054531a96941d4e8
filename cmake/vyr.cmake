# Shared build helpers. Sources are globbed so that adding a file never needs a CMake edit.

# Warnings for our own targets (never for dependencies).
function(vyr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports out-of-bounds copies and compares inside inlined std::vector::insert,
  # std::string operator+ and operator<=> that cannot happen (fixed in GCC 13). Only the Release
  # build inlines deep enough to trip them, so the other builds keep these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release>:-Wno-array-bounds -Wno-stringop-overread -Wno-restrict>)
  endif()
  # GCC's sanitizer instrumentation makes -Wmaybe-uninitialized report moves of std::variant
  # members that are always initialised; the instrumented build is for finding faults at run time.
  if(VYR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(VYR_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio closes each handler call with a std::atomic_thread_fence, which GCC warns that
    # ThreadSanitizer does not model. Handlers also pass through the scheduler's mutex, which it
    # does model, so the fence hides no race from it.
    target_compile_options(${target} PRIVATE -Wno-tsan)
    # GCC 12's instrumented inlining makes -Warray-bounds take the header node of an empty
    # std::map for an element (its _M_mbegin on a map inside a small struct): no access happens.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds)
    endif()
  endif()
  if(VYR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vyr_library(name [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library: public headers in include/, sources in src/ (globbed unless SOURCES given).
function(vyr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  vyr_warnings(${name})
endfunction()

# vyr_tests(name [SOURCES ...] LIBS ... [LABELS ...] [TIMEOUT s] [INCLUDES dir...] [EMULATOR script])
# One GoogleTest binary (tests/*.cpp unless SOURCES given); each test case becomes one CTest
# test, discovered when ctest runs so the build does not execute test binaries.
function(vyr_tests name)
  if(NOT VYR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;EMULATOR" "SOURCES;LIBS;LABELS;INCLUDES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vyr_testok GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VYR_SHARED_DIR="${VYR_SHARED_DIR}"
                                             VYR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             VYR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  vyr_warnings(${name})
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_EMULATOR)
    # ctest lists and runs each case through this wrapper, as CMake runs a cross-compiled test in
    # its emulator (run_with_keyring.sh: a private bus with a throwaway keyring).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_EMULATOR})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${VYR_TEST_ENV_PROPERTIES})
endfunction()

# vyr_bench(name [SOURCES ...] LIBS ...): a Google Benchmark program, run by scripts/bench only.
function(vyr_bench name)
  if(NOT VYR_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE VYR_SHARED_DIR="${VYR_SHARED_DIR}"
                                             VYR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  vyr_warnings(${name})
  # scripts/bench runs every program whose file name starts with bench_.
  if(NOT name MATCHES "^bench_")
    set_target_properties(${name} PROPERTIES OUTPUT_NAME bench_${name})
  endif()
endfunction()
