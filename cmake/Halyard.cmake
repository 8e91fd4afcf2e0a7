# Shared build settings and the helpers every module uses.

add_library(hly_options INTERFACE)
target_compile_options(hly_options INTERFACE
  -Wall -Wextra -Wpedantic
  # Wire and save encodings depend on exact, portable floating point.
  -ffp-contract=off -fno-fast-math)
target_include_directories(hly_options INTERFACE ${PROJECT_SOURCE_DIR})

if(HLY_SANITIZE)
  target_compile_options(hly_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(hly_options INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Calls into the fake game image's machine code carry no function-type signature to check.
    target_compile_options(hly_options INTERFACE -fno-sanitize=function)
  endif()
endif()

# hly_library(<target> [INTERFACE] SOURCES ... [DEPS ...])
# A static library (or header-only interface) whose headers are included from the repository root.
function(hly_library name)
  cmake_parse_arguments(A "INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  if(A_INTERFACE OR NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE hly_options ${A_DEPS})
  else()
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC hly_options ${A_DEPS})
  endif()
endfunction()

# hly_test(<module> SOURCES ... DEPS ...): one GoogleTest program per module, each test a CTest test.
function(hly_test module)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(exe test_${module})
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${module})
endfunction()

# hly_fuzz(<name> SOURCE <file> DEPS ... CORPUS <dir>)
# With HLY_FUZZ (clang) a libFuzzer target that CTest runs for HLY_FUZZ_SECONDS from the seed corpus;
# otherwise a replayer that feeds every seed file once, so the seeds stay regression tests.
function(hly_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  set(exe fuzz_${name})
  if(HLY_FUZZ)
    add_executable(${exe} ${A_SOURCE})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${exe} COMMAND ${exe} -max_total_time=${HLY_FUZZ_SECONDS} -rss_limit_mb=2048
             -timeout=10 -print_final_stats=0 ${work} ${A_CORPUS})
  else()
    add_executable(${exe} ${A_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay.cpp)
    add_test(NAME ${exe} COMMAND ${exe} ${A_CORPUS})
  endif()
  target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS})
  set_tests_properties(${exe} PROPERTIES LABELS fuzz)
endfunction()

# hly_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program; CTest runs it as a brief smoke run.
function(hly_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(exe bench_${name})
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS} benchmark::benchmark Threads::Threads)
  add_test(NAME ${exe} COMMAND ${exe} --benchmark_min_time=0.001)
  set_tests_properties(${exe} PROPERTIES LABELS bench)
endfunction()
