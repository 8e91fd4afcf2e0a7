// Direct3D 12 stand-in: the subset the overlay calls (shared-surface import, fences and events,
// copy queues and command lists, readback buffers, adapter LUIDs), over a fake GPU timeline.
// Behaviour and assumptions are documented in hly/standin/d3d12.h.
#pragma once

#include <Unknwn.h>

#include "dxgiformat.h"

enum D3D12_COMMAND_LIST_TYPE : int {
  D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
  D3D12_COMMAND_LIST_TYPE_BUNDLE = 1,
  D3D12_COMMAND_LIST_TYPE_COMPUTE = 2,
  D3D12_COMMAND_LIST_TYPE_COPY = 3,
};
enum D3D12_COMMAND_QUEUE_PRIORITY : int { D3D12_COMMAND_QUEUE_PRIORITY_NORMAL = 0, D3D12_COMMAND_QUEUE_PRIORITY_HIGH = 100 };
enum D3D12_COMMAND_QUEUE_FLAGS : int { D3D12_COMMAND_QUEUE_FLAG_NONE = 0 };
enum D3D12_FENCE_FLAGS : int { D3D12_FENCE_FLAG_NONE = 0 };
enum D3D12_HEAP_TYPE : int {
  D3D12_HEAP_TYPE_DEFAULT = 1,
  D3D12_HEAP_TYPE_UPLOAD = 2,
  D3D12_HEAP_TYPE_READBACK = 3,
};
enum D3D12_CPU_PAGE_PROPERTY : int { D3D12_CPU_PAGE_PROPERTY_UNKNOWN = 0 };
enum D3D12_MEMORY_POOL : int { D3D12_MEMORY_POOL_UNKNOWN = 0 };
enum D3D12_HEAP_FLAGS : int { D3D12_HEAP_FLAG_NONE = 0, D3D12_HEAP_FLAG_SHARED = 0x1 };
enum D3D12_RESOURCE_DIMENSION : int {
  D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D12_RESOURCE_DIMENSION_BUFFER = 1,
  D3D12_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D12_RESOURCE_DIMENSION_TEXTURE3D = 4,
};
enum D3D12_TEXTURE_LAYOUT : int { D3D12_TEXTURE_LAYOUT_UNKNOWN = 0, D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1 };
enum D3D12_RESOURCE_FLAGS : int {
  D3D12_RESOURCE_FLAG_NONE = 0,
  D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS = 0x20,
};
enum D3D12_RESOURCE_STATES : int {
  D3D12_RESOURCE_STATE_COMMON = 0,
  D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
  D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
  D3D12_RESOURCE_STATE_GENERIC_READ = 0xAC3,
};
enum D3D12_TEXTURE_COPY_TYPE : int {
  D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
  D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
};
#define D3D12_TEXTURE_DATA_PITCH_ALIGNMENT 256
#define D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT 512

struct D3D12_COMMAND_QUEUE_DESC {
  D3D12_COMMAND_LIST_TYPE Type;
  INT Priority;
  D3D12_COMMAND_QUEUE_FLAGS Flags;
  UINT NodeMask;
};
struct D3D12_HEAP_PROPERTIES {
  D3D12_HEAP_TYPE Type;
  D3D12_CPU_PAGE_PROPERTY CPUPageProperty;
  D3D12_MEMORY_POOL MemoryPoolPreference;
  UINT CreationNodeMask;
  UINT VisibleNodeMask;
};
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
struct D3D12_RESOURCE_DESC {
  D3D12_RESOURCE_DIMENSION Dimension;
  UINT64 Alignment;
  UINT64 Width;
  UINT Height;
  UINT16 DepthOrArraySize;
  UINT16 MipLevels;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D12_TEXTURE_LAYOUT Layout;
  D3D12_RESOURCE_FLAGS Flags;
};
struct D3D12_CLEAR_VALUE;  // never given here: the client binds no clear value
struct D3D12_RANGE {
  SIZE_T Begin;
  SIZE_T End;
};
struct D3D12_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};
struct D3D12_SUBRESOURCE_FOOTPRINT {
  DXGI_FORMAT Format;
  UINT Width;
  UINT Height;
  UINT Depth;
  UINT RowPitch;
};
struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT {
  UINT64 Offset;
  D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

struct ID3D12Resource;
struct D3D12_TEXTURE_COPY_LOCATION {
  ID3D12Resource* pResource;
  D3D12_TEXTURE_COPY_TYPE Type;
  union {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
    UINT SubresourceIndex;
  };
};

struct ID3D12Object : IUnknown {};
struct ID3D12DeviceChild : ID3D12Object {};
struct ID3D12Pageable : ID3D12DeviceChild {};
struct ID3D12PipelineState : ID3D12Pageable {};  // only ever passed as null here

struct ID3D12Resource : ID3D12Pageable {
  virtual HRESULT Map(UINT subresource, const D3D12_RANGE* readRange, void** data) = 0;
  virtual void Unmap(UINT subresource, const D3D12_RANGE* writtenRange) = 0;
  virtual D3D12_RESOURCE_DESC GetDesc() = 0;
};

struct ID3D12Fence : ID3D12Pageable {
  virtual UINT64 GetCompletedValue() = 0;
  virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
  virtual HRESULT Signal(UINT64 value) = 0;
};

struct ID3D12CommandAllocator : ID3D12Pageable {
  virtual HRESULT Reset() = 0;
};

struct ID3D12CommandList : ID3D12DeviceChild {
  virtual D3D12_COMMAND_LIST_TYPE GetType() = 0;
};

struct ID3D12GraphicsCommandList : ID3D12CommandList {
  virtual HRESULT Close() = 0;
  virtual HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initialState) = 0;
  virtual void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dstX, UINT dstY, UINT dstZ,
                                 const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* srcBox) = 0;
};

struct ID3D12CommandQueue : ID3D12Pageable {
  virtual void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) = 0;
  virtual HRESULT Signal(ID3D12Fence* fence, UINT64 value) = 0;
  virtual D3D12_COMMAND_QUEUE_DESC GetDesc() = 0;
};

struct ID3D12Device : ID3D12Object {
  virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** queue) = 0;
  virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** allocator) = 0;
  virtual HRESULT CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                    ID3D12PipelineState* initialState, REFIID riid, void** list) = 0;
  virtual HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heapFlags,
                                          const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                          const D3D12_CLEAR_VALUE* clearValue, REFIID riid, void** resource) = 0;
  virtual HRESULT CreateFence(UINT64 initialValue, D3D12_FENCE_FLAGS flags, REFIID riid, void** fence) = 0;
  virtual HRESULT OpenSharedHandle(HANDLE handle, REFIID riid, void** object) = 0;
  virtual LUID GetAdapterLuid() = 0;
};

HLY_INTERFACE_IID(ID3D12Object, 0x10);
HLY_INTERFACE_IID(ID3D12DeviceChild, 0x11);
HLY_INTERFACE_IID(ID3D12Pageable, 0x12);
HLY_INTERFACE_IID(ID3D12PipelineState, 0x13);
HLY_INTERFACE_IID(ID3D12Resource, 0x14);
HLY_INTERFACE_IID(ID3D12Fence, 0x15);
HLY_INTERFACE_IID(ID3D12CommandAllocator, 0x16);
HLY_INTERFACE_IID(ID3D12CommandList, 0x17);
HLY_INTERFACE_IID(ID3D12GraphicsCommandList, 0x18);
HLY_INTERFACE_IID(ID3D12CommandQueue, 0x19);
HLY_INTERFACE_IID(ID3D12Device, 0x1A);
