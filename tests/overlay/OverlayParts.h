// Test doubles of the overlay's parts shared by its tests and its benchmark: the address book of the
// fake game image, a pin registry that only counts (the image's textures are raw blocks, not
// engine objects) and a widget target holding a texture.
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/src/viewport/ObjectPinRegistry.h"
#include "overlay/src/viewport/ViewportInterfaces.h"
#include "tests/support/game/FakeRhi.h"

namespace hly::test {

// The address book of the image that FakeRhi sets up, field by field as the plug-in writes it.
inline UnrealEngineSettings FakeImageLayout(std::uint64_t base) {
  UnrealEngineSettings s{};
  s.moduleBase = base;
  s.moduleSize = 0x9400000;
  s.preferredImageBase = 0x140000000;
  s.textureOffsetLimit = 0x4000;
  s.textureAccessorAddress = base + 0x37B3BF0;
  s.textureGetSizeX = base + FakeRhi::kTextureGetSizeX;
  s.textureGetSizeY = base + FakeRhi::kTextureGetSizeY;
  s.dynamicRhiGlobal = base + FakeRhi::kDynamicRhiGlobal;
  s.d3d12RhiVtable = base + FakeRhi::kRhiVtable;
  s.rhiCommandListGlobal = base + FakeRhi::kCommandListGlobal;
  s.texture2DResourceVtable = base + FakeRhi::kTexture2DResourceVtable;
  s.rhiResourceRelease = base + FakeRhi::kResourceRelease;
  s.rhiSlotGetCommandQueue = FakeRhi::kSlotGetCommandQueue;
  s.rhiSlotGetDevice = FakeRhi::kSlotGetDevice;
  s.rhiSlotCreateTextureFromResource = FakeRhi::kSlotCreateTextureFromResource;
  s.rhiSlotUpdateTextureReference = FakeRhi::kSlotUpdateTextureReference;
  s.offsetGameThreadResource = 0x110;
  s.offsetRenderThreadResource = 0x118;
  s.offsetPlatformData = FakeRhi::kTexturePlatformData;
  s.offsetResourceTextureRhi = FakeRhi::kResourceTextureRhi;
  s.offsetResourceTextureReference = FakeRhi::kResourceTextureReference;
  s.offsetRhiRefCount = FakeRhi::kRefCountOffset;
  s.rhiRefCountMask = FakeRhi::kRefCountMask;
  s.offsetAssetUserData = 0x100;
  s.offsetFirstResourceMemMip = 0x1C8;
  s.offsetImportedSize = 0x1D0;
  return s;
}

class CountingPins final : public Halyard::Cef::Unreal::ObjectPinRegistry {
 protected:
  void SetRooted(void*, bool) override {}
  std::string NameOf(void*) override { return "T_HalyardBrowser"; }
};

// The widget with its texture, as far as the renderer and the viewport's size step see it.
class FakeTarget final : public Halyard::Cef::Unreal::IViewportTarget {
 public:
  using ViewportSize = Halyard::Cef::Unreal::ViewportSize;
  explicit FakeTarget(void* texture) : texture_(texture) {}
  void Spawn(void*) override {}
  void Despawn() override {}
  void* GetTexture() override { return texture_; }
  void* GetWidget() override { return nullptr; }
  void AddWidgetListener(std::function<void()> listener) override { listeners_.push_back(std::move(listener)); }
  void SetShown(bool shown) override { this->shown = shown; }
  void SetHitTestable(bool) override {}
  void SetFocusable(bool) override {}
  void SetFocused(bool) override {}
  ViewportSize GetPlacedSize() override { return placed; }
  void SetDrawnSize(ViewportSize size) override { drawn = size; }
  void SetPlacement(const Halyard::Cef::Unreal::ViewportPlacement&) override {}
  void SetImageVisible(bool) override {}
  void Reapply() override {}
  ViewportSize GetViewportSize() override { return {1920, 1080}; }
  void LogSlot() override {}
  ViewportSize GetImageSize() override { return drawn; }

  ViewportSize placed{800, 600};
  ViewportSize drawn;
  bool shown = false;

 private:
  void* texture_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace hly::test
