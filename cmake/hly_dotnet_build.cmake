# hly_dotnet_build(): one offline `dotnet build` as a custom command, with its output folder kept in
# a content-addressed cache shared by all build trees and clones on the machine (in the spirit of
# ccache). The C++ of a fresh clone compiles from ccache; without this, its C# builds cost more than
# the rest of the build together.
#
#   hly_dotnet_build(STAMP <file> PROJECT <csproj|slnx> ARTIFACTS <dir> OUTPUT_DIR <dir>
#                    INPUTS <files...> [ARGS <more dotnet arguments...>] [COMMENT <text>])
#
# STAMP is the custom command's output, touched after the build or restore. ARTIFACTS is passed as
# --artifacts-path; OUTPUT_DIR (inside it) is the folder the programs and tests read, and the only
# part cached. INPUTS are every file the build reads (they also form the cache key, with the SDK's
# version and the command line); they lie under the source or the binary tree.
#
# The cache: $HLY_DOTNET_CACHE if set ("off" disables it), else halyard-dotnet beside $CCACHE_DIR,
# else ~/.cache/halyard-dotnet; HLY_DOTNET_CACHE_KEEP entries (default 20), most recently used kept.
# cmake/dotnet_cached_build.cmake does the work at build time.
set(HLY_DOTNET_BUILD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/dotnet_cached_build.cmake)

function(hly_dotnet_build)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "STAMP;PROJECT;ARTIFACTS;OUTPUT_DIR;COMMENT" "INPUTS;ARGS")
  if(NOT DOTNET_PROGRAM)
    message(FATAL_ERROR "hly_dotnet_build: DOTNET_PROGRAM is not set")
  endif()
  get_filename_component(project_dir ${arg_PROJECT} DIRECTORY)
  # Paths are mapped out of the compiled assemblies and PDBs, and the build reads no git state (the
  # commit would otherwise go into every assembly's informational version): the output then depends
  # only on what the key covers, and clones in different folders build identical bytes.
  set(environment NUGET_PACKAGES=/opt/nuget/packages DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
      DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 DOTNET_CLI_USE_MSBUILD_SERVER=0)
  set(command ${DOTNET_PROGRAM} build ${arg_PROJECT} -c Release --artifacts-path ${arg_ARTIFACTS}
      "-p:PathMap=${arg_ARTIFACTS}=/_out/%2C${PROJECT_SOURCE_DIR}=/_/"
      -p:EnableSourceControlManagerQueries=false ${arg_ARGS}
      -nologo -v:q -clp:ErrorsOnly -nodeReuse:false)

  get_filename_component(stem ${arg_STAMP} NAME_WE)
  get_filename_component(stamp_dir ${arg_STAMP} DIRECTORY)
  set(spec ${stamp_dir}/${stem}-dotnet.cmake)
  set(text "# The dotnet build behind ${arg_STAMP}, read by ${HLY_DOTNET_BUILD_SCRIPT}.\n")
  foreach(var IN ITEMS PROJECT_SOURCE_DIR PROJECT_BINARY_DIR CMAKE_HOST_SYSTEM_NAME CMAKE_HOST_SYSTEM_PROCESSOR)
    string(APPEND text "set(${var} [==[${${var}}]==])\n")
  endforeach()
  foreach(var IN ITEMS ARTIFACTS OUTPUT_DIR)
    string(APPEND text "set(${var} [==[${arg_${var}}]==])\n")
  endforeach()
  string(APPEND text "set(WORKING_DIRECTORY [==[${project_dir}]==])\nset(ENVIRONMENT)\nset(COMMAND)\nset(INPUTS)\n")
  foreach(e IN LISTS environment)
    string(APPEND text "list(APPEND ENVIRONMENT [==[${e}]==])\n")
  endforeach()
  foreach(a IN LISTS command)
    string(APPEND text "list(APPEND COMMAND [==[${a}]==])\n")
  endforeach()
  foreach(f IN LISTS arg_INPUTS)
    string(APPEND text "list(APPEND INPUTS [==[${f}]==])\n")
  endforeach()
  # Rewritten only when it changes: it is a dependency of the build.
  set(old "")
  if(EXISTS ${spec})
    file(READ ${spec} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${spec} "${text}")
  endif()

  add_custom_command(OUTPUT ${arg_STAMP}
    COMMAND ${CMAKE_COMMAND} -DSPEC=${spec} -P ${HLY_DOTNET_BUILD_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${arg_STAMP}
    DEPENDS ${arg_INPUTS} ${spec} ${HLY_DOTNET_BUILD_SCRIPT}
    WORKING_DIRECTORY ${project_dir}
    COMMENT "${arg_COMMENT}"
    VERBATIM)
endfunction()
