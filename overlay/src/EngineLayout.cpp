/*
 * Checks an engine layout and uses its raw addresses and byte offsets to read and write engine
 * textures. Validate rejects a layout with unusable values, and the backend's Initialize runs it
 * before its other work. ReadTextureSeam and WriteDeclaredSize rely on those offsets, while
 * CheckResourceVtable identifies a resource by comparing its vtable with the expected one.
 */
#include "overlay/src/EngineLayout.h"

#include <Windows.h>

#include <cstring>

#include "client/core/Log.h"
#include "hly/platform.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::Log;

HalyardCefStatus Validate(const UnrealEngineSettings& layout) {
  if (layout.textureAccessorAddress == 0 || layout.textureGetSizeX == 0 || layout.textureGetSizeY == 0) {
    return HalyardCefStatus_LayoutUnusable;
  }
  for (const std::uint32_t offset :
       {layout.offsetGameThreadResource, layout.offsetRenderThreadResource, layout.offsetPlatformData}) {
    // The limit itself is already out of range: with a textureOffsetLimit of 0x200, 0x1F8 passes
    // and 0x200 is refused.
    if (offset == 0 || offset >= layout.textureOffsetLimit) return HalyardCefStatus_LayoutUnusable;
  }
  if (layout.offsetGameThreadResource == layout.offsetRenderThreadResource) return HalyardCefStatus_LayoutUnusable;
  return HalyardCefStatus_Ok;
}

void LogAddress(const UnrealEngineSettings& layout, std::string_view label, std::uint64_t address) {
  const std::uint64_t base = layout.moduleBase;
  // The test against base comes before the subtraction, which would wrap for a lower unsigned
  // address. With base 0x7FF600000000, preferred base 0x140000000 and address 0x7FF600001234, the
  // log shows exe+0x1234@0x140001234.
  if (address != 0 && base != 0 && layout.moduleSize != 0 && address >= base && address - base < layout.moduleSize) {
    Log(Keel::Core::kLogDefault, "[ADDR] {} = exe+0x{:X}@0x{:X} (abs 0x{:X})", label, address - base,
        address - base + layout.preferredImageBase, address);
    return;
  }
  Log(Keel::Core::kLogDefault, "[ADDR] {} = 0x{:X} (not in module)", label, address);
}

// Collects the size from two sources, the first eight bytes of the platform data and the engine's
// own getters, so that a caller can compare them. The result is reset first, so null platform data
// leaves the declared size at its defaults. The getters are called by raw address and must be
// non-zero, which Validate ensures.
bool ReadTextureSeam(const UnrealEngineSettings& layout, void* texture, TextureSeamReading& out) {
  out = TextureSeamReading{};
  if (texture == nullptr) return false;
  out.gameThreadResource = FieldAt(texture, layout.offsetGameThreadResource);
  out.renderThreadResource = FieldAt(texture, layout.offsetRenderThreadResource);
  out.platformData = FieldAt(texture, layout.offsetPlatformData);
  if (out.platformData != nullptr) {
    std::memcpy(&out.declaredWidth, out.platformData, 4);
    std::memcpy(&out.declaredHeight, static_cast<std::uint8_t*>(out.platformData) + 4, 4);
  }
  using SizeFn = std::int32_t(GAME_CALL*)(void*);
  out.accessorWidth = reinterpret_cast<SizeFn>(layout.textureGetSizeX)(texture);
  out.accessorHeight = reinterpret_cast<SizeFn>(layout.textureGetSizeY)(texture);
  return true;
}

// Overwrites the two 32-bit integers that ReadTextureSeam reports as the declared size, width at
// byte 0 and height at byte 4. The resource pointers are not touched.
bool WriteDeclaredSize(const UnrealEngineSettings& layout, void* texture, std::int32_t width, std::int32_t height) {
  if (texture == nullptr || width <= 0 || height <= 0) return false;
  void* platformData = FieldAt(texture, layout.offsetPlatformData);
  if (platformData == nullptr) return false;
  std::memcpy(platformData, &width, 4);
  std::memcpy(static_cast<std::uint8_t*>(platformData) + 4, &height, 4);
  return true;
}

bool CheckResourceVtable(const UnrealEngineSettings& layout, void* resource) {
  if (resource == nullptr) {
    Log(Keel::Core::kLogError, "[CefBridge] The overlay texture has no resource to swap into.");
    return false;
  }
  std::uint64_t vtable = 0;
  SIZE_T copied = 0;
  // ReadProcessMemory turns an unreadable pointer into a failed call, where a plain dereference
  // would fault.
  if (!ReadProcessMemory(GetCurrentProcess(), resource, &vtable, sizeof vtable, &copied) || copied < sizeof vtable) {
    Log(Keel::Core::kLogError, "[CefBridge] Could not read the resource's vtable; refusing to write through it.");
    return false;
  }
  if (vtable == layout.texture2DResourceVtable) return true;
  Log(Keel::Core::kLogError, "[CefBridge] REFUSING to swap: the overlay's resource is not an FTexture2DResource.");
  LogAddress(layout, "[CefBridge] expected vtable", layout.texture2DResourceVtable);
  LogAddress(layout, "[CefBridge] actual vtable", vtable);
  return false;
}

}  // namespace Halyard::Cef::Unreal
