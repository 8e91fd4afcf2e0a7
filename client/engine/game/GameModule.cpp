/*
 * Records where the main executable is loaded and gives other code the means to read, overwrite
 * and redirect instructions at run time. RecordGameModule fills g_GameBase and g_GameSize, which
 * IsInGameModule tests against and offset-based access adds to, so it has to run first.
 * PatchCallRel32 and PatchCode open the page protection, write through StoreCode and then restore
 * the protection. AllocateNearStub supplies memory that a rel32 call can reach from the given
 * address.
 */
#include "client/engine/game/GameModule.h"

#include <Windows.h>

#include <atomic>
#include <cstring>

namespace Keel::Core {

std::uint64_t g_GameBase = 0;
std::uint64_t g_GameSize = 0;

namespace {
constexpr std::int64_t kReach = 2147483647;
constexpr std::uint64_t kGranularity = 64 * 1024;
constexpr std::uint64_t kSteps = 131072;

// Writes bytes that lie in one aligned qword with one store, so a thread running them sees the old
// or the new instruction, never a mix.
void StoreCode(std::uint8_t* destination, const void* source, std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(destination);
  const std::uintptr_t qword = at & ~std::uintptr_t{7};
  // Five bytes at 0x1003 end at 0x1008 and fit one store, which puts the three neighbouring bytes
  // back as they were read; at 0x1004 they cross into the next qword and take the memcpy.
  if (size <= 8 && at + size <= qword + 8) {
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<void*>(qword), 8);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&value) + (at - qword), source, size);
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(qword)).store(value, std::memory_order_release);
  } else {
    std::memcpy(destination, source, size);
  }
}
}  // namespace

void RecordGameModule() {
  auto* module = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
  g_GameBase = reinterpret_cast<std::uint64_t>(module);
  if (module == nullptr) return;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, module, sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, module + dos.e_lfanew, sizeof nt);
  g_GameSize = nt.OptionalHeader.SizeOfImage;
}

bool IsInGameModule(std::uint64_t address) {
  return g_GameBase != 0 && g_GameSize != 0 && address >= g_GameBase && address < g_GameBase + g_GameSize;
}

bool PatchCallRel32(std::uint64_t address, std::uint64_t target) {
  // rel32 counts from the end of the five-byte call: address 0x1000 and target 0x2000 give 0xFFB.
  // For a target below the site the unsigned difference wraps, and the cast makes it negative.
  const std::int64_t displacement = static_cast<std::int64_t>(target - (address + 5));
  if (displacement < -kReach - 1 || displacement > kReach) return false;
  auto* site = reinterpret_cast<std::uint8_t*>(address);
  DWORD old = 0;
  if (!VirtualProtect(site, 5, PAGE_EXECUTE_READWRITE, &old)) return false;
  std::uint8_t bytes[5] = {0xE8};
  const auto rel = static_cast<std::int32_t>(displacement);
  std::memcpy(bytes + 1, &rel, 4);
  StoreCode(site, bytes, 5);
  FlushInstructionCache(GetCurrentProcess(), site, 5);
  DWORD ignored = 0;
  VirtualProtect(site, 5, old, &ignored);
  return true;
}

void* AllocateNearStub(std::uint64_t address, std::size_t size) {
  const std::uint64_t start = address & ~(kGranularity - 1);
  auto tryAt = [&](std::uint64_t candidate) -> void* {
    // A null address would let the system place the block anywhere, out of reach.
    if (candidate == 0) return nullptr;
    return VirtualAlloc(reinterpret_cast<void*>(candidate), size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  };
  // Candidates run outward from the 64 KiB block holding the address, upward before downward:
  // 0x140012345 tries 0x140010000, 0x140020000, then 0x140000000. VirtualAlloc returns null for an
  // occupied range and the search goes on. The distance checks set the limit, since the steps
  // alone would span 8 GiB.
  for (std::uint64_t k = 0; k < kSteps; ++k) {
    const std::uint64_t delta = k * kGranularity;
    const std::uint64_t up = start + delta;
    if (up < address || up - address <= static_cast<std::uint64_t>(kReach)) {
      if (void* p = tryAt(up)) return p;
    }
    // Step zero has been tried already, and the second test keeps start - delta from wrapping
    // below zero.
    if (k != 0 && delta <= start) {
      const std::uint64_t down = start - delta;
      if (address - down <= static_cast<std::uint64_t>(kReach)) {
        if (void* p = tryAt(down)) return p;
      }
    }
  }
  return nullptr;
}

void FreeNearStub(void* stub) {
  if (stub != nullptr) VirtualFree(stub, 0, MEM_RELEASE);
}

bool PatchCode(void* destination, const void* source, std::size_t size) {
  DWORD old = 0;
  if (!VirtualProtect(destination, size, PAGE_EXECUTE_READWRITE, &old)) return false;
  StoreCode(static_cast<std::uint8_t*>(destination), source, size);
  DWORD ignored = 0;
  VirtualProtect(destination, size, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), destination, size);
  return true;
}

bool ReadCode(const void* source, void* destination, std::size_t size) {
  DWORD old = 0;
  if (!VirtualProtect(const_cast<void*>(source), size, PAGE_EXECUTE_READ, &old)) return false;
  std::memcpy(destination, source, size);
  DWORD ignored = 0;
  VirtualProtect(const_cast<void*>(source), size, old, &ignored);
  return true;
}

}  // namespace Keel::Core
