// glibc's backtrace() for the server's build of the native seams in the Wine stage, through the real
// API that serves the same end.
#pragma once

#include <windows.h>

inline int backtrace(void** frames, int count) {
  // Frame 0 is this function, which glibc's would not be.
  return RtlCaptureStackBackTrace(1, static_cast<DWORD>(count), frames, nullptr);
}
