# The platform targets of the Windows compile check (included by platform/CMakeLists.txt). Each
# stand-in's name stands for the real interface: Win32, D3D12/DXGI and delay-loading are MinGW's
# Windows headers (with the case forwarders in include/); the interfaces Windows lacks here (the
# engine's scripting layer, the browser runtime, the .NET host loader) keep their headers from
# platform/. The Win32 stand-in's own include folder is never on the path. The portable parts
# (platform/common, the detour engine) compile as they are.
set(fwd ${CMAKE_BINARY_DIR}/windows-check-include)
file(MAKE_DIRECTORY ${fwd})

# {fmt} header-only, with its own folder and nothing else of /usr/include on the path.
set(HLY_WINDOWS_CHECK_FMT /usr/include/fmt CACHE PATH "The fmt header folder the Windows check uses")
set(HLY_WINDOWS_CHECK_ZYDIS /usr/include/Zydis CACHE PATH "The Zydis header folder the Windows check uses")
set(HLY_WINDOWS_CHECK_ZYCORE /usr/include/Zycore CACHE PATH "The Zycore header folder the Windows check uses")
foreach(dir ${HLY_WINDOWS_CHECK_FMT} ${HLY_WINDOWS_CHECK_ZYDIS} ${HLY_WINDOWS_CHECK_ZYCORE})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "Windows check: header folder ${dir} is missing (scripts/setup installs it)")
  endif()
  get_filename_component(name ${dir} NAME)
  file(CREATE_LINK ${dir} ${fwd}/${name} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${fwd})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

add_library(hly_windows_headers INTERFACE)
target_include_directories(hly_windows_headers INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)

foreach(name win32_standin d3d12_standin hly_delayimp)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE hly_windows_headers)
endforeach()
add_library(UE4SS INTERFACE)
target_include_directories(UE4SS INTERFACE ${PROJECT_SOURCE_DIR}/platform/ue4ss/include)
add_library(NativeHost INTERFACE)
target_include_directories(NativeHost INTERFACE ${PROJECT_SOURCE_DIR}/platform/nativehost/include)
add_library(cef_standin_headers INTERFACE)
target_include_directories(cef_standin_headers INTERFACE ${PROJECT_SOURCE_DIR}/platform/cef/include)
# The C++ classes over the runtime's C structures are the runtime SDK's wrapper on Windows.
foreach(name cef_wrapper_standin cef_runtime_standin)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE cef_standin_headers hly_windows_headers)
endforeach()

add_subdirectory(common)
# Zydis comes with the detour engine's own build on Windows; only its headers matter here.
set(ZYDIS_LIB Zydis CACHE STRING "")
add_subdirectory(polyhook2)
target_include_directories(PolyHook_2 SYSTEM PRIVATE ${fwd})
target_compile_definitions(PolyHook_2 PRIVATE ZYDIS_STATIC_BUILD ZYCORE_STATIC_BUILD)
