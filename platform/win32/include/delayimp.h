// Delay-load notifications in the published form. On Windows the linker's /DELAYLOAD and
// delayimp.lib provide the helper; here hly_delayimp does, called from generated import thunks.
// A module installs its hook by defining __pfnDliNotifyHook2 (and optionally __pfnDliFailureHook2).
#pragma once

#include <Windows.h>

#define FACILITY_VISUALCPP 0x6d
#define ERROR_SEVERITY_ERROR 0xC0000000u
#define VcppException(sev, err) ((sev) | (FACILITY_VISUALCPP << 16) | (err))

enum {
  dliStartProcessing = 0,       // the hook may supply the function
  dliNoteStartProcessing = dliStartProcessing,
  dliNotePreLoadLibrary = 1,    // the hook may supply the module
  dliNotePreGetProcAddress = 2, // the hook may supply the function
  dliFailLoadLib = 3,           // failure hook: may supply the module
  dliFailGetProc = 4,           // failure hook: may supply the function
  dliNoteEndProcessing = 5,
};

struct ImgDelayDescr;
using PCImgDelayDescr = const ImgDelayDescr*;

struct DelayLoadProc {
  BOOL fImportByName;
  union {
    LPCSTR szProcName;
    DWORD dwOrdinal;
  };
};

struct DelayLoadInfo {
  DWORD cb;              // size of this record
  PCImgDelayDescr pidd;  // the import's descriptor (opaque here)
  FARPROC* ppfn;         // the import's slot
  LPCSTR szDll;
  DelayLoadProc dlp;
  HMODULE hmodCur;
  FARPROC pfnCur;
  DWORD dwLastError;
};
using PDelayLoadInfo = DelayLoadInfo*;
using PCDelayLoadInfo = const DelayLoadInfo*;

using PfnDliHook = FARPROC(WINAPI*)(unsigned dliNotify, PDelayLoadInfo pdli);

extern "C" const PfnDliHook __pfnDliNotifyHook2;
extern "C" const PfnDliHook __pfnDliFailureHook2;
