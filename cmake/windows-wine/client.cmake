# The client's libraries linked for Windows x64 (included by stage.cmake). The client folder's own
# CMakeLists.txt is read as it is; what Windows lacks (the engine's scripting layer, the .NET host
# loader) is our stand-in built as a Windows library, and the Win32 stand-in is never linked. The
# client's compile settings are the compile check's (the same flags and include folders), so the
# two trees share their objects through the compile cache.
set(HLY_SHARED_FLAGS -fvisibility=hidden -fvisibility-inlines-hidden -fno-semantic-interposition -fno-gnu-unique)

# The check's forms of the other stand-ins' targets.
add_library(d3d12_standin INTERFACE)
target_link_libraries(d3d12_standin INTERFACE hly_windows_headers)
add_library(cef_standin_headers INTERFACE)
target_include_directories(cef_standin_headers INTERFACE ${PROJECT_SOURCE_DIR}/platform/cef/include)
add_library(cef_runtime_standin INTERFACE)
target_link_libraries(cef_runtime_standin INTERFACE cef_standin_headers hly_windows_headers)
# The browser runtime's static wrapper, linked into the overlay's libraries as on Windows.
add_library(cef_wrapper_standin STATIC ${PROJECT_SOURCE_DIR}/platform/cef/wrapper/src/wrapper.cpp)
# Its users see the check's interface (the same compile commands, so the same cached objects).
target_link_libraries(cef_wrapper_standin PUBLIC cef_standin_headers hly_windows_headers
  PRIVATE hly_options hly_platform_common hly_wine_standin_controls)
target_include_directories(cef_wrapper_standin PRIVATE ${PROJECT_SOURCE_DIR}/platform/cef/wrapper/include ${fwd})
target_compile_options(cef_wrapper_standin PRIVATE ${HLY_SHARED_FLAGS})
target_link_libraries(d3d12_standin INTERFACE d3d12 dxgi)

# The stand-in controls on the real API (what the stand-ins report to, and the tests' controls): one
# DLL, so that the program, the stand-ins' DLLs and the libraries they load keep one violation log.
set(support ${PROJECT_SOURCE_DIR}/tests/support)
add_library(hly_wine_standin_controls SHARED ${support}/wine/standin_controls.cpp)
target_include_directories(hly_wine_standin_controls PRIVATE ${PROJECT_SOURCE_DIR} ${fwd})
target_link_libraries(hly_wine_standin_controls PRIVATE hly_options hly_platform_common hly_windows_headers)
target_compile_definitions(hly_wine_standin_controls PRIVATE HLY_STANDIN_EXPORTS)

# The engine's scripting layer: one UE4SS.dll that the test programs and `main` import, as the
# game's mods import its own, so that its globals (names, objects, output devices, the program)
# exist once in the process. Only its HLY_STANDIN_API entry points leave it, as on Linux.
set(ue4ss ${PROJECT_SOURCE_DIR}/platform/ue4ss)
add_library(UE4SS SHARED ${ue4ss}/src/output.cpp ${ue4ss}/src/mod_loader.cpp ${ue4ss}/src/memory_names.cpp
  ${ue4ss}/src/objects.cpp ${ue4ss}/src/properties.cpp ${ue4ss}/src/mod_base.cpp ${ue4ss}/src/text_assets.cpp
  ${ue4ss}/src/engine_library.cpp ${ue4ss}/src/widget_library.cpp)
target_include_directories(UE4SS PUBLIC ${ue4ss}/include)
target_link_libraries(UE4SS PUBLIC hly_options hly_platform_common win32_standin hly_wine_standin_controls)
target_include_directories(UE4SS PRIVATE ${fwd})
target_compile_definitions(UE4SS PRIVATE HLY_STANDIN_EXPORTS)
target_compile_options(UE4SS PRIVATE -O0)
# The .NET host loader, likewise one NativeHost.dll: the runtime loads once a process, whichever
# copy of `main` asks.
add_library(NativeHost SHARED ${PROJECT_SOURCE_DIR}/platform/nativehost/src/dotnet_loader.cpp)
target_include_directories(NativeHost PUBLIC ${PROJECT_SOURCE_DIR}/platform/nativehost/include)
target_link_libraries(NativeHost PUBLIC hly_options hly_platform_common win32_standin hly_wine_standin_controls)
target_include_directories(NativeHost PRIVATE ${fwd})
target_compile_definitions(NativeHost PRIVATE HLY_STANDIN_EXPORTS)
# Beside the programs, where Windows' loader looks first.
set_target_properties(hly_wine_standin_controls UE4SS NativeHost PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Shared libraries of the client folder: made by the linker later; the static parts are what the
# test programs link.
function(hly_shared_library name)
  cmake_parse_arguments(A "" "EXPORTS;OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PUBLIC hly_options ${A_DEPS})
  target_compile_options(${name} PRIVATE ${HLY_SHARED_FLAGS})
endfunction()

add_subdirectory(native)
add_subdirectory(client)
add_subdirectory(overlay)
add_subdirectory(overlay-child)

# The client's test support, as the client's test programs use it.
set(support ${PROJECT_SOURCE_DIR}/tests/support)
add_library(hly_test_support STATIC ${support}/game/GameImageBuilder.cpp ${support}/game/FakeConsole.cpp
  ${support}/game/FakeScriptLookup.cpp ${support}/game/ksr/KsrThread.cpp ${support}/game/ksr/FakeKsrEngine.cpp
  ${support}/game/ksr/PairingBridge.cpp ${support}/game/ksr/FakeInventory.cpp ${support}/managed/FakeManagedClient.cpp
  ${support}/game/FakeGameTexts.cpp ${support}/game/ksr/FakeActorAi.cpp ${support}/game/GameImageObjects.cpp
  ${support}/wine/Sandbox.cpp)
target_include_directories(hly_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${fwd})
target_link_libraries(hly_test_support PUBLIC hly_options hly_platform_common hly_windows_headers UE4SS NativeHost
  hly_wine_standin_controls GTest::gtest)
target_compile_options(hly_test_support PRIVATE -Wno-pedantic)

# The client's tests of the hook framework, the hook groups on the fake image, the engine-thread gate,
# the crash handler, the plug-in's allocators, the game agent's input driver, and the console-command,
# combat and key hooks.
set(client_tests ${PROJECT_SOURCE_DIR}/tests/client)
hly_wine_test(test_client_wine
  SOURCES ${client_tests}/hooks_test.cpp ${client_tests}/ksr_test.cpp ${client_tests}/game_module_test.cpp
    ${client_tests}/crash_test.cpp ${client_tests}/game_hook_groups_test.cpp ${client_tests}/actor_hook_groups_test.cpp
    ${client_tests}/native_cases_test.cpp ${client_tests}/input_driver_test.cpp ${client_tests}/watch_test.cpp
    ${client_tests}/key_input_test.cpp ${client_tests}/combat_hooks_test.cpp ${client_tests}/input_handler_test.cpp
    ${client_tests}/console_commands_test.cpp
  DEPS client_plugin client_hooks client_sync client_managed client_snippets client_engine client_native client_core
    hly_test_support GTest::gmock)
# The paths the Linux build hands the program: files not built for this stage (the tests that use
# them are excluded).
target_compile_definitions(test_client_wine PRIVATE HLY_FAKE_OVERLAY_SO="fake_overlay.dll")
# The plug-in's code that drives the overlay binds its library on first call, as `main` does: the
# console-command registry's unit links it in, and no test here calls it.
hly_delay_import(test_client_wine DLL HalyardCef.dll LIST ${PROJECT_SOURCE_DIR}/client/delay_imports_HalyardCef.txt)
# The probe's tests need the program more than 2 GB from the image's preferred base.
target_link_options(test_client_wine PRIVATE -Wl,--image-base,0x300000000)

# The overlay library's stand-in, deployed as HalyardCef.dll, as a Windows DLL beside the program.
add_library(fake_overlay SHARED ${support}/overlay/fake_overlay.cpp)
target_include_directories(fake_overlay PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fake_overlay PRIVATE hly_options hly_windows_headers)
set_target_properties(fake_overlay PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(test_client_wine fake_overlay)

# `main`, HalyardCef and HalyardCefChild as the Windows DLLs the game's loader and the overlay map,
# each with exactly its listed names in its PE export table.
find_program(HLY_WINE_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
foreach(lib main:client HalyardCef:overlay HalyardCefChild:overlay-child)
  string(REPLACE ":" ";" lib "${lib}")
  list(GET lib 0 name)
  list(GET lib 1 folder)
  set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} EXCLUDE_FROM_ALL OFF)
  # The overlay's libraries are not in the game's folder: beside the program, the plug-in's search by
  # bare name (the application's folder first) would find them where the game has none.
  if(NOT name STREQUAL "main")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/overlay)
  endif()
  add_test(NAME ${name}_exports_wine COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${name}> -DOBJDUMP=${HLY_WINE_OBJDUMP}
    -DLIST=${PROJECT_SOURCE_DIR}/${folder}/exports.txt -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
  set_tests_properties(${name}_exports_wine PROPERTIES LABELS wine)
endforeach()
# Loaded by the client's program as the game's loader would, with its list beside it.
configure_file(${PROJECT_SOURCE_DIR}/client/exports.txt ${CMAKE_BINARY_DIR}/main_exports.txt COPYONLY)
target_sources(test_client_wine PRIVATE ${client_tests}/main_dll_test.cpp)
target_compile_definitions(test_client_wine PRIVATE HLY_MAIN_DLL="main.dll" HLY_MAIN_EXPORTS="main_exports.txt")
# The life cycle and hot reload through the loader's exports: `main.dll` loaded by the UE4SS
# stand-in's mod loader, importing the same UE4SS.dll and NativeHost.dll as the program.
target_sources(test_client_wine PRIVATE ${client_tests}/lifecycle_test.cpp ${client_tests}/log_test.cpp
  ${client_tests}/snippet_test.cpp ${client_tests}/names_text_test.cpp ${PROJECT_SOURCE_DIR}/client/snippets/TestSnippets.cpp ${support}/overlay/FakeOverlay.cpp)
target_compile_definitions(test_client_wine PRIVATE HLY_TEST_MAIN_SO="main.dll")
hly_wine_isolated(test_client_wine LifeCycle.)
hly_wine_game_folder(test_client_wine)
add_dependencies(test_client_wine main)
