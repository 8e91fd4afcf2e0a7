// The plug-in's own module kept mapped for the rest of the process. Whatever removal leaves in place
// that can still run or reach this library's code (a detour, a table entry, a trampoline a thread is
// still inside, a callback the loader cannot drop) would otherwise jump into unmapped code once the
// loader frees the library. Each loaded copy pins itself at most once.
#pragma once

namespace Keel::Core {

// Pins this copy and logs "[CorvaleMp] <why>; this copy of the plug-in stays loaded." the first time;
// later calls do nothing (one line per copy, whatever the reasons).
void KeepModuleLoaded(const char* why) noexcept;
// Whether this copy pinned itself.
bool ModuleKeptLoaded() noexcept;
// Test seam: the next KeepModuleLoaded logs again (the client's tests link this code into one program).
void ForgetModuleKeptForTesting() noexcept;

}  // namespace Keel::Core
