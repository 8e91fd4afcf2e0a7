// What the generated delay-import thunks hand the helper (Linux only; Windows uses /DELAYLOAD).
#pragma once

#include <Windows.h>

#include "hly/text.h"

extern "C" {
struct HlyDelayModule {
  const char* dll;  // the import's library name, as written in the import list
  HMODULE hmod;     // bound module, cached
};
struct HlyDelayImport {
  const char* name;
  FARPROC* slot;    // the thunk's target, first the resolver
};
// Resolves one import (notifications, load, lookup), stores it in its slot and returns it.
FARPROC hly_delay_load_helper(HlyDelayModule* module, HlyDelayImport* import);
}
