// Toolhelp stand-in: thread snapshots of the current process (from procfs).
#pragma once

#include "Windows.h"

#define TH32CS_SNAPTHREAD 0x00000004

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
}
#pragma GCC visibility pop
