// The Marshal kind's heap in the plug-in. The block goes to the process heap (LocalAlloc with
// LMEM_FIXED) once the Win32 layer offers it; until then the C library heap stands in for it.
#include <cstdlib>

#include "native/build_seams.hpp"

namespace Quenby::Native::LowLevel::detail {

void* marshalHeapAlloc(std::size_t bytes) noexcept { return std::malloc(bytes); }
void marshalHeapFree(void* block) noexcept { std::free(block); }

}  // namespace Quenby::Native::LowLevel::detail
