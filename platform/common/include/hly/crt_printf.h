// The C runtime's counting and bounded printf over an argument list in the game's convention. The
// Windows build calls the runtime's own (<stdio.h>). The stand-in build implements the Windows
// runtime's conversions, its own ones included (%ws %wc %S %C %hs %hc %Z %wZ, sizes I I32 I64),
// and its failures: an unknown or unfinished conversion, %n (disabled in that runtime) and, in the
// "C" locale the game runs under, a wide character above 0xFF in a narrow line all give -1.
#pragma once

#include <cstddef>

#include "hly/platform.h"

#if HLY_STANDIN
// The length the line would have, or -1 when it cannot be formatted.
int _vscprintf(const char* format, GAME_VA_LIST args);
// Writes at most `count` characters and a terminating NUL when there is room; -1 when the line
// does not fit in `count` characters or cannot be formatted.
int _vsnprintf(char* buffer, std::size_t count, const char* format, GAME_VA_LIST args);
#else
#include <stdio.h>
#endif
