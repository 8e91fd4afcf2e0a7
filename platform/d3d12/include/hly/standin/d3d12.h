// Test control of the Direct3D 12 / DXGI stand-in. Client code never includes this.
//
// Model: CPU memory behind every resource (BGRA8 or RGBA8 textures, byte buffers) and one fake GPU
// timeline. Queue work (ExecuteCommandLists, Signal) is numbered in submission order across all
// queues and completes in that order: at once (lag 0, the default), leaving the newest `lag`
// operations pending, or only when the test calls CompleteThrough. A recorded copy moves its bytes
// when its batch completes, so a reader that does not wait for its fence sees the old bytes.
//
// Strictness (each a violation, named in its text):
// - "Release of a destroyed <kind>" and "<kind>::<method> on a destroyed object": a destroyed object
//   stays as a tombstone until Reset, so a late call is reported instead of being undefined.
// - "released while the GPU still uses it": the last reference to an object that pending queue work
//   refers to; the object lives on until that work completes.
// - "executed while open", "executed on a queue of another type", "recorded while closed",
//   "recorded on another thread" (a list is recorded and closed by the thread that opened it),
//   "invalid copy" (the list then fails to Close with E_INVALIDARG, as on Windows): command-list misuse (real D3D12 removes the device).
// - "allocator reset while the GPU may still use it".
// - "Unmap without Map".
// Assumptions:
// - A shared surface opens only on a device of the adapter that made it; elsewhere OpenSharedHandle
//   answers E_INVALIDARG. A closed or unknown handle answers E_INVALIDARG too.
// - Queues complete in one global order; fences take the signalled value even when it is lower.
// - SetEventOnCompletion with a null event blocks until the value completes.
// - Shared-handle values lie in their own range and are not Win32 kernel handles.
#pragma once

#include <d3d12.h>
#include <dxgi1_4.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hly/standin/violations.h"

namespace hly::standin::d3d12 {

struct Adapter {
  LUID luid{};
  std::u16string description;
};
// The adapters DXGI enumerates, in order (default: one adapter, LUID 0:0x1000, "Stand-in adapter").
HLY_STANDIN_API void SetAdapters(std::vector<Adapter> adapters);
// A device on the adapter at `index`, holding one reference; null when there is no such adapter.
HLY_STANDIN_API ID3D12Device* CreateDevice(std::size_t adapterIndex = 0);

// Failure injection: a failing result makes the named call ("CreateDXGIFactory1", "CreateCommandQueue",
// "CreateCommandAllocator", "CreateCommandList", "CreateCommittedResource", "CreateFence",
// "OpenSharedHandle", "ID3D12CommandQueue::Signal", "SetEventOnCompletion", "Map", "Close",
// "ID3D12CommandAllocator::Reset", "ID3D12GraphicsCommandList::Reset")
// answer it without effect. S_OK lets the call run.
using Fault = std::function<HRESULT(std::string_view call)>;
HLY_STANDIN_API void SetFault(Fault fault);

// Shareable textures as the browser runtime makes them, on the adapter at `adapterIndex`.
struct SharedSurface {
  HANDLE handle = nullptr;
  UINT width = 0;
  UINT height = 0;
};
HLY_STANDIN_API SharedSurface CreateSharedSurface(UINT width, UINT height,
                                                  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM,
                                                  std::size_t adapterIndex = 0);
// Writes one texel (4 bytes in memory order) of a surface whose handle is still open.
HLY_STANDIN_API bool WriteTexel(HANDLE handle, UINT x, UINT y, std::uint32_t bytes);
HLY_STANDIN_API std::optional<std::uint32_t> ReadTexel(HANDLE handle, UINT x, UINT y);
// Closes the handle: later opens fail; resources already opened keep the memory.
HLY_STANDIN_API bool CloseSharedSurface(HANDLE handle);
// Two resources whose memory is the same surface (an opened handle aliases its surface).
HLY_STANDIN_API bool SameMemory(ID3D12Resource* a, ID3D12Resource* b);

// The fake GPU timeline. Positions start at 1; 0 means nothing submitted.
HLY_STANDIN_API void SetLag(std::optional<std::uint64_t> lag);  // nullopt: only CompleteThrough completes
HLY_STANDIN_API std::uint64_t SubmittedPosition();
HLY_STANDIN_API std::uint64_t CompletedPosition();
HLY_STANDIN_API void CompleteThrough(std::uint64_t position);
HLY_STANDIN_API void CompleteAll();
// Copies the GPU has performed since the last take.
HLY_STANDIN_API std::uint64_t TakeCopyCount();

struct LiveObject {
  std::string kind;  // "ID3D12Fence", ...
  ULONG references = 0;
};
// Objects still referenced by the client (leaks when a test ends).
HLY_STANDIN_API std::vector<LiveObject> LiveObjects();
// A fresh process: every object, tombstone, surface and pending operation dropped; adapters, faults
// and lag back to their defaults.
HLY_STANDIN_API void Reset();

}  // namespace hly::standin::d3d12
