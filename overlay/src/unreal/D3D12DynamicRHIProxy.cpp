/*
 * Calls the engine's D3D12 RHI through its vtable, using the slot numbers and addresses in
 * UnrealEngineSettings. Resolve has to succeed first: it stores the checked instance that the
 * device, alias and texture-reference calls go through, and without it they return null or do
 * nothing. ArmReleaseFence then makes a fence and publishes it together with the engine's queue.
 * SignalReleaseFence marks the current frame number on that queue, and WaitForFence and
 * CompletedFenceValue tell how far the GPU has come.
 */
#include "overlay/src/unreal/D3D12DynamicRHIProxy.h"

#include <Windows.h>

#include "client/core/Log.h"
#include "hly/platform.h"
#include "overlay/src/unreal/EngineLayout.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::Log;

namespace {

// Engine memory named by the address book may be wrong for this build: read it without faulting.
bool ReadWord(std::uint64_t address, std::uint64_t& out) {
  // Reading the own process this way returns false for an unmapped address, where a plain
  // dereference would crash. A short copy counts as a failure too.
  SIZE_T copied = 0;
  return address != 0 &&
         ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), &out, sizeof out, &copied) &&
         copied == sizeof out;
}

// The object's first word points to its vtable, and `slot` is an index, not a byte offset: slot 3
// lies 24 bytes in on a 64-bit build. Nothing checks that Fn fits the function found there.
template <typename Fn>
Fn Slot(void* instance, std::uint32_t slot) {
  return (*static_cast<Fn* const*>(instance))[slot];
}

using GetDeviceFn = ID3D12Device*(GAME_CALL*)(void* self, std::uint32_t index);
using GetQueueFn = ID3D12CommandQueue*(GAME_CALL*)(void* self);
// The engine's B8G8R8A8 and shader-resource + sRGB; no clear-value binding.
constexpr std::uint32_t kPixelFormat = 2;
constexpr std::uint64_t kCreateFlags = 0x18;
using CreateFromResourceFn = void**(GAME_CALL*)(void* self, void** out, std::uint32_t format, std::uint64_t flags,
                                                const std::uint8_t* clearBinding, ID3D12Resource* resource);
using UpdateReferenceFn = void(GAME_CALL*)(void* self, void* commandList, void* reference, void* texture);
// Counts across the whole process, not per proxy, and only limits the logging in AliasResource.
std::atomic<std::uint64_t> g_aliases{0};

}  // namespace

// Only the fence is released; the queue belongs to the engine.
D3D12DynamicRHIProxy::~D3D12DynamicRHIProxy() {
  if (ID3D12Fence* fence = releaseFence_.exchange(nullptr)) fence->Release();
}

// After one success, later calls return true without looking at `layout`. A failure leaves
// rhiInstance_ null, so it can be tried again. The pointer is kept, so the settings must outlive
// the proxy.
bool D3D12DynamicRHIProxy::Resolve(const UnrealEngineSettings* layout) {
  if (rhiInstance_ != nullptr) return true;
  engineLayout_ = layout;
  std::uint64_t instance = 0;
  if (layout == nullptr || !ReadWord(layout->dynamicRhiGlobal, instance) || instance == 0) {
    Log(Keel::Core::kLogError, "[Rhi] The D3D12 RHI instance is null; no device to import onto.");
    return false;
  }
  std::uint64_t vtable = 0;
  // The slot numbers hold only for the vtable they were mapped from. With another one, the same
  // index would call an unrelated function.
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
  // Arming again keeps the existing fence, so values already waited on stay valid, and only the
  // queue and the frame number are refreshed.
  ID3D12Fence* fence = releaseFence_.load();
  if (fence == nullptr) {
    if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))) || fence == nullptr) {
      Log(Keel::Core::kLogError, "[Cef] Could not create the release fence.");
      return false;
    }
    releaseFence_.store(fence);
  }
  engineQueue_.store(queue);
  // Starts from what the fence has already reached: 0 for a new one, or 120 if it stands at 120,
  // so a signal before the next frame number does not move it backwards.
  lastFrameNumber_.store(fence->GetCompletedValue());
  return true;
}

void* D3D12DynamicRHIProxy::AliasResource(ID3D12Resource* resource) {
  if (rhiInstance_ == nullptr || resource == nullptr) {
    Log(Keel::Core::kLogError, "[Rhi] Cannot alias a resource: the RHI is unresolved or the resource is null.");
    return nullptr;
  }
  const std::uint8_t noBinding[20] = {};
  void* texture = nullptr;
  // The texture is taken from the out pointer, not from the return value. It starts as null, so a
  // call that wrote nothing is noticed.
  Slot<CreateFromResourceFn>(rhiInstance_, engineLayout_->rhiSlotCreateTextureFromResource)(
      rhiInstance_, &texture, kPixelFormat, kCreateFlags, noBinding, resource);
  if (texture == nullptr) {
    Log(Keel::Core::kLogError, "[Rhi] RHICreateTexture2DFromResource returned nothing for resource {:#x}.",
        reinterpret_cast<std::uintptr_t>(resource));
    return nullptr;
  }
  // fetch_add returns the old count, so adding 1 gives this alias's number. The first three are
  // logged and the fourth onwards stay quiet.
  if (g_aliases.fetch_add(1) + 1 <= 3) {
    LogAddress(*engineLayout_, "[Rhi] aliased CEF surface as FRHITexture", reinterpret_cast<std::uintptr_t>(texture));
  }
  return texture;
}

// A null texture is passed on to the engine; only a null reference is turned away. The command
// list argument is the global's address itself, not a value read from it.
void D3D12DynamicRHIProxy::UpdateTextureReference(void* reference, void* texture) {
  if (rhiInstance_ == nullptr || reference == nullptr) return;
  Slot<UpdateReferenceFn>(rhiInstance_, engineLayout_->rhiSlotUpdateTextureReference)(
      rhiInstance_, reinterpret_cast<void*>(engineLayout_->rhiCommandListGlobal), reference, texture);
}

// Returns nothing, so a timeout looks the same as success. A caller that must know compares
// CompletedFenceValue afterwards.
void D3D12DynamicRHIProxy::WaitForFence(std::uint64_t value, std::uint32_t milliseconds) {
  ID3D12Fence* fence = releaseFence_.load(std::memory_order_acquire);
  if (fence == nullptr || fence->GetCompletedValue() >= value) return;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return;
  // Waits only if the event was registered; otherwise nothing would set it and the full timeout
  // would pass for nothing.
  if (SUCCEEDED(fence->SetEventOnCompletion(value, event))) WaitForSingleObject(event, milliseconds);
  CloseHandle(event);
}

std::uint64_t D3D12DynamicRHIProxy::CompletedFenceValue() const {
  ID3D12Fence* fence = releaseFence_.load(std::memory_order_acquire);
  return fence != nullptr ? fence->GetCompletedValue() : 0;
}

// The signal is queued behind the work already submitted to the engine's queue, so the fence
// reaches the frame number only once the GPU has finished that work.
void D3D12DynamicRHIProxy::SignalReleaseFence() {
  ID3D12Fence* fence = releaseFence_.load(std::memory_order_acquire);
  ID3D12CommandQueue* queue = engineQueue_.load(std::memory_order_acquire);
  if (fence != nullptr && queue != nullptr) queue->Signal(fence, lastFrameNumber_.load(std::memory_order_acquire));
}

}  // namespace Halyard::Cef::Unreal
