// A printf engine over the game's variadic convention. An ms_abi variadic function cannot hand its
// arguments to the C library, so the console-print paths format through this.
// Supported: %s %ls %c %d %i %u %x %X %p %f %g %%, flags "-+ 0#", width and precision (also *),
// length modifiers h l ll z I64. %ls (and %S) read 16-bit units.
#pragma once

#include <string>

#include "hly/platform.h"

namespace hly {

// Formats into a string; an unknown conversion is copied through as written.
std::string MsVFormat(const char* format, GAME_VA_LIST args);
// The length MsVFormat would produce, as _vscprintf measures it.
int MsVMeasure(const char* format, GAME_VA_LIST args);
std::string GAME_CALL MsFormat(const char* format, ...);

}  // namespace hly
