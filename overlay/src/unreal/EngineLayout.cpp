/*
 * Checks an address book of engine function addresses and field offsets, and reads and writes a
 * live texture through those offsets. Validate looks at the numbers alone, while VerifyTextureSeam
 * compares them with a real texture's reflected property offsets and with the sizes the engine's
 * own accessors return. It takes its raw values from ReadTextureSeam, and WriteDeclaredSize writes
 * the same two integers that ReadTextureSeam reports as the declared size. No state is kept and no
 * order is enforced here, so a caller has to run the checks before it writes.
 */
#include "overlay/src/unreal/EngineLayout.h"

#include <Windows.h>

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include <cstring>

#include "client/core/Log.h"
#include "hly/platform.h"
#include "overlay/src/unreal/UnrealCalls.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::Log;

HalyardCefStatus Validate(const UnrealEngineSettings& layout) {
  if (layout.textureAccessorAddress == 0 || layout.textureGetSizeX == 0 || layout.textureGetSizeY == 0) {
    return HalyardCefStatus_LayoutUnusable;
  }
  // Offset 0 is refused because a polymorphic object starts with its vtable pointer, so no field
  // can lie there. The limit is exclusive: with a limit of 0x200, 0x1F8 passes and 0x200 does not.
  for (const std::uint32_t offset :
       {layout.offsetGameThreadResource, layout.offsetRenderThreadResource, layout.offsetPlatformData}) {
    if (offset == 0 || offset >= layout.textureOffsetLimit) return HalyardCefStatus_LayoutUnusable;
  }
  // The game-thread and render-thread pointers are separate fields, so equal offsets mean that at
  // least one of them is wrong.
  if (layout.offsetGameThreadResource == layout.offsetRenderThreadResource) return HalyardCefStatus_LayoutUnusable;
  return HalyardCefStatus_Ok;
}

void LogAddress(const UnrealEngineSettings& layout, std::string_view label, std::uint64_t address) {
  const std::uint64_t base = layout.moduleBase;
  // Comparing `address - base` with the size, after `address >= base`, avoids computing `base +
  // size`, which could overflow. With base 0x7FF600000000, preferred base 0x140000000 and address
  // 0x7FF600001234, the line shows exe+0x1234@0x140001234; the second number stays the same
  // wherever the image is loaded.
  if (address != 0 && base != 0 && layout.moduleSize != 0 && address >= base && address - base < layout.moduleSize) {
    Log(Keel::Core::kLogDefault, "[ADDR] {} = exe+0x{:X}@0x{:X} (abs 0x{:X})", label, address - base,
        address - base + layout.preferredImageBase, address);
    return;
  }
  Log(Keel::Core::kLogDefault, "[ADDR] {} = 0x{:X} (not in module)", label, address);
}

bool ReadTextureSeam(const UnrealEngineSettings& layout, void* texture, TextureSeamReading& out) {
  // Cleared first, so a reused reading never carries values over from an earlier texture, even
  // when this call returns false.
  out = TextureSeamReading{};
  if (texture == nullptr) return false;
  out.gameThreadResource = FieldAt(texture, layout.offsetGameThreadResource);
  out.renderThreadResource = FieldAt(texture, layout.offsetRenderThreadResource);
  out.platformData = FieldAt(texture, layout.offsetPlatformData);
  // The platform data begins with two 32-bit integers, width and then height. When the pointer is
  // null both declared sizes stay 0, and the call still returns true, so callers have to test
  // `platformData` themselves.
  if (out.platformData != nullptr) {
    std::memcpy(&out.declaredWidth, out.platformData, 4);
    std::memcpy(&out.declaredHeight, static_cast<std::uint8_t*>(out.platformData) + 4, 4);
  }
  using SizeFn = std::int32_t(GAME_CALL*)(void*);
  // The accessors are called by raw address with the texture as their only argument. They give a
  // second route to the size that does not use the address book's platform-data offset.
  out.accessorWidth = reinterpret_cast<SizeFn>(layout.textureGetSizeX)(texture);
  out.accessorHeight = reinterpret_cast<SizeFn>(layout.textureGetSizeY)(texture);
  return true;
}

// Changes only the two integers at the start of the platform data; the resource pointers and the
// pixels are left alone. False means that nothing was written.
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
  // ReadProcessMemory on the own process reports an unreadable address as a failure, where a plain
  // dereference would fault. A short copy counts as a failure too, since a partial pointer cannot
  // be compared.
  if (!ReadProcessMemory(GetCurrentProcess(), resource, &vtable, sizeof vtable, &copied) || copied < sizeof vtable) {
    Log(Keel::Core::kLogError, "[CefBridge] Could not read the resource's vtable; refusing to write through it.");
    return false;
  }
  // Both sides are absolute addresses in the running process, so the address book's value must
  // already account for where the module was loaded.
  if (vtable == layout.texture2DResourceVtable) return true;
  Log(Keel::Core::kLogError, "[CefBridge] REFUSING to swap: the overlay's resource is not an FTexture2DResource.");
  LogAddress(layout, "[CefBridge] expected vtable", layout.texture2DResourceVtable);
  LogAddress(layout, "[CefBridge] actual vtable", vtable);
  return false;
}

bool VerifyTextureSeam(const UnrealEngineSettings& layout, const hly_wchar* path, bool compareAuthoredSize) {
  using Keel::Core::kLogDefault;
  using Keel::Core::kLogError;
  constexpr std::int32_t kAuthored = 512;
  const std::string shownPath = path != nullptr ? hly::Utf16ToUtf8(path) : std::string();
  Log(kLogDefault, "[CefSeam] Checking the UTexture2D seam against the live game.");
  // This can load the asset through the asset registry when it is not in memory yet. A null path
  // becomes an empty view, which resolves to null and ends in the failure below.
  auto* texture = ResolveObjectPath(path != nullptr ? hly::WStringView(path) : hly::WStringView());
  if (texture == nullptr) {
    Log(kLogError, "[CefSeam] FAILED: could not resolve {}. Is the HalyardCef pak deployed?", shownPath);
    return false;
  }
  auto* cls = texture->GetClassPrivate();
  Log(kLogDefault, "[CefSeam] Resolved {} of class {}", shownPath,
      cls != nullptr ? hly::Utf16ToUtf8(cls->GetName()) : std::string("<null>"));
  Log(kLogDefault, "[CefSeam] Reflected neighbours:");
  bool neighbours = true;
  // These reflected properties have offsets in the address book that the engine can confirm by
  // name. If one of them has moved, the class layout differs from the one described, and the three
  // unreflected offsets can't be relied on either.
  const std::pair<const hly_wchar*, std::uint32_t> expected[] = {
      {HLY_W("AssetUserData"), layout.offsetAssetUserData},
      {HLY_W("FirstResourceMemMip"), layout.offsetFirstResourceMemMip},
      {HLY_W("ImportedSize"), layout.offsetImportedSize}};
  // A mismatch clears the flag but does not end the loop, so one run reports each wrong neighbour.
  for (const auto& [name, offset] : expected) {
    const std::string shown = hly::Utf16ToUtf8(name);
    auto* property = texture->GetPropertyByNameInChain(name);
    if (property == nullptr) {
      Log(kLogError, "[CefSeam]   {} : NOT FOUND in the class chain (expected +0x{:X})", shown, offset);
      neighbours = false;
    } else if (const auto at = static_cast<std::uint32_t>(property->GetOffset_Internal()); at != offset) {
      Log(kLogError, "[CefSeam]   {} : +0x{:X}, but the address book says +0x{:X}", shown, at, offset);
      neighbours = false;
    } else {
      Log(kLogDefault, "[CefSeam]   {} : +0x{:X}, as expected", shown, at);
    }
  }
  TextureSeamReading r;
  ReadTextureSeam(layout, texture, r);
  Log(kLogDefault, "[CefSeam] Platform data at {:#x}: declared {}x{}; engine accessors report {}x{}",
      reinterpret_cast<std::uintptr_t>(r.platformData), r.declaredWidth, r.declaredHeight, r.accessorWidth,
      r.accessorHeight);
  Log(kLogDefault, "[CefSeam] Resource pointers: game thread {:#x}, render thread {:#x}",
      reinterpret_cast<std::uintptr_t>(r.gameThreadResource), reinterpret_cast<std::uintptr_t>(r.renderThreadResource));
  bool size = true;
  if (r.platformData == nullptr) {
    Log(kLogError,
        "[CefSeam] FAILED: platform data is null. Either the offset is wrong or the texture has no running platform data.");
    size = false;
  }
  // A wrong platform-data offset would read unrelated memory as a size, for example 0x7FF6 by 0
  // against the accessors' 512 by 512. Both dimensions have to match.
  if (r.declaredWidth != r.accessorWidth || r.declaredHeight != r.accessorHeight) {
    Log(kLogError, "[CefSeam] FAILED: the two routes to the declared size disagree, so the platform-data offset is wrong.");
    size = false;
  }
  constexpr const char* kNothingWritten =
      "[CefSeam] FAILED. Nothing was written. Fix the address book before letting anything repoint this texture.";
  // Once the texture is presenting, its declared size is no longer the authored one, so only this
  // comparison is dropped. The neighbour and size results still decide the outcome.
  if (!compareAuthoredSize) {
    Log(kLogDefault,
        "[CefSeam] The texture is presenting, so it declares {}x{} rather than the authored {}x{}. That comparison is "
        "skipped; the routes above still decide this.",
        r.accessorWidth, r.accessorHeight, kAuthored, kAuthored);
  } else if (r.accessorWidth != kAuthored || r.accessorHeight != kAuthored) {
    Log(kLogError, "[CefSeam] FAILED: the texture reports {}x{}, but the asset was authored at {}x{}.", r.accessorWidth,
        r.accessorHeight, kAuthored, kAuthored);
    Log(kLogError, kNothingWritten);
    return false;
  }
  if (neighbours && size) {
    Log(kLogDefault,
        "[CefSeam] PASSED. Reflection, our offsets and the engine's own accessors all agree; the seam is safe to write "
        "through.");
    return true;
  }
  Log(kLogError, kNothingWritten);
  return false;
}

}  // namespace Halyard::Cef::Unreal
