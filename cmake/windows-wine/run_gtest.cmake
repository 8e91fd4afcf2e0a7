# Runs one GoogleTest program under Wine and judges it by its own report, not by the exit code alone:
# a program that crashes, stops part-way or runs fewer tests than it lists writes no report, or a
# report that lacks them, however Wine's process ends (a crash inside a kill-on-close job ends with
# the job, exit code 0).
#   cmake -DHLY_WINE=<wine64> -DHLY_PROGRAM=<exe> -DHLY_REPORT=<xml file> [-DHLY_ARGS=<a|b|...>]
#         [-DHLY_EXPECT=<regex>] -P run_gtest.cmake
# HLY_ARGS: the program's arguments, '|' between them (the filter holds ':' and '*', never '|').
# HLY_EXPECT: the run must fail with a fault matching it (a check of the stage itself).
# The environment (prefix, overrides) is the caller's.
foreach(var HLY_WINE HLY_PROGRAM HLY_REPORT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_gtest: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" args "${HLY_ARGS}")
set(filter "")
foreach(arg IN LISTS args)
  if(arg MATCHES "^--gtest_filter=")
    set(filter "${arg}")
  endif()
endforeach()

# What the program says it will run under this filter.
execute_process(COMMAND ${HLY_WINE} ${HLY_PROGRAM} --gtest_list_tests ${filter}
  RESULT_VARIABLE list_rc OUTPUT_VARIABLE listing)
if(NOT list_rc EQUAL 0)
  message(FATAL_ERROR "run_gtest: listing the tests failed (exit ${list_rc})")
endif()
string(REPLACE "\r" "" listing "${listing}")
string(REGEX REPLACE "[][;]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(listed "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)$" AND suite)
    list(APPEND listed "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH listed listed_count)

file(REMOVE ${HLY_REPORT})
# As a Windows path (Wine's Z: is the host's root): GoogleTest reads a path without a drive as
# relative to the working folder.
execute_process(COMMAND ${HLY_WINE} ${HLY_PROGRAM} ${args} --gtest_output=xml:Z:${HLY_REPORT} RESULT_VARIABLE rc)

set(faults "")
if(NOT rc EQUAL 0)
  list(APPEND faults "exit code ${rc}")
endif()
set(passed 0)
set(skipped 0)
set(failed "")
set(missing "${listed}")
if(NOT EXISTS ${HLY_REPORT})
  list(APPEND faults "no report: the program ended before GoogleTest wrote it (a crash or an early exit)")
else()
  file(READ ${HLY_REPORT} report)
  # Nothing of the report may steer the list it is split into: semicolons and square brackets
  # (which keep a list element together) come from messages, never from test names.
  string(REGEX REPLACE "[][;]" "_" report "${report}")
  # One element a test case: its opening tag up to the next one.
  string(REGEX REPLACE "<testcase " ";<testcase " cases "${report}")
  list(REMOVE_AT cases 0)
  foreach(case IN LISTS cases)
    if(NOT case MATCHES "^<testcase name=\"([^\"]*)\"")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "classname=\"([^\"]*)\"" _ "${case}")
    set(full "${CMAKE_MATCH_1}.${name}")
    list(FIND missing "${full}" at)
    if(at GREATER_EQUAL 0)
      list(REMOVE_AT missing ${at})
    endif()
    if(case MATCHES "<failure" OR NOT case MATCHES "status=\"run\"")
      list(APPEND failed "${full}")
    elseif(case MATCHES "result=\"skipped\"")
      math(EXPR skipped "${skipped} + 1")
    elseif(case MATCHES "result=\"completed\"")
      math(EXPR passed "${passed} + 1")
    else()
      list(APPEND failed "${full}")
    endif()
  endforeach()
  if(failed)
    list(JOIN failed ", " names)
    list(APPEND faults "failed: ${names}")
  endif()
  if(missing)
    list(LENGTH missing n)
    list(JOIN missing ", " names)
    list(APPEND faults "${n} listed but not in the report: ${names}")
  endif()
endif()

math(EXPR ran "${passed} + ${skipped}")
message("run_gtest: ${ran} of ${listed_count} listed tests ran (${passed} passed, ${skipped} skipped)")
if(listed_count EQUAL 0)
  list(APPEND faults "the filter selects no test")
endif()
list(JOIN faults "; " why)
# An expected-to-fail check (CTest's WILL_FAIL) must fail for its own reason: any other outcome,
# a pass or another fault (the program missing, say), ends this script with success, which CTest
# then reports as the check's failure.
if(DEFINED HLY_EXPECT)
  if(why MATCHES "${HLY_EXPECT}")
    message(FATAL_ERROR "run_gtest: failed as expected: ${why}")
  endif()
  message("run_gtest: expected a failure matching '${HLY_EXPECT}', got: ${why}")
  return()
endif()
if(faults)
  message(FATAL_ERROR "run_gtest: ${why}")
endif()
