# hly_delay_import(<target> DLL <name> LIST <file>)
# Gives <target> a thunk for each name in <file> (one per line, '#' starts a comment) that resolves
# its import through hly_delayimp on the first call and tail-calls it then and after. The thunks are
# hidden: a module's delay-loaded imports are its own, as /DELAYLOAD makes them on Windows.
function(hly_delay_import target)
  cmake_parse_arguments(A "" "DLL;LIST" "" ${ARGN})
  if(NOT A_DLL OR NOT A_LIST)
    message(FATAL_ERROR "hly_delay_import: DLL and LIST are required")
  endif()
  # On Windows the linker's /DELAYLOAD makes these; the compile check links nothing, and the Wine
  # stage links MinGW's delay-import library (cmake/windows-wine/stage.cmake).
  if(HLY_WINDOWS_WINE)
    hly_wine_delay_import(${target} DLL ${A_DLL} LIST ${A_LIST})
    return()
  endif()
  if(HLY_WINDOWS_CHECK)
    return()
  endif()
  get_filename_component(list_file ${A_LIST} ABSOLUTE)
  file(STRINGS ${list_file} lines)
  string(MAKE_C_IDENTIFIER "${A_DLL}" tag)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_delay_${tag}.cpp)
  set(body "// Generated from ${A_LIST}: delay-load thunks for ${A_DLL}.\n")
  string(APPEND body "asm(R\"(\n  .pushsection .rodata\n.Lhly_di_dll_${tag}: .asciz \"${A_DLL}\"\n  .popsection\n")
  string(APPEND body "  .pushsection .data\n  .p2align 3\n.Lhly_di_module_${tag}: .quad .Lhly_di_dll_${tag}, 0\n  .popsection\n)\");\n")
  set(i 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" name)
    if(name STREQUAL "")
      continue()
    endif()
    set(p ".Lhly_di_${tag}_${i}")
    string(APPEND body "asm(R\"(
  .pushsection .rodata
${p}_name: .asciz \"${name}\"
  .popsection
  .pushsection .data
  .p2align 3
${p}_slot: .quad ${p}_resolve
${p}_import: .quad ${p}_name, ${p}_slot
  .popsection
  .pushsection .text
  .globl ${name}
  .hidden ${name}
  .type ${name},@function
${name}:
  .cfi_startproc
  jmp *${p}_slot(%rip)
  .cfi_endproc
  .size ${name}, .-${name}
  .type ${p}_resolve,@function
${p}_resolve:
  .cfi_startproc
  push %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  push %r8
  push %r9
  push %rax
  sub $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  lea .Lhly_di_module_${tag}(%rip), %rdi
  lea ${p}_import(%rip), %rsi
  call hly_delay_load_helper
  mov %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  add $136, %rsp
  pop %rax
  pop %r9
  pop %r8
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  pop %rbp
  .cfi_def_cfa %rsp, 8
  jmp *%r11
  .cfi_endproc
  .size ${p}_resolve, .-${p}_resolve
  .popsection
)\");\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE hly_delayimp)
endfunction()
