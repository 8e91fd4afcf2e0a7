/*
 * Reaches the engine's live D3D12 RHI object through the addresses and vtable slots in an
 * UnrealEngineSettings, and keeps a fence that tells how far the GPU has come with presented
 * frames. Resolve has to succeed first, because it stores the instance and layout that GetDevice
 * and ArmReleaseFence work from. ArmReleaseFence then creates or reuses the fence and stores it
 * with the engine's queue in atomics, which CompletedFenceValue and SignalReleaseFence read during
 * a present.
 */
#include "overlay/src/D3D12DynamicRHIProxy.h"

#include <Windows.h>

#include "client/core/Log.h"
#include "hly/platform.h"
#include "overlay/src/EngineLayout.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::Log;

namespace {

// Engine memory named by the address book may be wrong for this build: read it without faulting.
bool ReadWord(std::uint64_t address, std::uint64_t& out) {
  SIZE_T copied = 0;
  return address != 0 &&
         ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), &out, sizeof out, &copied) &&
         copied == sizeof out;
}

// Takes the object's first word as its vtable and picks an entry by index, so slot 3 is the fourth
// function pointer. The index is not checked here: it has meaning only once Resolve has matched
// the vtable.
template <typename Fn>
Fn Slot(void* instance, std::uint32_t slot) {
  return (*static_cast<Fn* const*>(instance))[slot];
}

using GetDeviceFn = ID3D12Device*(GAME_CALL*)(void* self, std::uint32_t index);
using GetQueueFn = ID3D12CommandQueue*(GAME_CALL*)(void* self);

}  // namespace

D3D12DynamicRHIProxy::~D3D12DynamicRHIProxy() {
  if (ID3D12Fence* fence = releaseFence_.exchange(nullptr)) fence->Release();
}

bool D3D12DynamicRHIProxy::Resolve(const UnrealEngineSettings* layout) {
  if (rhiInstance_ != nullptr) return true;
  // The pointer is kept, not the contents, so the layout must outlive this proxy.
  engineLayout_ = layout;
  std::uint64_t instance = 0;
  // Two reads lead to the vtable: dynamicRhiGlobal is the address of a variable that holds the
  // instance pointer, and the instance's first word is the vtable pointer.
  if (layout == nullptr || !ReadWord(layout->dynamicRhiGlobal, instance) || instance == 0) {
    Log(Keel::Core::kLogError, "[Rhi] The D3D12 RHI instance is null; no device to import onto.");
    return false;
  }
  std::uint64_t vtable = 0;
  if (ReadWord(instance, vtable) && vtable == layout->d3d12RhiVtable) {
    rhiInstance_ = reinterpret_cast<void*>(instance);
    Log(Keel::Core::kLogDefault, "[Rhi] D3D12 RHI resolved and its vtable verified.");
    return true;
  }
  Log(Keel::Core::kLogError, "[Rhi] REFUSING to use the RHI: its vtable is not the one this build was mapped against.");
  LogAddress(*layout, "[Rhi] expected vtable", layout->d3d12RhiVtable);
  LogAddress(*layout, "[Rhi] actual vtable", vtable);
  return false;
}

ID3D12Device* D3D12DynamicRHIProxy::GetDevice() const {
  if (rhiInstance_ == nullptr) return nullptr;
  return Slot<GetDeviceFn>(rhiInstance_, engineLayout_->rhiSlotGetDevice)(rhiInstance_, 0);
}

bool D3D12DynamicRHIProxy::ArmReleaseFence() {
  constexpr auto kUnavailable = "[Cef] The engine's device or command queue is unavailable; cannot gate releases.";
  if (rhiInstance_ == nullptr) {
    Log(Keel::Core::kLogError, kUnavailable);
    return false;
  }
  ID3D12Device* device = GetDevice();
  ID3D12CommandQueue* queue = Slot<GetQueueFn>(rhiInstance_, engineLayout_->rhiSlotGetCommandQueue)(rhiInstance_);
  if (device == nullptr || queue == nullptr) {
    Log(Keel::Core::kLogError, kUnavailable);
    return false;
  }
  ID3D12Fence* fence = releaseFence_.load();
  if (fence == nullptr) {
    if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))) || fence == nullptr) {
      Log(Keel::Core::kLogError, "[Cef] Could not create the release fence.");
      return false;
    }
    releaseFence_.store(fence);
  }
  engineQueue_.store(queue);
  // Seeds the frame counter with what the fence has already reached: 0 for a new fence, or for
  // example 120 when a restart reuses one.
  lastFrameNumber_.store(fence->GetCompletedValue());
  return true;
}

std::uint64_t D3D12DynamicRHIProxy::CompletedFenceValue() const {
  ID3D12Fence* fence = releaseFence_.load(std::memory_order_acquire);
  // With no fence the answer is 0, so no frame numbered 1 or higher counts as finished.
  return fence != nullptr ? fence->GetCompletedValue() : 0;
}

void D3D12DynamicRHIProxy::SignalReleaseFence() {
  ID3D12Fence* fence = releaseFence_.load(std::memory_order_acquire);
  ID3D12CommandQueue* queue = engineQueue_.load(std::memory_order_acquire);
  if (fence != nullptr && queue != nullptr) queue->Signal(fence, lastFrameNumber_.load(std::memory_order_acquire));
}

}  // namespace Halyard::Cef::Unreal
