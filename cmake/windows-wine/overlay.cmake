# The overlay's stand-ins as Windows DLLs (included by stage.cmake after client.cmake): what the
# overlay library reaches beyond the Windows API, each one copy in the process that the test program
# and the libraries share. Compiled against MinGW-w64's real headers; only their test-control
# headers reach the programs (through the forwarding folder, never the stand-ins' own Windows,
# Direct3D 12 or DXGI headers).
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/d3d12/include/hly/standin/d3d12.h ${fwd}/hly/standin/d3d12.h SYMBOLIC)

# Direct3D 12 (Wine's needs Vulkan, which a headless machine lacks): the stand-in's objects with the
# real interfaces' vtables and identities. DXGI stays Wine's.
add_library(hly_d3d12 SHARED ${PROJECT_SOURCE_DIR}/platform/d3d12/src/d3d12.cpp)
target_include_directories(hly_d3d12 PRIVATE ${PROJECT_SOURCE_DIR}/platform/d3d12/src ${fwd})
target_link_libraries(hly_d3d12 PRIVATE hly_options hly_platform_common hly_windows_headers hly_wine_standin_controls)
# Only its HLY_STANDIN_API entry points leave it.
target_compile_definitions(hly_d3d12 PRIVATE HLY_STANDIN_EXPORTS)
set_target_properties(hly_d3d12 PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The browser runtime: deployed as the overlay's hlycef.dll, which its delay-load hook binds by path
# (the fixture links the file, and Wine's loader finds the loaded module by the file's identity).
# No renderer sub-processes here: pages run in the in-process harness.
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/cef/runtime/include/hly/standin/cef.h ${fwd}/hly/standin/cef.h SYMBOLIC)
set(cef_runtime ${PROJECT_SOURCE_DIR}/platform/cef/runtime/src)
add_library(libcef_standin SHARED ${cef_runtime}/runtime.cpp ${cef_runtime}/browsers.cpp ${cef_runtime}/messages.cpp
  ${cef_runtime}/v8.cpp ${cef_runtime}/windows/no_subprocess.cpp)
target_include_directories(libcef_standin PRIVATE ${cef_runtime} ${fwd})
target_link_libraries(libcef_standin PRIVATE hly_options hly_platform_common hly_windows_headers cef_standin_headers
  hly_wine_standin_controls hly_d3d12)
target_compile_definitions(libcef_standin PRIVATE HLY_STANDIN_EXPORTS)
set_target_properties(libcef_standin PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The overlay library through its exports, as the Linux test_overlay drives it, against the real
# HalyardCef.dll: start-up and its failures, the native binding, the job and its sweep, browsing and
# presenting on the stand-ins above. Renderer sub-processes and the page bridge stay on Linux.
set(overlay_tests ${PROJECT_SOURCE_DIR}/tests/overlay)
hly_wine_test(test_overlay_wine
  SOURCES ${overlay_tests}/overlay_test.cpp ${overlay_tests}/OverlayFixture.cpp ${overlay_tests}/job_sweep_test.cpp ${support}/child_process.cpp
    ${support}/game/FakeRhi.cpp ${support}/overlay/ManagedPage.cpp
  DEPS hly_test_support libcef_standin hly_d3d12 cef_standin_headers GTest::gmock)
target_include_directories(test_overlay_wine PRIVATE ${PROJECT_SOURCE_DIR}/overlay/include)
target_compile_definitions(test_overlay_wine PRIVATE HLY_OVERLAY_SO="overlay/HalyardCef.dll" HLY_CEF_RUNTIME_SO="libcef_standin.dll")
# The fake image takes the game's preferred base, where MinGW puts a program by default.
target_link_options(test_overlay_wine PRIVATE -Wl,--image-base,0x100000000)
add_dependencies(test_overlay_wine HalyardCef)

# The overlay's parts as the Linux test_overlay_bridge drives them: the texture bridge and the frame
# exchange, the engine calls, the widget target and the seam check, the page bridge on the runtime's
# in-process renderer harness. The runtime is linked directly (no redirect in this program).
hly_wine_test(test_overlay_bridge_wine
  SOURCES ${overlay_tests}/bridge_test.cpp ${overlay_tests}/calls_test.cpp ${overlay_tests}/page_message_test.cpp
    ${overlay_tests}/page_bridge_test.cpp ${overlay_tests}/widget_target_test.cpp ${overlay_tests}/seam_test.cpp
    ${support}/game/FakeRhi.cpp
  DEPS overlay_lib overlay_child_lib cef_wrapper_standin libcef_standin hly_test_support hly_d3d12 GTest::gmock)
target_include_directories(test_overlay_bridge_wine PRIVATE ${PROJECT_SOURCE_DIR}/platform/cef/wrapper/include)
target_link_options(test_overlay_bridge_wine PRIVATE -Wl,--image-base,0x100000000)
# Both deploy into the game's folder of the one prefix (the library, its runtime, the seed image).
hly_wine_game_folder(test_overlay_wine)
hly_wine_game_folder(test_overlay_bridge_wine)

# The plug-in driving the real overlay across a hot reload: `main.dll` as test_client_wine loads it,
# the real HalyardCef.dll from its build folder, the runtime and Direct3D 12 stand-ins above. Its one
# test leaves the overlay loaded for the process's life, so it runs alone (isolated.txt) in a program
# of its own, which keeps the runtime's stand-in out of the client's program.
hly_wine_test(test_client_overlay_wine ISOLATED_ONLY
  SOURCES ${client_tests}/lifecycle_overlay_test.cpp ${support}/game/FakeRhi.cpp ${support}/overlay/ManagedPage.cpp
  DEPS client_plugin client_hooks client_sync client_managed client_snippets client_engine client_native client_core
    hly_test_support libcef_standin hly_d3d12 cef_standin_headers GTest::gmock)
target_include_directories(test_client_overlay_wine PRIVATE ${PROJECT_SOURCE_DIR}/overlay/include)
target_compile_definitions(test_client_overlay_wine PRIVATE HLY_TEST_MAIN_SO="main.dll"
  HLY_REAL_OVERLAY_SO="overlay/HalyardCef.dll" HLY_CEF_RUNTIME_SO="libcef_standin.dll")
target_link_options(test_client_overlay_wine PRIVATE -Wl,--image-base,0x100000000)
add_dependencies(test_client_overlay_wine main HalyardCef)
hly_wine_isolated(test_client_overlay_wine LifeCycleWithOverlay.)
