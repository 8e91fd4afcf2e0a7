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

# libFuzzer is guided by the coverage of the code it reaches, and nearly all of that is in the
# libraries under test, not the harness: in the clang sanitizer tree with fuzz targets, the
# libraries some fuzz target links (directly or through others) carry the coverage instrumentation
# (target property HLY_FUZZ_COVERAGE, set by hly_fuzz_coverage() once every target exists). Test
# programs, their support libraries and libraries no fuzz target links are left without it: no
# fuzzer runs their code, and the instrumentation was a tenth of that tree's compile time. Only
# fuzz programs link libFuzzer (hly_fuzz_folder; -fsanitize=fuzzer instruments their own code); in
# the other programs the sanitizer runtime supplies the callbacks' empty defaults.
if(HLY_FUZZ AND HLY_SANITIZE)
  target_compile_options(hly_options INTERFACE
    $<$<BOOL:$<TARGET_PROPERTY:HLY_FUZZ_COVERAGE>>:-fsanitize=fuzzer-no-link>)
endif()

if(HLY_TSAN)
  if(HLY_SANITIZE)
    message(FATAL_ERROR "HLY_TSAN and HLY_SANITIZE cannot share a tree: ThreadSanitizer and AddressSanitizer exclude each other")
  endif()
  # A deliberate run of the multi-threaded suites and load programs; CI builds no such tree.
  target_compile_options(hly_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(hly_options INTERFACE -fsanitize=thread)
endif()

# ---- Build cost ---------------------------------------------------------------------------------
# Test and fuzz-replay code is compiled at -O1 with line-level debug information in the main build:
# optimising and describing it at -O2 -g costs about twice the compile time, while the libraries
# under test keep the build type's flags. Benchmarks and load programs stay at -O2 (they measure
# their own loops) but carry no debug information.
set(HLY_TEST_CODE_OPTIONS $<$<AND:$<CONFIG:RelWithDebInfo>,$<NOT:$<BOOL:${HLY_SANITIZE}>>>:-O1;-g1>)
# The sanitizer tree (scripts/setup --sanitize: -O1 in CMAKE_<LANG>_FLAGS) compiles at -O1 only the
# code named here and the rest at -O0, which halves a unit's compile time there:
#   all        everything at -O1
#   libraries  test programs and test support at -O0, libraries and fuzz targets at -O1
#   fuzzed     fuzz targets and the libraries they link (HLY_FUZZ_COVERAGE) at -O1, so that a
#              fuzz run's fixed time buys as many executions as before; all else at -O0
# docs/BUILD.md has the measured figures.
set(HLY_SANITIZE_O1 fuzzed CACHE STRING "Code the sanitizer tree compiles at -O1: all, libraries or fuzzed")
set_property(CACHE HLY_SANITIZE_O1 PROPERTY STRINGS all libraries fuzzed)
if(HLY_SANITIZE AND NOT HLY_SANITIZE_O1 MATCHES "^(all|libraries|fuzzed)$")
  message(FATAL_ERROR "HLY_SANITIZE_O1 is all, libraries or fuzzed, not '${HLY_SANITIZE_O1}'")
endif()
if(HLY_SANITIZE AND HLY_SANITIZE_O1 STREQUAL "libraries")
  set(HLY_TEST_CODE_OPTIONS -O0)
elseif(HLY_SANITIZE AND HLY_SANITIZE_O1 STREQUAL "fuzzed")
  # Target property HLY_FUZZED: fuzz programs (hly_fuzz_folder) and, through hly_fuzz_coverage(), what
  # they link. Targets that do not link hly_options keep the tree's -O1.
  target_compile_options(hly_options INTERFACE $<$<NOT:$<BOOL:$<TARGET_PROPERTY:HLY_FUZZED>>>:-O0>)
endif()
set(HLY_BENCH_CODE_OPTIONS $<$<AND:$<CONFIG:RelWithDebInfo>,$<NOT:$<BOOL:${HLY_SANITIZE}>>>:-g0>)

# A cold CI run on two cores builds everything twice (g++, then the clang sanitizer tree), so every
# target made by the helpers below gets, without anything in its own CMakeLists.txt:
#  unity batches (HLY_UNITY): each file of a module instantiated and emitted the same fixtures,
#  framework code and header templates again, which a batch does once (about half the compile
#  time). Every file of a batch shares one anonymous namespace, so a helper that several files need
#  lives once in a support header, and file-local helpers keep names of their own;
#  with HLY_UNITY off, a precompiled header (HLY_PCH) of the standard library, the test framework
#  for test programs, and the stable headers of the project libraries it links
#  (HLY_PCH_HEADERS_<library> below). Beside batches it costs more to make than it saves.
# Headers that change often (generated components, a module's own work in progress) stay out of
# the precompiled header: a change to one rebuilds every unit of each target that precompiles it.
option(HLY_PCH "Precompiled headers for libraries and test programs when HLY_UNITY is off" ON)
# A target with fewer own sources than this parses its headers too few times for a precompiled
# header to pay off.
set(HLY_PCH_MIN_SOURCES 4)

set(HLY_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <functional> <map> <memory> <mutex> <optional> <span> <sstream> <stdexcept> <string>
  <string_view> <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility> <vector>)
set(HLY_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
# Per library: headers nearly all of its users include, that rarely change. A library not named
# here still gets the standard set and its dependencies' headers.
set(HLY_PCH_HEADERS_hly_native
  native/errors.hpp native/native_string.hpp native/native_list.hpp native/native_dictionary.hpp)
set(HLY_PCH_HEADERS_hly_core
  server/core/byte_buffer.hpp server/core/guid.hpp server/core/logging/logger.hpp
  server/core/pending_action_scheduler.hpp server/core/json/json_document.hpp
  server/core/json/json_writer.hpp)
set(HLY_PCH_HEADERS_hly_transport server/transport/net_manager.hpp)
set(HLY_PCH_HEADERS_hly_store
  server/store/ecs/entity_store.hpp server/store/ecs/command_buffer.hpp server/store/ecs/query.hpp
  server/store/ecs/systems/system_group.hpp server/store/world/store.hpp
  server/store/world/archetype_builder.hpp)
set(HLY_PCH_HEADERS_hly_replication
  server/replication/network_id.hpp server/replication/component_support.hpp
  server/replication/sync/registries.hpp server/replication/sync/networked_entity_manager.hpp
  server/replication/sync/type_ops_of.hpp)

option(HLY_UNITY "Compile libraries and test programs in unity batches" ON)
set(HLY_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
if(HLY_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A batch includes its files, so GCC takes each for a header and flags a test fixture in the
  # file's anonymous namespace as a base of internal linkage: true of every file compiled alone too.
  target_compile_options(hly_options INTERFACE -Wno-subobject-linkage)
endif()

# The batches are written here rather than by CMake's UNITY_BUILD, whose batch files include each
# source by its absolute path: a clone in another folder then missed ccache's direct lookup for
# every batch and paid the preprocessor instead (0.1-0.9 s a batch, 15-20 s of each fresh build on
# two cores). These include them relative to the repository root, as CMake would batch them: C++
# sources of the repository in order, HLY_UNITY_BATCH at a time, leaving out what
# SKIP_UNITY_BUILD_INCLUSION or a per-file compile setting marks (generated component code:
# schema/tools/components.cmake). The batches are made once the target's folder is read, so sources
# and per-file settings added after this call count too.
function(hly_unity target)
  if(HLY_UNITY)
    # Deferred calls read variables when they run: the name is put in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL hly_unity_batches [[${target}]])")
  endif()
endfunction()

function(hly_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept)
  set(batched)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    set(alone OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_DEFINITIONS COMPILE_OPTIONS
                     COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
    if(alone OR NOT inside OR NOT path MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND kept ${src})
    else()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      list(APPEND batched ${relative})
    endif()
  endforeach()
  set(batches)
  set(text "")
  set(count 0)
  list(LENGTH batched total)
  foreach(relative IN LISTS batched)
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR in_batch "${count} % ${HLY_UNITY_BATCH}")
    if(in_batch EQUAL 0 OR count EQUAL total)
      list(LENGTH batches n)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/hly_unity/${target}_${n}.cxx)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
      list(APPEND batches ${file})
      set(text "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# The project headers a target precompiles: those of the libraries it links, recursively. Each
# library records its closure when it is made (modules are added in dependency order).
function(hly_pch_closure out)
  set(headers)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      get_target_property(h ${dep} HLY_PCH_CLOSURE)
      if(h)
        list(APPEND headers ${h})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES headers)
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(hly_use_pch target count)
  if(NOT HLY_PCH OR HLY_UNITY OR count LESS HLY_PCH_MIN_SOURCES)
    return()
  endif()
  set(list ${HLY_PCH_STD} ${ARGN})
  set(quoted)
  foreach(h IN LISTS list)
    if(h MATCHES "^<")
      list(APPEND quoted "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    else()
      # Quoted as written, so the generated header names no absolute path: clones in other
      # folders then share ccache entries.
      list(APPEND quoted "$<$<COMPILE_LANGUAGE:CXX>:\"${h}\">")
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${quoted})
endfunction()

# ---- Sanitizer coverage -------------------------------------------------------------------------
# The sanitizer tree (HLY_SANITIZE) builds the test programs of what takes outside input or is
# shared between threads, and every fuzz target; a library is built there only when one of them
# needs it. Everything is covered unless named in HLY_SANITIZE_SKIP (test module names, as given to
# hly_test) or made with hly_test(... NO_SANITIZE); hly_test(... SANITIZE) covers a module despite
# the list. docs/ARCHITECTURE.md says which modules are covered and why.
set(HLY_SANITIZE_SKIP "" CACHE STRING "Test modules the sanitizer build leaves out")

function(hly_sanitize_covers out module)
  cmake_parse_arguments(S "SANITIZE;NO_SANITIZE" "" "" ${ARGN})
  set(covered ON)
  if(S_NO_SANITIZE OR (module IN_LIST HLY_SANITIZE_SKIP AND NOT S_SANITIZE))
    set(covered OFF)
  endif()
  set(${out} ${covered} PARENT_SCOPE)
endfunction()

# hly_library(<target> [INTERFACE] SOURCES ... [DEPS ...])
# A static library (or header-only interface) whose headers are included from the repository root.
function(hly_library name)
  cmake_parse_arguments(A "INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  hly_pch_closure(deps_headers ${A_DEPS})
  set(own ${HLY_PCH_HEADERS_${name}})
  if(A_INTERFACE OR NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE hly_options ${A_DEPS})
  else()
    set(exclude)
    if(HLY_SANITIZE)
      # Built there only for the covered tests and fuzz targets that link it.
      set(exclude EXCLUDE_FROM_ALL)
    endif()
    add_library(${name} STATIC ${exclude} ${A_SOURCES})
    target_link_libraries(${name} PUBLIC hly_options ${A_DEPS})
    hly_unity(${name})
    list(LENGTH A_SOURCES count)
    hly_use_pch(${name} ${count} ${deps_headers} ${own})
  endif()
  set(closure ${deps_headers} ${own})
  list(REMOVE_DUPLICATES closure)
  set_property(TARGET ${name} PROPERTY HLY_PCH_CLOSURE "${closure}")
endfunction()

# How test, fuzz and benchmark programs link (the shipped programs keep the defaults):
# - at a fixed address: CTest starts each test in its own process, over two thousand starts a run,
#   and a position-independent program spends much of its start-up applying relocations to pages it
#   then owns: under the sanitizers that was a third of a short test's CPU time;
# - in the main tree, without debug information (HLY_TEST_DEBUG_INFO keeps it): a failing test
#   reports through GoogleTest, and the libraries' -g1 strings were half of every test program's
#   link (test_master 0.87 s, 0.36 s without). The sanitizer trees keep it: their reports name
#   file:line from the line tables;
# - in the sanitizer tree, with tests/support/huge_bss.c, which moves the writable segment (.data and
#   .bss, where the runtime keeps its tables) onto huge pages before any constructor runs (a test
#   that does nothing: 83 -> 55 ms of CPU for .bss alone; test_web's start 87 -> 78 ms with .data).
# - benchmark and load programs (SYMBOLS) are never stripped: a profiler must name their functions,
#   and this mold drops the symbol table along with the debug sections.
option(HLY_TEST_DEBUG_INFO "Keep debug information in the main tree's test, fuzz and benchmark programs" OFF)
function(hly_test_program_link target)
  cmake_parse_arguments(A "SYMBOLS" "" "" ${ARGN})
  if(HLY_NO_PIE_FLAG)
    target_link_options(${target} PRIVATE ${HLY_NO_PIE_FLAG})
  endif()
  if(NOT (A_SYMBOLS OR HLY_SANITIZE OR HLY_TSAN OR HLY_TEST_DEBUG_INFO))
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  hly_huge_bss(${target})
endfunction()
# In the sanitizer tree, links tests/support/huge_bss.c into a program that CTest starts many times,
# and tests/support/sanitizer_defaults.c (the runtime's option defaults) with it.
function(hly_huge_bss target)
  if(HLY_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/huge_bss.c
                                     ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_defaults.c)
  endif()
endfunction()
include(CheckLinkerFlag)
check_linker_flag(CXX -no-pie HLY_LINKER_HAS_NO_PIE)
if(HLY_LINKER_HAS_NO_PIE)
  set(HLY_NO_PIE_FLAG -no-pie)
endif()

# hly_test(<module> SOURCES ... DEPS ... [SANITIZE|NO_SANITIZE]): one GoogleTest program per
# module, each test a CTest test.
function(hly_test module)
  cmake_parse_arguments(A "SANITIZE;NO_SANITIZE" "" "SOURCES;DEPS" ${ARGN})
  set(exe test_${module})
  set(pass)
  if(A_SANITIZE)
    set(pass SANITIZE)
  elseif(A_NO_SANITIZE)
    set(pass NO_SANITIZE)
  endif()
  hly_sanitize_covers(covered ${module} ${pass})
  if(HLY_SANITIZE AND NOT covered)
    # Made, so that the module's CMakeLists.txt can still set its properties, but not built and
    # not run here.
    add_executable(${exe} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${exe} PRIVATE ${HLY_TEST_CODE_OPTIONS})
  hly_test_program_link(${exe})
  hly_unity(${exe})
  hly_pch_closure(deps_headers ${A_DEPS})
  list(LENGTH A_SOURCES count)
  hly_use_pch(${exe} ${count} ${HLY_PCH_TEST} ${deps_headers})
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${module})
endfunction()

# hly_long_tests(<test> <seconds> ...): tests of this folder's program that take seconds by design
# (they start the server, or wait out a time-out), with their wall time in the sanitizer tree.
# CTest starts the tests it knows to be long first, so that the short ones fill the cores around
# them; a fresh tree has no timings of its own, so the longest would start wherever they are listed,
# and one begun last is a tail that nothing overlaps (the kill loop's 20 s). Call it after hly_test:
# the names must exist when CTest reads this file. A name that no longer exists is ignored.
function(hly_long_tests)
  set(text "")
  while(ARGN)
    list(POP_FRONT ARGN name seconds)
    string(APPEND text "set_tests_properties([=[${name}]=] PROPERTIES COST ${seconds})\n")
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/long_tests.cmake)
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# hly_fuzz_folder(<group> DEPS ...): the folder's fuzz targets, each fuzz/<name>_fuzz.cpp with its
# seeds in corpus/<name>/, as one program fuzz_targets_<group> and one CTest test fuzz_<name> each.
# - With HLY_FUZZ (clang) the test is a libFuzzer run of HLY_FUZZ_SECONDS from the seed corpus;
#   otherwise a replay that feeds every seed once, so the seeds stay regression tests.
# - The targets of a folder link the same libraries, and a sanitized link of those costs 0.3-1.2 s of
#   CPU, so they share one program: each harness's LLVMFuzzerTestOneInput is renamed
#   hly_fuzz_<name>, and the program runs the one its name says. fuzz_<name> beside it is a link to
#   it, which is what CTest runs and what a developer runs by hand.
# - A folder may give a target fewer seconds (variable HLY_FUZZ_SECONDS_<name>, set before the
#   call) where its edges stop growing within that time from the seeds, as scripts/fuzz-curve
#   measures.
function(hly_fuzz_folder group)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  if(NOT sources)
    return()
  endif()
  set(exe fuzz_targets_${group})
  set(declarations "")
  set(entries "")
  set(names)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    list(APPEND names ${name})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=hly_fuzz_${name})
    string(APPEND declarations "extern \"C\" int hly_fuzz_${name}(const std::uint8_t* data, std::size_t size);\n")
    string(APPEND entries "    {\"fuzz_${name}\", hly_fuzz_${name}},\n")
  endforeach()
  set(dispatch ${CMAKE_CURRENT_BINARY_DIR}/${exe}.cpp)
  file(CONFIGURE OUTPUT ${dispatch} CONTENT [=[// Generated by hly_fuzz_folder: the fuzz target this program runs is the one its name names.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

@declarations@
namespace {
using Run = int (*)(const std::uint8_t*, std::size_t);
struct Target {
  const char* name;
  Run run;
};
constexpr Target kTargets[] = {
@entries@};

Run chosen() {
  for (const Target& target : kTargets)
    if (std::strcmp(program_invocation_short_name, target.name) == 0) return target.run;
  std::fprintf(stderr, "%s holds several fuzz targets; run it through one of the links beside it:",
               program_invocation_short_name);
  for (const Target& target : kTargets) std::fprintf(stderr, " %s", target.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

const Run run = chosen();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
]=] @ONLY)
  if(HLY_FUZZ)
    add_executable(${exe} ${sources} ${dispatch})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${sources} ${dispatch} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay.cpp)
    target_compile_options(${exe} PRIVATE ${HLY_TEST_CODE_OPTIONS})
  endif()
  target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS})
  hly_test_program_link(${exe})
  set_property(GLOBAL APPEND PROPERTY HLY_FUZZ_TARGETS ${exe})
  foreach(name IN LISTS names)
    set(link ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name})
    file(CREATE_LINK ${exe} ${link} SYMBOLIC)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    if(HLY_FUZZ)
      set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
      file(MAKE_DIRECTORY ${work})
      # libFuzzer stops once its whole-second clock has passed the limit, so -max_total_time=N
      # fuzzes for N + 1 seconds: the limit is one less than the seconds asked for.
      set(seconds ${HLY_FUZZ_SECONDS})
      if(DEFINED HLY_FUZZ_SECONDS_${name} AND HLY_FUZZ_SECONDS_${name} LESS seconds)
        set(seconds ${HLY_FUZZ_SECONDS_${name}})
      endif()
      math(EXPR limit "${seconds} - 1")
      if(limit LESS 1)
        set(limit 1)
      endif()
      add_test(NAME fuzz_${name} COMMAND ${link} -max_total_time=${limit} -rss_limit_mb=2048
               -timeout=10 -print_final_stats=0 ${work} ${corpus})
    else()
      add_test(NAME fuzz_${name} COMMAND ${link} ${corpus})
    endif()
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz)
  endforeach()
endfunction()

# Marks every library a fuzz target links, directly or through other libraries, for coverage
# instrumentation (HLY_FUZZ_COVERAGE above). Called once at the end of the top-level
# CMakeLists.txt, when all targets and their links are known.
function(hly_fuzz_coverage)
  if(NOT (HLY_FUZZ AND HLY_SANITIZE))
    return()
  endif()
  get_property(pending GLOBAL PROPERTY HLY_FUZZ_TARGETS)
  set(seen)
  set(covered)
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${item} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      # Private links of static libraries appear as $<LINK_ONLY:name>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
    set_property(TARGET ${item} PROPERTY HLY_FUZZED ON)
    if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      set_property(TARGET ${item} PROPERTY HLY_FUZZ_COVERAGE ON)
      list(APPEND covered ${item})
    endif()
  endwhile()
  list(SORT covered)
  message(STATUS "Fuzzer coverage instrumentation: ${covered}")
endfunction()

# hly_program_paths(<target> [BASE <dir>] <NAME> <path> ...): each NAME a string define holding path
# relative to the folder of the target's program (or to BASE, for a library whose programs all sit at
# that depth), resolved at run time by tests/support/beside_program.hpp. The compiled code then stays
# the same in every checkout folder, and so do its compile cache entries.
function(hly_program_paths target)
  cmake_parse_arguments(A "" "BASE" "" ${ARGN})
  if(NOT A_BASE)
    set(A_BASE $<TARGET_FILE_DIR:${target}>)
  endif()
  set(pairs ${A_UNPARSED_ARGUMENTS})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE ${name}="$<PATH:RELATIVE_PATH,${path},${A_BASE}>")
  endwhile()
endfunction()

# hly_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program; CTest runs it as a brief smoke run.
function(hly_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(exe bench_${name})
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE hly_options ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_options(${exe} PRIVATE ${HLY_BENCH_CODE_OPTIONS})
  hly_test_program_link(${exe} SYMBOLS)
  add_test(NAME ${exe} COMMAND ${exe} --benchmark_min_time=0.001)
  # HLY_BENCH_SMOKE: fixed iteration counts run once and set-ups shrink to a token size
  # (bench/support/smoke.hpp), so a smoke run takes well under a second.
  set_tests_properties(${exe} PROPERTIES LABELS bench ENVIRONMENT HLY_BENCH_SMOKE=1)
endfunction()
