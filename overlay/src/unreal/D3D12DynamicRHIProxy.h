// Checked access to the engine's D3D12 RHI through the address book, and the release fence that
// every present signals with its frame number.
#pragma once

#include <HalyardCef/HalyardCefApi.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

namespace Halyard::Cef::Unreal {

class D3D12DynamicRHIProxy {
 public:
  D3D12DynamicRHIProxy() = default;
  D3D12DynamicRHIProxy(const D3D12DynamicRHIProxy&) = delete;
  D3D12DynamicRHIProxy& operator=(const D3D12DynamicRHIProxy&) = delete;
  ~D3D12DynamicRHIProxy();

  // Takes the RHI instance once its virtual table matched the address book's.
  bool Resolve(const UnrealEngineSettings* layout);
  bool Resolved() const { return rhiInstance_ != nullptr; }
  // The engine's device (no reference taken), or null when the RHI is not resolved.
  ID3D12Device* GetDevice() const;

  // Game thread, or render thread: an RHI texture over the resource holding one reference, or null.
  void* AliasResource(ID3D12Resource* resource);
  void UpdateTextureReference(void* reference, void* texture);
  const UnrealEngineSettings* Layout() const { return engineLayout_; }

  // The release fence: made on the engine's device at the first arming and kept.
  bool ArmReleaseFence();
  // Render thread: numbers the present and signals the fence with it on the engine's queue.
  std::uint64_t NextFrameNumber() { return lastFrameNumber_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t CompletedFenceValue() const;
  void SignalReleaseFence();
  std::uint64_t LastFrameNumber() const { return lastFrameNumber_.load(std::memory_order_acquire); }
  // Waits at most `milliseconds` for the GPU to pass `value`.
  void WaitForFence(std::uint64_t value, std::uint32_t milliseconds);

 private:
  const UnrealEngineSettings* engineLayout_ = nullptr;
  void* rhiInstance_ = nullptr;
  std::atomic<ID3D12Fence*> releaseFence_{nullptr};
  std::atomic<ID3D12CommandQueue*> engineQueue_{nullptr};
  std::atomic<std::uint64_t> lastFrameNumber_{0};
};

}  // namespace Halyard::Cef::Unreal
