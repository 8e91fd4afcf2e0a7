# The client libraries' layer order, checked: every quoted include inside client/, overlay/ and
# overlay-child/ must point at the including file's own layer or one below it. Run by CTest
# (`layer_order`); by hand: cmake -DROOT=<checkout> -P scripts/check-layers.cmake
# A file belongs to the longest layer path that holds it; a file under none of them fails too, so a
# new folder is given its place here (and in docs/ARCHITECTURE.md) before it is used.
# -DREPORT=ON lists what runs up without failing; -D<UNIT>_LAYERS=a;b;... tries another order.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  get_filename_component(ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# Bottom to top. Keep in step with docs/ARCHITECTURE.md ("Client: the order of layers").
if(NOT CLIENT_LAYERS)
  set(CLIENT_LAYERS
    client/native     # the shared native containers' seams in the plug-in
    client/core       # log, call guards, pending work, trace log, snippet runtime
    client/contracts  # what the hooks call of the controls; plain values both exchange
    client/ecs        # plain records shared with the managed world: ids, components, session
    client/engine     # the game as reached: image, offsets, UE reflection and calls, KSR gate, detours
    client/ui         # the game's widgets and the overlay's bridge
    client/managed    # the managed client: hosting, type check, event records, mapping, sync protocol
    client/controls   # one control a game domain, acting on the game
    client/sync       # the component sync systems between the managed world and the controls
    client/hooks      # the hook groups: the game calls in, records go out to the managed world
    client/events     # the in-game handlers of the managed world's events
    client/plugin     # the composition root, commands, the mod and its exports
    client/snippets)  # diagnostic and agent snippets and their exports
endif()
if(NOT OVERLAY_LAYERS)
  set(OVERLAY_LAYERS
    overlay/include       # the library's C interface
    overlay/src/cef       # the browser runtime, its browsers and the child process
    overlay/src/unreal    # the engine as the overlay reaches it: calls, layouts, the RHI proxy
    overlay/src/viewport  # a browser placed in the game: target, placement, input, renderer, hit tests
    overlay/src/backend   # the backend that owns runtime, viewports and renderer
    overlay/src/exports)  # the exported functions and the native bindings
endif()
if(NOT OVERLAY_CHILD_LAYERS)
  set(OVERLAY_CHILD_LAYERS overlay-child/src)
endif()
# What a library may include of another one.
set(OVERLAY_MAY_USE client/core)
set(OVERLAY_CHILD_MAY_USE overlay/src/cef)
set(CLIENT_MAY_USE "")

set(units CLIENT OVERLAY OVERLAY_CHILD)
set(CLIENT_DIR client)
set(OVERLAY_DIR overlay)
set(OVERLAY_CHILD_DIR overlay-child)

# The unit and rank of a path; rank -1 when no layer holds it, unit empty outside the libraries.
function(place path out_unit out_rank out_layer)
  set(unit "")
  set(rank -1)
  set(layer "")
  foreach(u IN LISTS units)
    if(path MATCHES "^${${u}_DIR}/")
      set(unit ${u})
      set(best 0)
      set(i 0)
      foreach(l IN LISTS ${u}_LAYERS)
        string(LENGTH "${l}" n)
        if(path MATCHES "^${l}/" AND n GREATER best)
          set(best ${n})
          set(rank ${i})
          set(layer ${l})
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
    endif()
  endforeach()
  set(${out_unit} "${unit}" PARENT_SCOPE)
  set(${out_rank} ${rank} PARENT_SCOPE)
  set(${out_layer} "${layer}" PARENT_SCOPE)
endfunction()

set(faults 0)
set(checked 0)
foreach(u IN LISTS units)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${${u}_DIR}/*.h" "${ROOT}/${${u}_DIR}/*.hpp"
       "${ROOT}/${${u}_DIR}/*.cpp" "${ROOT}/${${u}_DIR}/*.inl" "${ROOT}/${${u}_DIR}/*.inc")
  list(SORT sources)
  foreach(src IN LISTS sources)
    place("${src}" su sr sl)
    if(sr EQUAL -1)
      message("${src}: in no layer")
      math(EXPR faults "${faults} + 1")
      continue()
    endif()
    file(STRINGS "${ROOT}/${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(target "${CMAKE_MATCH_1}")
      place("${target}" tu tr tl)
      if(tu STREQUAL "")
        continue()
      endif()
      math(EXPR checked "${checked} + 1")
      if(tu STREQUAL su)
        if(tr GREATER sr OR tr EQUAL -1)
          message("${src} (${sl}) includes ${target} (${tl}): runs up")
          math(EXPR faults "${faults} + 1")
        endif()
      else()
        set(allowed OFF)
        foreach(base IN LISTS ${su}_MAY_USE)
          if(target MATCHES "^${base}/")
            set(allowed ON)
          endif()
        endforeach()
        if(NOT allowed)
          message("${src} includes ${target}: ${${su}_DIR}/ may use only ${${su}_MAY_USE} of another library")
          math(EXPR faults "${faults} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0 AND NOT REPORT)
  message(FATAL_ERROR "layer order: ${faults} of ${checked} includes between the libraries' files break it")
endif()
message("layer order: ${faults} of ${checked} includes between the libraries' files break it")
