# Build conventions shared by every folder.
#
# Programs land in <build>/bin and libraries in <build>/lib, so tests and stand-ins find each
# other through KVX_BUILD_BIN (a compile definition given to every test).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

set(KVX_BUILD_BIN ${CMAKE_BINARY_DIR}/bin)
set(KVX_SANDBOX ${KVX_BUILD_BIN}/kvx_sandbox)
set(KVX_TEST_TIMEOUT 120 CACHE STRING "Default time-out of one test, in seconds")

# kvx_gtest(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [SERIAL]
#           [LABELS <labels...>])
#
# A GoogleTest program whose every case runs as its own CTest test inside the sandbox
# (tests/harness/kvx_sandbox): fresh IPC, network, mount and PID namespaces, a fresh KVX_ROOT,
# captured syslog, no CAP_SYS_TIME. SERIAL marks cases that must not share the machine with
# other tests (timing-sensitive benchmarks-in-tests only). LABELS become CTest labels of every
# case: "tsan" marks the tests of threaded code, which a ThreadSanitizer build runs
# (ctest -L tsan). COST (seconds a case takes, roughly) makes a program of long cases start
# first on a tree that ran no test yet; ctest keeps the measured times for later runs.
function(kvx_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${KVX_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kvx_testsupport GTest::gmock GTest::gtest
                                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KVX_BUILD_BIN="${KVX_BUILD_BIN}"
                                             KVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${name} kvx_sandbox kvx_syslog_capture)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KVX_SANDBOX})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  if(T_LABELS)
    list(JOIN T_LABELS "\\;" labels)
    list(APPEND props LABELS "${labels}")
  endif()
  # Cases are named <program>.<Suite>.<Case>, so two programs may use the same suite names.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kvx_sandbox_test(<name> COMMAND <argv...> [TIMEOUT <s>] [DEPENDS <targets...>])
#
# Any other test (a shell or Python scenario) run inside the same sandbox.
function(kvx_sandbox_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${KVX_TEST_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${KVX_SANDBOX} -- ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KVX_BUILD_BIN=${KVX_BUILD_BIN};KVX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# kvx_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
#
# A libFuzzer target, built only by a clang configuration with KVX_FUZZ=ON. Each target's seed
# corpus is replayed through the same entry point by an ordinary test in every build.
if(KVX_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KVX_FUZZ=ON needs clang (configure with CC=clang-14 CXX=clang++-14)")
endif()
# `cmake --build <dir> --target kvx_fuzz_all` builds every libFuzzer target and nothing else.
if(KVX_FUZZ)
  add_custom_target(kvx_fuzz_all)
endif()
function(kvx_fuzz name)
  if(NOT KVX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  add_dependencies(kvx_fuzz_all ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
