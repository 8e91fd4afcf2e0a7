// Where the game's executable lies, and the few primitives every machine-code patch goes through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Keel::Core {

// Load address and image size of the game's main module; 0 until RecordGameModule.
extern std::uint64_t g_GameBase;
extern std::uint64_t g_GameSize;

void RecordGameModule();
bool IsInGameModule(std::uint64_t address);
// Rewrites the 5 bytes at `address` as CALL rel32 to `target`; false, with nothing changed, when the
// displacement does not fit or the protection cannot be changed.
bool PatchCallRel32(std::uint64_t address, std::uint64_t target);
// Executable memory within ±2 GB of `address`, or null.
void* AllocateNearStub(std::uint64_t address, std::size_t size);
void FreeNearStub(void* stub);
// Copy into / out of code under temporarily changed protection. False, with nothing copied, when
// the protection cannot be changed.
bool PatchCode(void* destination, const void* source, std::size_t size);
bool ReadCode(const void* source, void* destination, std::size_t size);

}  // namespace Keel::Core
