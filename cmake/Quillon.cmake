# Helpers shared by every component's CMakeLists.txt.
#
#   quillon_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
#     A static library; its folder's parent is on the include path, so code includes
#     "platform/core/clock.h", "runtime/heap.h" and so on from the source root.
#
#   quillon_test(NAME LABEL component SOURCES x_test.cpp DEPS lib ...)
#     One GoogleTest executable, registered with CTest under the label.
#
#   quillon_program(NAME SOURCES main.cpp DEPS lib ...)
#     One executable per program of the system.

function(quillon_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
endfunction()

function(quillon_test name)
  cmake_parse_arguments(Q "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # quillon_test_main (platform/core/test_main.cpp): GoogleTest's main with a watchdog that names
  # a hung test and prints every thread's stack before CTest's time-out would kill it silently.
  target_link_libraries(${name} PRIVATE ${Q_DEPS} quillon_test_main GTest::gtest Threads::Threads)
  # One CTest entry per executable: starting a process per test case costs more than the cases
  # themselves under the sanitizers.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    LABELS "${Q_LABEL}" TIMEOUT 900
    ENVIRONMENT "QUILLON_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp;QUILLON_TEST_DEADLINE=870")
endfunction()

function(quillon_program name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} Threads::Threads)
endfunction()

#   quillon_fuzzer(NAME SOURCES a.cpp DEPS lib ...)
#     A libFuzzer target, built only with QUILLON_FUZZ (clang): the libraries it links carry the
#     fuzzer's coverage (see the top CMakeLists.txt), the target links the fuzzer's main. CTest's
#     entry fuzz_NAME runs it for QUILLON_FUZZ_SECONDS on the corpus folder
#     QUILLON_FUZZ_CORPUS/NAME (the tests' seeds, see platform/core/fuzz_seed.h); inputs that
#     crash it land in the build's fuzz-artifacts folder.
function(quillon_fuzzer name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUILLON_FUZZ)
    return()
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${QUILLON_FUZZ_CORPUS}/${name})
  file(MAKE_DIRECTORY ${corpus} ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  add_test(NAME fuzz_${name}
    COMMAND ${name} -max_total_time=${QUILLON_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=3000
            -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/${name}-
            ${corpus})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz
    TIMEOUT 900 ENVIRONMENT "QUILLON_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
endfunction()
