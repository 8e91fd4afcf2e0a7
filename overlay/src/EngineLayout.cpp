#include "overlay/src/EngineLayout.h"

#include "client/core/Log.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::Log;

HalyardCefStatus Validate(const UnrealEngineSettings& layout) {
  if (layout.textureAccessorAddress == 0 || layout.textureGetSizeX == 0 || layout.textureGetSizeY == 0) {
    return HalyardCefStatus_LayoutUnusable;
  }
  for (const std::uint32_t offset :
       {layout.offsetGameThreadResource, layout.offsetRenderThreadResource, layout.offsetPlatformData}) {
    if (offset == 0 || offset >= layout.textureOffsetLimit) return HalyardCefStatus_LayoutUnusable;
  }
  if (layout.offsetGameThreadResource == layout.offsetRenderThreadResource) return HalyardCefStatus_LayoutUnusable;
  return HalyardCefStatus_Ok;
}

void LogAddress(const UnrealEngineSettings& layout, std::string_view label, std::uint64_t address) {
  const std::uint64_t base = layout.moduleBase;
  if (address != 0 && base != 0 && layout.moduleSize != 0 && address >= base && address - base < layout.moduleSize) {
    Log(Keel::Core::kLogDefault, "[ADDR] {} = exe+0x{:X}@0x{:X} (abs 0x{:X})", label, address - base,
        address - base + layout.preferredImageBase, address);
    return;
  }
  Log(Keel::Core::kLogDefault, "[ADDR] {} = 0x{:X} (not in module)", label, address);
}

}  // namespace Halyard::Cef::Unreal
