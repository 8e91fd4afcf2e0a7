/*
 * Blocks the calling thread until the GPU has put one texel where the CPU can read it. ReadPixel
 * clears the result, has EnsureResources reuse or build the D3D12 objects, then records the copy,
 * submits it, waits and maps the buffer. Failures go through Fail, so they leave a log line and a
 * false return. The fence and its counter belong together: each submitted copy signals the next
 * number and waits for exactly that one.
 */
#include "overlay/src/cef/SurfaceProbe.h"

#include <Windows.h>

#include <cstring>
#include <string>

#include "overlay/src/cef/CefLog.h"

namespace Halyard::Cef {

namespace {

// D3D12 wants the row pitch of a placed footprint to be a multiple of 256, so even a one-texel row
// takes 256 bytes. The readback buffer is exactly one such row.
constexpr UINT kRowPitch = 256;

// Takes the pointer by reference so the member itself becomes null, which makes a second
// ReleaseAll harmless.
template <typename T>
void Drop(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

bool Fail(const char* message) {
  CefLogEntry(CefLogSeverity::Error, message);
  return false;
}

}  // namespace

// Leaves device_ and fenceValue_ alone: the null pointers are enough to make the next
// EnsureResources rebuild.
void SurfaceProbe::ReleaseAll() {
  Drop(list_);
  Drop(allocator_);
  Drop(queue_);
  Drop(readback_);
  Drop(fence_);
}

// All or nothing: the set is reused only for the same device and with all five objects present.
// Otherwise everything is dropped and made again.
bool SurfaceProbe::EnsureResources(ID3D12Device* device) {
  if (device_ == device && queue_ != nullptr && allocator_ != nullptr && list_ != nullptr && readback_ != nullptr &&
      fence_ != nullptr) {
    return true;
  }
  ReleaseAll();
  device_ = device;
  const D3D12_COMMAND_QUEUE_DESC queueDesc{D3D12_COMMAND_LIST_TYPE_COPY, D3D12_COMMAND_QUEUE_PRIORITY_NORMAL,
                                           D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  if (FAILED(device->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(&queue_)))) {
    queue_ = nullptr;
    return Fail("SurfaceProbe: could not create a copy queue");
  }
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, IID_PPV_ARGS(&allocator_)))) {
    allocator_ = nullptr;
    return Fail("SurfaceProbe: could not create a copy command list");
  }
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, allocator_, nullptr, IID_PPV_ARGS(&list_)))) {
    list_ = nullptr;
    return Fail("SurfaceProbe: could not create a copy command list");
  }
  // A new command list starts out open, but ReadPixel begins with Reset, which needs a closed one.
  list_->Close();
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_READBACK, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                   D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = kRowPitch;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc = {1, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  // A resource on a readback heap has to be created in the copy-destination state and stays in it,
  // so the copy needs no barrier for it.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                             nullptr, IID_PPV_ARGS(&readback_)))) {
    readback_ = nullptr;
    return Fail("SurfaceProbe: could not create the readback buffer");
  }
  if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)))) {
    fence_ = nullptr;
    return Fail("SurfaceProbe: could not create a fence");
  }
  // The new fence starts at 0, so the counter restarts with it and the first probe signals 1.
  fenceValue_ = 0;
  return true;
}

bool SurfaceProbe::ReadPixel(ID3D12Device* device, ID3D12Resource* surface, std::int32_t x, std::int32_t y,
                             SurfaceProbeResult& result) {
  result = SurfaceProbeResult{};
  if (device == nullptr || surface == nullptr) return Fail("SurfaceProbe: nothing to sample");
  if (!EnsureResources(device)) {
    ReleaseAll();  // the next probe starts over
    return false;
  }
  const D3D12_RESOURCE_DESC desc = surface->GetDesc();
  // Negative values are ruled out before the casts to unsigned. A 1920-wide surface accepts x from
  // 0 to 1919.
  if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= desc.Width || static_cast<UINT>(y) >= desc.Height) {
    return Fail(("SurfaceProbe: (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the surface").c_str());
  }
  if (FAILED(allocator_->Reset()) || FAILED(list_->Reset(allocator_, nullptr))) {
    return Fail("SurfaceProbe: could not reset the command list");
  }
  D3D12_TEXTURE_COPY_LOCATION dst{};
  dst.pResource = readback_;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  dst.PlacedFootprint = {0, {desc.Format, 1, 1, 1, kRowPitch}};
  D3D12_TEXTURE_COPY_LOCATION src{};
  src.pResource = surface;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  src.SubresourceIndex = 0;
  // The box's far edges are exclusive: (10, 20) gives 10 to 11, 20 to 21 and depth 0 to 1, which
  // is one texel.
  const D3D12_BOX box{static_cast<UINT>(x), static_cast<UINT>(y), 0, static_cast<UINT>(x) + 1,
                      static_cast<UINT>(y) + 1, 1};
  list_->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
  if (FAILED(list_->Close())) return Fail("SurfaceProbe: could not close the command list");
  ID3D12CommandList* lists[] = {list_};
  queue_->ExecuteCommandLists(1, lists);
  if (FAILED(queue_->Signal(fence_, ++fenceValue_))) return Fail("SurfaceProbe: could not signal the fence");
  if (fence_->GetCompletedValue() < fenceValue_) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return Fail("SurfaceProbe: could not create a wait event");
    fence_->SetEventOnCompletion(fenceValue_, event);
    WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
  }
  const D3D12_RANGE read{0, 4};
  void* data = nullptr;
  if (FAILED(readback_->Map(0, &read, &data)) || data == nullptr) {
    return Fail("SurfaceProbe: could not map the readback buffer");
  }
  result.x = x;
  result.y = y;
  std::memcpy(result.texel, data, sizeof result.texel);
  // An empty range tells the driver that the CPU wrote nothing.
  const D3D12_RANGE written{0, 0};
  readback_->Unmap(0, &written);
  return true;
}

}  // namespace Halyard::Cef
