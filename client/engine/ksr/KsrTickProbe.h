// Redirects the older engine's per-frame CALL so that, after the engine's own callee, every frame
// passes through the gate on the KSR thread.
#pragma once

#include <cstdint>

#include "hly/platform.h"

namespace Keel::Core {

class KsrThreadGate;

namespace KsrTickProbe {

void Install(KsrThreadGate* gate);
// Stands in for the replaced callee at the call site.
void GAME_CALL Probe(void* a, void* b, void* c, void* d);
void Remove();

// Diagnostics for tests: the near stub (null when none) and whether the site is redirected.
void* NearStub();
bool Installed();

}  // namespace KsrTickProbe
}  // namespace Keel::Core
