# The Wine stage (cmake --preset windows-wine, included by the top-level CMakeLists.txt): test
# programs linked for Windows x64 with MinGW-w64 and run under wine64 by CTest. The Win32 stand-in
# is not linked: every Windows call goes to the real API (Wine's). Its test-control header is the
# only part of it on the path (tests/support/wine/standin_controls.cpp answers it), never its
# Windows.h. GoogleTest and Zydis are built for the target from their sources.
# Named as the compile check names its folder, so that the client's compile commands are the same
# in both trees and share the compile cache.
set(fwd ${CMAKE_BINARY_DIR}/windows-check-include)
file(MAKE_DIRECTORY ${fwd}/hly/standin)
set(HLY_WINE_FMT /usr/include/fmt CACHE PATH "The fmt header folder")
set(HLY_WINE_ZYCORE /usr/include/Zycore CACHE PATH "The Zycore header folder")
set(HLY_WINE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (libgtest-dev)")
set(HLY_WINE_ZYDIS_SOURCE "" CACHE PATH "Zydis' sources, the version of the host's headers (scripts/setup --wine fetches them)")
foreach(dir ${HLY_WINE_FMT} ${HLY_WINE_ZYCORE} ${HLY_WINE_GTEST_SOURCE} ${HLY_WINE_ZYDIS_SOURCE}/src)
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "Wine stage: folder ${dir} is missing (scripts/setup --wine provides it)")
  endif()
endforeach()
foreach(dir ${HLY_WINE_FMT} ${HLY_WINE_ZYCORE})
  get_filename_component(name ${dir} NAME)
  file(CREATE_LINK ${dir} ${fwd}/${name} SYMBOLIC)
endforeach()
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/win32/include/hly/standin/win32.h ${fwd}/hly/standin/win32.h SYMBOLIC)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${fwd})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(hly_windows_headers INTERFACE)
target_include_directories(hly_windows_headers INTERFACE ${PROJECT_SOURCE_DIR}/cmake/windows-check/include)
foreach(name win32_standin hly_delayimp)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE hly_windows_headers)
endforeach()

# The MinGW runtime (libstdc++, libgcc, winpthreads) goes into every program, so that Wine needs no
# DLL of the toolchain's.
add_link_options(-static -static-libgcc -static-libstdc++)

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${HLY_WINE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The decoder and encoder the detour engine uses (no formatter).
set(zydis_sources)
foreach(f Decoder DecoderData Encoder EncoderData SharedData Utils Register MetaInfo Mnemonic Segment Zydis)
  list(APPEND zydis_sources ${HLY_WINE_ZYDIS_SOURCE}/src/${f}.c)
endforeach()
add_library(Zydis STATIC ${zydis_sources})
target_include_directories(Zydis SYSTEM PUBLIC ${HLY_WINE_ZYDIS_SOURCE}/include ${fwd} PRIVATE ${HLY_WINE_ZYDIS_SOURCE}/src)
target_compile_definitions(Zydis PUBLIC ZYDIS_STATIC_BUILD ZYCORE_STATIC_BUILD ZYDIS_DISABLE_FORMATTER)
set(ZYDIS_LIB Zydis CACHE STRING "" FORCE)

add_subdirectory(platform/common)
add_subdirectory(platform/polyhook2)

# Tests that drive what only the stand-in offers, one GoogleTest pattern a line with the reason
# beside it; the stage runs every other test of its programs.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/excluded.txt excluded REGEX "^[^#]")
set(HLY_WINE_FILTER "")
foreach(line IN LISTS excluded)
  string(REGEX REPLACE "[ \t].*" "" pattern "${line}")
  if(pattern)
    string(APPEND HLY_WINE_FILTER ":${pattern}")
  endif()
endforeach()
# Tests that leave a library loaded for the process's life, as the game does (Windows then finds it
# by its name in every later test): each runs alone, in a process of its own (hly_wine_isolated).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/isolated.txt isolated REGEX "^[^#]")
set(HLY_WINE_ISOLATED "")
foreach(line IN LISTS isolated)
  string(REGEX REPLACE "[ \t].*" "" pattern "${line}")
  if(pattern)
    list(APPEND HLY_WINE_ISOLATED ${pattern})
    string(APPEND HLY_WINE_FILTER ":${pattern}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/isolated.txt)
if(HLY_WINE_FILTER)
  string(SUBSTRING "${HLY_WINE_FILTER}" 1 -1 HLY_WINE_FILTER)
  set(HLY_WINE_FILTER "*-${HLY_WINE_FILTER}")
else()
  set(HLY_WINE_FILTER "*")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/excluded.txt)

set(HLY_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Debian's wine64 keeps its loader and server beside each other in /usr/lib/wine.
find_program(HLY_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(HLY_WINE wine64 REQUIRED)
get_filename_component(wine_dir ${HLY_WINE} DIRECTORY)
find_program(HLY_WINESERVER NAMES wineserver64 wineserver PATHS ${wine_dir} NO_DEFAULT_PATH)
find_program(HLY_WINESERVER NAMES wineserver64 wineserver REQUIRED)
# The overrides' value holds a semicolon, which a CMake list would split: without its second half
# Wine starts its debugger for a crash, and a crash inside a kill-on-close job then ends with the
# job and the exit code 0.
set(HLY_WINE_ENV WINEPREFIX=${HLY_WINE_PREFIX} WINEDEBUG=-all --unset=DISPLAY --unset=WAYLAND_DISPLAY
  "WINEDLLOVERRIDES=mscoree,mshtml=$<SEMICOLON>winedbg.exe=d")
# A program passes only when GoogleTest's report says every test it listed ran and passed
# (run_gtest.cmake); each run writes its report here.
set(HLY_WINE_REPORTS ${CMAKE_BINARY_DIR}/wine-reports)
file(MAKE_DIRECTORY ${HLY_WINE_REPORTS})
# hly_wine_gtest(<test name> <program> [EXPECT <regex>] [ENV <variable=value>...] ARGS <argument>...):
# the CTest entry that runs the program so (EXPECT: a check expected to fail with that fault).
function(hly_wine_gtest test program)
  cmake_parse_arguments(A "" "EXPECT" "ENV;ARGS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${test}" report)
  list(JOIN A_ARGS "|" args)
  set(expect "")
  if(DEFINED A_EXPECT)
    set(expect "-DHLY_EXPECT=${A_EXPECT}")
  endif()
  add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -E env ${HLY_WINE_ENV} ${A_ENV} ${CMAKE_COMMAND}
    -DHLY_WINE=${HLY_WINE} -DHLY_PROGRAM=$<TARGET_FILE:${program}> -DHLY_REPORT=${HLY_WINE_REPORTS}/${report}.xml
    "-DHLY_ARGS=${args}" ${expect} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_gtest.cmake)
endfunction()
enable_testing()
# The prefix is made (or brought up to date) once before the programs run, so that they do not
# race to make it, and its server is ended after them, so that nothing of the stage outlives it.
# The sandboxes' fixed Windows paths (C:\Game) left by a run that crashed go first.
add_test(NAME wine_prefix COMMAND ${CMAKE_COMMAND} -E env ${HLY_WINE_ENV}
  sh -c "rm -rf '${HLY_WINE_PREFIX}/drive_c/Game' && exec '${HLY_WINE}' wineboot -i")
add_test(NAME wine_server_end COMMAND ${CMAKE_COMMAND} -E env ${HLY_WINE_ENV} sh -c "${HLY_WINESERVER} -k; exit 0")
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 300)
set_tests_properties(wine_server_end PROPERTIES FIXTURES_CLEANUP wine LABELS wine TIMEOUT 60)

# hly_wine_test(<program> [ISOLATED_ONLY] SOURCES ... DEPS ...): one Windows program, run whole as
# one CTest test (one Wine process: a start costs about a second), shuffled, with the exclusions. A
# program of isolated tests only (ISOLATED_ONLY) has no whole run: hly_wine_isolated runs each.
function(hly_wine_test name)
  cmake_parse_arguments(A "ISOLATED_ONLY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${fwd})
  target_link_libraries(${name} PRIVATE hly_options hly_windows_headers ${A_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wno-pedantic)
  if(A_ISOLATED_ONLY)
    return()
  endif()
  hly_wine_gtest(${name} ${name} ARGS --gtest_shuffle "--gtest_filter=${HLY_WINE_FILTER}")
  set_tests_properties(${name} PROPERTIES LABELS wine TIMEOUT 600 FIXTURES_REQUIRED wine)
endfunction()
# The programs whose sandboxes write the game's fixed Windows paths (C:\Game) in the one prefix take
# turns: one program's files there would be another's deployment.
function(hly_wine_game_folder name)
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_game_folder)
endfunction()

# hly_wine_isolated(<program> <prefix>): the isolated tests whose names begin with <prefix>, each
# one more CTest test running the program with only that test.
function(hly_wine_isolated name prefix)
  foreach(pattern IN LISTS HLY_WINE_ISOLATED)
    string(FIND "${pattern}" "${prefix}" at)
    if(at EQUAL 0)
      hly_wine_gtest(${name}:${pattern} ${name} ARGS "--gtest_filter=${pattern}")
      set_tests_properties(${name}:${pattern} PROPERTIES LABELS wine TIMEOUT 300 FIXTURES_REQUIRED wine
        RESOURCE_LOCK wine_game_folder)
    endif()
  endforeach()
endfunction()

# hly_wine_delay_import(<target> DLL <name> LIST <file>): what the Linux build's thunks stand for,
# made by MinGW's tools as the Windows linker's /DELAYLOAD makes it: an import library whose entries
# bind through __delayLoadHelper2 (MinGW's, with the notification and failure hooks) on first call.
find_program(HLY_WINE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
# The browser runtime's import library holds every C function it exports (the lists name only what
# the Linux thunks need): its names are read from the runtime's headers.
file(GLOB_RECURSE cef_headers ${PROJECT_SOURCE_DIR}/platform/cef/include/*.h)
set(cef_names "")
foreach(header IN LISTS cef_headers)
  file(STRINGS ${header} decls REGEX "^HLY_STANDIN_API .*[ *]cef_[a-z0-9_]+\\(")
  foreach(decl IN LISTS decls)
    string(REGEX MATCH "[ *](cef_[a-z0-9_]+)\\(" _ "${decl}")
    string(APPEND cef_names "${CMAKE_MATCH_1}\n")
  endforeach()
endforeach()
set(HLY_WINE_CEF_NAMES ${CMAKE_BINARY_DIR}/libcef_exports.txt)
file(CONFIGURE OUTPUT ${HLY_WINE_CEF_NAMES} CONTENT "${cef_names}")
function(hly_wine_delay_import target)
  cmake_parse_arguments(A "" "DLL;LIST" "" ${ARGN})
  if(A_DLL STREQUAL "libcef.dll")
    set(A_LIST ${HLY_WINE_CEF_NAMES})
  endif()
  get_filename_component(list_file ${A_LIST} ABSOLUTE)
  file(STRINGS ${list_file} lines)
  string(MAKE_C_IDENTIFIER "${A_DLL}" tag)
  set(def "LIBRARY \"${A_DLL}\"\nEXPORTS\n")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" name)
    if(NOT name STREQUAL "")
      string(APPEND def "  ${name}\n")
    endif()
  endforeach()
  set(def_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_delay_${tag}.def)
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/lib${target}_delay_${tag}.a)
  file(CONFIGURE OUTPUT ${def_file} CONTENT "${def}")
  add_custom_command(OUTPUT ${lib} COMMAND ${HLY_WINE_DLLTOOL} --input-def ${def_file} --dllname ${A_DLL}
    --output-delaylib ${lib} DEPENDS ${def_file} VERBATIM)
  add_custom_target(${target}_delay_${tag} DEPENDS ${lib})
  add_dependencies(${target} ${target}_delay_${tag})
  # Whole, and wherever the link line puts it: the static libraries that call through it come
  # later on the line than a target's own libraries.
  target_link_options(${target} PRIVATE LINKER:--whole-archive,${lib},--no-whole-archive)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${lib})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
endfunction()

hly_wine_test(test_platform_wine
  SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/detour_test.cpp ${PROJECT_SOURCE_DIR}/tests/platform/win32_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/win32_io_test.cpp ${PROJECT_SOURCE_DIR}/tests/platform/clock_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/text_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/game/GameImageBuilder.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/child_process.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/wine/standin_controls.cpp
  DEPS PolyHook_2 hly_platform_common)
# The fake image's preferred base is the game's, 0x140000000, where MinGW puts a program by default.
target_link_options(test_platform_wine PRIVATE -Wl,--image-base,0x100000000)
# A Windows process's zone is the system's, which Wine takes from its host's TZ when the process
# starts: the zone tests that need one run the program again, started in it.
hly_wine_gtest(test_platform_wine_zone test_platform_wine ENV "TZ=NZST-12NZDT,M9.5.0,M4.1.0/3" HLY_TEST_START_ZONE=1
  ARGS --gtest_filter=Clock.*ProcessStartedIn)
set_tests_properties(test_platform_wine_zone PROPERTIES LABELS wine TIMEOUT 120 FIXTURES_REQUIRED wine)

# The native containers and allocators shared by the server and the plug-in, in the server's build of
# their seams (the plug-in's build is tested through the client's programs).
file(GLOB native_sources ${PROJECT_SOURCE_DIR}/native/*.cpp ${PROJECT_SOURCE_DIR}/native/server/*.cpp)
file(GLOB native_tests ${PROJECT_SOURCE_DIR}/tests/native/*_test.cpp)
hly_wine_test(test_native_wine SOURCES ${native_tests} ${native_sources} DEPS fmt::fmt)
target_include_directories(test_native_wine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)

# The stage's own checks, each expected to fail for its own reason: a program that dies of a
# structured exception inside a kill-on-close job (a failing exit code, which only the debugger
# switched off gives, and no report), and one that ends with success before its last test.
set(expect_crash_in_job "^exit code [0-9]+. no report")
set(expect_stops_early "^no report")
foreach(check crash_in_job stops_early)
  hly_wine_test(wine_stage_${check} ISOLATED_ONLY SOURCES ${PROJECT_SOURCE_DIR}/tests/support/wine/${check}.cpp)
  hly_wine_gtest(wine_stage_${check} wine_stage_${check} EXPECT "${expect_${check}}" ARGS --gtest_shuffle)
  set_tests_properties(wine_stage_${check} PROPERTIES WILL_FAIL TRUE LABELS wine TIMEOUT 120 FIXTURES_REQUIRED wine)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/client.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/overlay.cmake)

# Delay-loading as the Windows linker makes it (MinGW's import libraries and helper), with the
# overlay's stand-in deployed as the library the thunks bind.
set(platform_tests ${PROJECT_SOURCE_DIR}/tests/platform)
target_sources(test_platform_wine PRIVATE ${platform_tests}/delay_load_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/overlay/FakeOverlay.cpp ${PROJECT_SOURCE_DIR}/tests/support/wine/Sandbox.cpp)
target_include_directories(test_platform_wine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_definitions(test_platform_wine PRIVATE HLY_FAKE_OVERLAY_SO="fake_overlay.dll")
hly_wine_delay_import(test_platform_wine DLL HalyardCef.dll LIST ${platform_tests}/delay_imports_overlay.txt)
hly_wine_delay_import(test_platform_wine DLL OverlayCopy.dll LIST ${platform_tests}/delay_imports_default.txt)
hly_wine_delay_import(test_platform_wine DLL Absent.dll LIST ${platform_tests}/delay_imports_absent.txt)
add_dependencies(test_platform_wine fake_overlay)
hly_wine_game_folder(test_platform_wine)
