// Toolhelp stand-in: thread snapshots of the current process and process snapshots (from procfs).
#pragma once

#include "Windows.h"

#define TH32CS_SNAPPROCESS 0x00000002
#define TH32CS_SNAPTHREAD 0x00000004

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
static_assert(sizeof(PROCESSENTRY32W) == 568 && offsetof(PROCESSENTRY32W, th32ParentProcessID) == 32);

struct THREADENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ThreadID;
  DWORD th32OwnerProcessID;
  LONG tpBasePri;
  LONG tpDeltaPri;
  DWORD dwFlags;
};
static_assert(sizeof(THREADENTRY32) == 28);

#pragma GCC visibility push(default)
extern "C" {
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL WINAPI Thread32First(HANDLE snapshot, THREADENTRY32* entry);
BOOL WINAPI Thread32Next(HANDLE snapshot, THREADENTRY32* entry);
BOOL WINAPI Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL WINAPI Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
}
#pragma GCC visibility pop
