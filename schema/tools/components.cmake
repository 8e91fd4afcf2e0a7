# hly_generate_components(<target> SCHEMA <toml...> OUTPUT_DIR <dir> INCLUDE_BASE <dir>)
# Generates, at build time, <stem>.hpp, <stem>.cpp, <stem>_ops_<n>.cpp and <stem>_mirror.hpp per
# schema file into OUTPUT_DIR (which lies under INCLUDE_BASE, so the files are included as from the
# repository root) and adds them to the target. The number of _ops_ files (the explicit
# instantiations of typeOpsOf<T>, a few components each) is fixed when the build is configured.
# Cached, so that the function works from any directory once a module has included this file.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
set(HLY_COMPONENT_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
set(HLY_COMPONENT_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/generate_components.py CACHE INTERNAL "")

function(hly_generate_components target)
  cmake_parse_arguments(A "" "OUTPUT_DIR;INCLUDE_BASE" "SCHEMA" ${ARGN})
  file(RELATIVE_PATH prefix ${A_INCLUDE_BASE} ${A_OUTPUT_DIR})
  foreach(schema IN LISTS A_SCHEMA)
    get_filename_component(stem ${schema} NAME_WE)
    execute_process(COMMAND ${HLY_COMPONENT_PYTHON} ${HLY_COMPONENT_GENERATOR} --ops-count ${schema}
                    OUTPUT_VARIABLE ops_count OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      set(ops_count 1)  # the generator's run at build time reports the schema's fault
    endif()
    set(outputs ${A_OUTPUT_DIR}/${stem}.hpp ${A_OUTPUT_DIR}/${stem}.cpp ${A_OUTPUT_DIR}/${stem}_mirror.hpp)
    math(EXPR last "${ops_count} - 1")
    foreach(i RANGE ${last})
      list(APPEND outputs ${A_OUTPUT_DIR}/${stem}_ops_${i}.cpp)
    endforeach()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${HLY_COMPONENT_PYTHON} ${HLY_COMPONENT_GENERATOR} ${schema} ${A_OUTPUT_DIR} ${stem} ${prefix} ${ops_count}
      DEPENDS ${schema} ${HLY_COMPONENT_GENERATOR}
      COMMENT "Generating components of ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE ${outputs})
    # Sized to instantiate a few components each; a unity batch of them would need gigabytes.
    set_source_files_properties(${outputs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${A_INCLUDE_BASE})
  else()
    target_include_directories(${target} PUBLIC ${A_INCLUDE_BASE})
  endif()
endfunction()
