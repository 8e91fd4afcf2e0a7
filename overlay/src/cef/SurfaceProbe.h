// Reads one texel of a browser surface back from the GPU: a single-texel copy on a copy queue into a
// small readback buffer, waited for on a fence. The D3D12 objects are made once per device.
#pragma once

#include <HalyardCef/HalyardCefApi.h>
#include <d3d12.h>

#include <cstdint>

namespace Halyard::Cef {

class SurfaceProbe {
 public:
  SurfaceProbe() = default;
  ~SurfaceProbe() { ReleaseAll(); }
  SurfaceProbe(const SurfaceProbe&) = delete;
  SurfaceProbe& operator=(const SurfaceProbe&) = delete;

  bool ReadPixel(ID3D12Device* device, ID3D12Resource* surface, std::int32_t x, std::int32_t y,
                 SurfaceProbeResult& result);

 private:
  bool EnsureResources(ID3D12Device* device);
  void ReleaseAll();

  ID3D12Device* device_ = nullptr;  // compared only, no reference
  ID3D12CommandQueue* queue_ = nullptr;
  ID3D12CommandAllocator* allocator_ = nullptr;
  ID3D12GraphicsCommandList* list_ = nullptr;
  ID3D12Resource* readback_ = nullptr;
  ID3D12Fence* fence_ = nullptr;
  std::uint64_t fenceValue_ = 0;
};

}  // namespace Halyard::Cef
