// Binds the browser runtime to the overlay's own copy: the runtime is imported as "libcef.dll" with
// delayed loading, and the hook loads "hlycef.dll" from the library's folder instead, never the
// game's own build of the runtime.
#pragma once

#include <Windows.h>
#include <delayimp.h>

#include "hly/text.h"

namespace Halyard::Cef {

// The folder of the module holding this code, with its trailing backslash; empty when it cannot be
// read whole (a file name of 260 units may be cut short).
hly::WString LibraryFolder();
// The folder followed by "hlycef.dll", made once; empty when there is no folder.
const hly::WString& CefRuntimePath();
// The same as a C string, or null when empty.
const hly_wchar* GetRuntimePath();
// The file-system errors that mean "no file there", as checking for the runtime's file or one
// beside it reports them.
bool IsNotFoundError(DWORD error);
// The library's delay-load notification hook.
FARPROC WINAPI DelayLoadRedirect(unsigned notification, PDelayLoadInfo info);

}  // namespace Halyard::Cef
