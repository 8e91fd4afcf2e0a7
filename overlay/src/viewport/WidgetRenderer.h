// The texture bridge of one viewport: at each present the widget texture's resource is pointed at
// an engine RHI texture made over the browser's surface (an alias, cached per pool surface), and an
// alias taken out of use is released only once the GPU has passed the frame that retired it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "overlay/src/unreal/D3D12DynamicRHIProxy.h"
#include "overlay/src/viewport/ObjectPinRegistry.h"
#include "overlay/src/viewport/ViewportInterfaces.h"

namespace Halyard::Cef::Unreal {

class TextureProxy {
 public:
  TextureProxy(const UnrealEngineSettings& layout, ObjectPinRegistry& pins, D3D12DynamicRHIProxy& rhi, void* texture);
  ~TextureProxy();
  TextureProxy(const TextureProxy&) = delete;
  TextureProxy& operator=(const TextureProxy&) = delete;

  void* Texture() const { return texture_; }
  bool Arm();
  void StopPresenting(bool disarm);
  bool IsArmed() const { return armedResource_ != nullptr; }
  // Game thread: applies a size the render thread published; the size applied, or 0 x 0.
  ViewportSize Refresh();
  void Present(const ViewportPresentFrame& frame);  // render thread
  void Resume();
  void Release();
  void LogStats();

 private:
  struct AliasEntry {
    ID3D12Resource* surface = nullptr;
    void* alias = nullptr;
  };
  struct RetiredAlias {
    void* alias = nullptr;
    std::uint64_t frameNumber = 0;
  };
  void RetireLocked(void* alias, std::uint64_t frameNumber);
  void ReleaseCompleted(std::uint64_t completed);
  void Swap(const CefActiveFrameInfo& frame, std::uint64_t frameNumber);
  void ForgetLast();

  const UnrealEngineSettings& layout_;
  ObjectPinRegistry& pins_;
  D3D12DynamicRHIProxy& rhi_;
  void* const texture_;
  // The render thread reads these only inside the backend's present walk; the game thread changes
  // them under the same attachment lock.
  void* armedResource_ = nullptr;
  bool ownsTexturePin_ = false;
  void* ownRhiTexture_ = nullptr;
  ViewportSize ownDeclaredSize_;
  ViewportSize lastSize_;
  std::mutex mutex_;
  // The swap's own state: written under mutex_, beside the cache it names.
  std::uint64_t lastKey_ = 0;
  ID3D12Resource* lastSurface_ = nullptr;
  void* lastAlias_ = nullptr;
  std::unordered_map<std::uint64_t, AliasEntry> aliases_;
  std::uint64_t captureSessionId_ = 0;
  std::vector<RetiredAlias> retiredAliases_;
  std::uint64_t built_ = 0;
  std::uint64_t retired_ = 0;
  std::uint64_t released_ = 0;
  std::atomic<std::uint64_t> pendingSize_{0};
};

class WidgetRenderer final : public IViewportRenderer {
 public:
  WidgetRenderer(const UnrealEngineSettings& layout, ObjectPinRegistry& pins, D3D12DynamicRHIProxy& rhi,
                 IViewportTarget& target);
  ~WidgetRenderer() override;

  bool Arm() override;
  void StopPresenting(bool disarm) override;
  bool IsArmed() const override;
  void SetShown(bool shown) override;
  void Refresh() override;
  ViewportSize GetPresentedSize() const override { return presentedSize_; }
  void Present(const ViewportPresentFrame& frame) override;
  void Resume() override;
  void Release() override;
  void LogStats() override;

 private:
  void Rebind();

  const UnrealEngineSettings& layout_;
  ObjectPinRegistry& pins_;
  D3D12DynamicRHIProxy& rhi_;
  IViewportTarget& target_;
  std::unique_ptr<TextureProxy> proxy_;
  ViewportSize presentedSize_;
};

}  // namespace Halyard::Cef::Unreal
