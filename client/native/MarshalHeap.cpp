// The containers' platform seams in the plug-in. Marshal blocks come from the process heap
// (LocalAlloc with LMEM_FIXED), which the managed side frees with LocalFree; the allocator keeps the
// zero-size placeholder away from it.
#include <Windows.h>

#include "native/build_seams.hpp"

namespace Quenby::Native::LowLevel::detail {

void* marshalHeapAlloc(std::size_t bytes) noexcept { return LocalAlloc(LMEM_FIXED, bytes); }
void marshalHeapFree(void* block) noexcept { LocalFree(block); }

int captureStack(void** frames, int count) noexcept {
  // Skip this function: the caller comes first, as on the server.
  return RtlCaptureStackBackTrace(1, static_cast<DWORD>(count), frames, nullptr);
}

}  // namespace Quenby::Native::LowLevel::detail
