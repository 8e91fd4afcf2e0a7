// The overlay's checks and readers over its copy of the engine address book.
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <cstdint>
#include <string_view>

namespace Halyard::Cef::Unreal {

// 0, or 1 (LayoutUnusable) when the texture accessors or the three texture offsets are unusable.
HalyardCefStatus Validate(const UnrealEngineSettings& layout);
// "[ADDR] <label> = exe+0x..@0x.. (abs 0x..)" for an address inside the game image, else the
// "(not in module)" form.
void LogAddress(const UnrealEngineSettings& layout, std::string_view label, std::uint64_t address);

struct TextureSeamReading {
  std::int32_t declaredWidth = 0;
  std::int32_t declaredHeight = 0;
  std::int32_t accessorWidth = 0;
  std::int32_t accessorHeight = 0;
  void* platformData = nullptr;
  void* gameThreadResource = nullptr;
  void* renderThreadResource = nullptr;
};

bool ReadTextureSeam(const UnrealEngineSettings& layout, void* texture, TextureSeamReading& out);
bool WriteDeclaredSize(const UnrealEngineSettings& layout, void* texture, std::int32_t width, std::int32_t height);
// The resource is an FTexture2DResource of this build (its table read without faulting).
bool CheckResourceVtable(const UnrealEngineSettings& layout, void* resource);

// The "[CefSeam]" check of the address book against the live game's reflection and the texture's
// two routes to its declared size; reads only. True on PASSED.
bool VerifyTextureSeam(const UnrealEngineSettings& layout, const hly_wchar* path, bool compareAuthoredSize);

// A pointer-sized field of engine memory at `base` + `offset`.
inline void*& FieldAt(void* base, std::uint64_t offset) {
  return *reinterpret_cast<void**>(static_cast<std::uint8_t*>(base) + offset);
}

}  // namespace Halyard::Cef::Unreal
