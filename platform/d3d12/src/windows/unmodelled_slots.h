// Every slot of the real Direct3D 12 interfaces the stand-in's objects present, in the Windows
// build (MinGW-w64's headers): a slot the stand-in does not model reports a violation naming it and
// answers E_NOTIMPL, zero or nothing, so the vtables a caller compiled against the real headers
// walks are whole. Written from MinGW-w64's d3d12.h; the stand-in's classes override what they model.
#pragma once

#include <d3d12.h>

#include <string>

#include "hly/standin/violations.h"

// A slot returning a structure takes the result's address in MinGW-w64's headers (their
// WIDL_EXPLICIT_AGGREGATE_RETURNS form, MSVC's convention): it is answered through <Name>Value(),
// which the stand-in's classes override (HLY_D3D12_VALUE in d3d12.cpp).
#ifndef WIDL_EXPLICIT_AGGREGATE_RETURNS
#error "the stand-in's objects expect the headers' explicit aggregate returns"
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace hly::standin::d3d12 {

template <typename Interface>
class Unmodelled;

namespace unmodelled {
inline void Report(const char* slot) { ReportViolation(std::string(slot) + " is not modelled by the stand-in"); }
}  // namespace unmodelled

// The slots of every object (ID3D12Object) and of a device's children (ID3D12DeviceChild), once
// for all the interfaces below.
template <typename Interface>
class UnmodelledObjectSlots : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *data_size, void *data) override {
    unmodelled::Report("ID3D12Object::GetPrivateData"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void *data) override {
    unmodelled::Report("ID3D12Object::SetPrivateData"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *data) override {
    unmodelled::Report("ID3D12Object::SetPrivateDataInterface"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR *name) override {
    unmodelled::Report("ID3D12Object::SetName"); return E_NOTIMPL;
  }
 protected:
  ~UnmodelledObjectSlots() = default;
};

template <typename Interface>
class UnmodelledChildSlots : public UnmodelledObjectSlots<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **device) override {
    unmodelled::Report("ID3D12DeviceChild::GetDevice"); return E_NOTIMPL;
  }
 protected:
  ~UnmodelledChildSlots() = default;
};

template <>
class Unmodelled<ID3D12Fence> : public UnmodelledChildSlots<ID3D12Fence> {
 public:
  UINT64 STDMETHODCALLTYPE GetCompletedValue() override {
    unmodelled::Report("ID3D12Fence::GetCompletedValue"); return {};
  }
  HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64 value, HANDLE event) override {
    unmodelled::Report("ID3D12Fence::SetEventOnCompletion"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Signal(UINT64 value) override {
    unmodelled::Report("ID3D12Fence::Signal"); return E_NOTIMPL;
  }
 protected:
  ~Unmodelled() = default;
};

template <>
class Unmodelled<ID3D12Resource> : public UnmodelledChildSlots<ID3D12Resource> {
 public:
  HRESULT STDMETHODCALLTYPE Map(UINT sub_resource, const D3D12_RANGE *read_range, void **data) override {
    unmodelled::Report("ID3D12Resource::Map"); return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE Unmap(UINT sub_resource, const D3D12_RANGE *written_range) override {
    unmodelled::Report("ID3D12Resource::Unmap");
  }
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* out) override {
    *out = GetDescValue();
    return out;
  }
  virtual D3D12_RESOURCE_DESC GetDescValue() {
    unmodelled::Report("ID3D12Resource::GetDesc");
    return {};
  }
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override {
    unmodelled::Report("ID3D12Resource::GetGPUVirtualAddress"); return {};
  }
  HRESULT STDMETHODCALLTYPE WriteToSubresource(UINT dst_sub_resource, const D3D12_BOX *dst_box, const void *src_data, UINT src_row_pitch, UINT src_slice_pitch) override {
    unmodelled::Report("ID3D12Resource::WriteToSubresource"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReadFromSubresource(void *dst_data, UINT dst_row_pitch, UINT dst_slice_pitch, UINT src_sub_resource, const D3D12_BOX *src_box) override {
    unmodelled::Report("ID3D12Resource::ReadFromSubresource"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetHeapProperties(D3D12_HEAP_PROPERTIES *heap_properties, D3D12_HEAP_FLAGS *flags) override {
    unmodelled::Report("ID3D12Resource::GetHeapProperties"); return E_NOTIMPL;
  }
 protected:
  ~Unmodelled() = default;
};

template <>
class Unmodelled<ID3D12CommandAllocator> : public UnmodelledChildSlots<ID3D12CommandAllocator> {
 public:
  HRESULT STDMETHODCALLTYPE Reset() override {
    unmodelled::Report("ID3D12CommandAllocator::Reset"); return E_NOTIMPL;
  }
 protected:
  ~Unmodelled() = default;
};

template <>
class Unmodelled<ID3D12GraphicsCommandList> : public UnmodelledChildSlots<ID3D12GraphicsCommandList> {
 public:
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override {
    unmodelled::Report("ID3D12CommandList::GetType"); return {};
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    unmodelled::Report("ID3D12GraphicsCommandList::Close"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator *allocator, ID3D12PipelineState *initial_state) override {
    unmodelled::Report("ID3D12GraphicsCommandList::Reset"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearState(ID3D12PipelineState *pipeline_state) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ClearState"); return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE DrawInstanced(UINT vertex_count_per_instance, UINT instance_count, UINT start_vertex_location, UINT start_instance_location) override {
    unmodelled::Report("ID3D12GraphicsCommandList::DrawInstanced");
  }
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT index_count_per_instance, UINT instance_count, UINT start_vertex_location, INT base_vertex_location, UINT start_instance_location) override {
    unmodelled::Report("ID3D12GraphicsCommandList::DrawIndexedInstanced");
  }
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT u, UINT z) override {
    unmodelled::Report("ID3D12GraphicsCommandList::Dispatch");
  }
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource *dst_buffer, UINT64 dst_offset, ID3D12Resource *src_buffer, UINT64 src_offset, UINT64 byte_count) override {
    unmodelled::Report("ID3D12GraphicsCommandList::CopyBufferRegion");
  }
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION *dst, UINT dst_x, UINT dst_y, UINT dst_z, const D3D12_TEXTURE_COPY_LOCATION *src, const D3D12_BOX *src_box) override {
    unmodelled::Report("ID3D12GraphicsCommandList::CopyTextureRegion");
  }
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource *dst_resource, ID3D12Resource *src_resource) override {
    unmodelled::Report("ID3D12GraphicsCommandList::CopyResource");
  }
  void STDMETHODCALLTYPE CopyTiles(ID3D12Resource *tiled_resource, const D3D12_TILED_RESOURCE_COORDINATE *tile_region_start_coordinate, const D3D12_TILE_REGION_SIZE *tile_region_size, ID3D12Resource *buffer, UINT64 buffer_offset, D3D12_TILE_COPY_FLAGS flags) override {
    unmodelled::Report("ID3D12GraphicsCommandList::CopyTiles");
  }
  void STDMETHODCALLTYPE ResolveSubresource(ID3D12Resource *dst_resource, UINT dst_sub_resource, ID3D12Resource *src_resource, UINT src_sub_resource, DXGI_FORMAT format) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ResolveSubresource");
  }
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY primitive_topology) override {
    unmodelled::Report("ID3D12GraphicsCommandList::IASetPrimitiveTopology");
  }
  void STDMETHODCALLTYPE RSSetViewports(UINT viewport_count, const D3D12_VIEWPORT *viewports) override {
    unmodelled::Report("ID3D12GraphicsCommandList::RSSetViewports");
  }
  void STDMETHODCALLTYPE RSSetScissorRects(UINT rect_count, const D3D12_RECT *rects) override {
    unmodelled::Report("ID3D12GraphicsCommandList::RSSetScissorRects");
  }
  void STDMETHODCALLTYPE OMSetBlendFactor(const FLOAT blend_factor[4]) override {
    unmodelled::Report("ID3D12GraphicsCommandList::OMSetBlendFactor");
  }
  void STDMETHODCALLTYPE OMSetStencilRef(UINT stencil_ref) override {
    unmodelled::Report("ID3D12GraphicsCommandList::OMSetStencilRef");
  }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState *pipeline_state) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetPipelineState");
  }
  void STDMETHODCALLTYPE ResourceBarrier(UINT barrier_count, const D3D12_RESOURCE_BARRIER *barriers) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ResourceBarrier");
  }
  void STDMETHODCALLTYPE ExecuteBundle(ID3D12GraphicsCommandList *command_list) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ExecuteBundle");
  }
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT heap_count, ID3D12DescriptorHeap *const *heaps) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetDescriptorHeaps");
  }
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature *root_signature) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRootSignature");
  }
  void STDMETHODCALLTYPE SetGraphicsRootSignature(ID3D12RootSignature *root_signature) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRootSignature");
  }
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT root_parameter_index, D3D12_GPU_DESCRIPTOR_HANDLE base_descriptor) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRootDescriptorTable");
  }
  void STDMETHODCALLTYPE SetGraphicsRootDescriptorTable(UINT root_parameter_index, D3D12_GPU_DESCRIPTOR_HANDLE base_descriptor) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRootDescriptorTable");
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT root_parameter_index, UINT data, UINT dst_offset) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRoot32BitConstant");
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstant(UINT root_parameter_index, UINT data, UINT dst_offset) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRoot32BitConstant");
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT root_parameter_index, UINT constant_count, const void *data, UINT dst_offset) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRoot32BitConstants");
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstants(UINT root_parameter_index, UINT constant_count, const void *data, UINT dst_offset) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRoot32BitConstants");
  }
  void STDMETHODCALLTYPE SetComputeRootConstantBufferView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRootConstantBufferView");
  }
  void STDMETHODCALLTYPE SetGraphicsRootConstantBufferView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRootConstantBufferView");
  }
  void STDMETHODCALLTYPE SetComputeRootShaderResourceView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRootShaderResourceView");
  }
  void STDMETHODCALLTYPE SetGraphicsRootShaderResourceView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRootShaderResourceView");
  }
  void STDMETHODCALLTYPE SetComputeRootUnorderedAccessView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetComputeRootUnorderedAccessView");
  }
  void STDMETHODCALLTYPE SetGraphicsRootUnorderedAccessView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetGraphicsRootUnorderedAccessView");
  }
  void STDMETHODCALLTYPE IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW *view) override {
    unmodelled::Report("ID3D12GraphicsCommandList::IASetIndexBuffer");
  }
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT start_slot, UINT view_count, const D3D12_VERTEX_BUFFER_VIEW *views) override {
    unmodelled::Report("ID3D12GraphicsCommandList::IASetVertexBuffers");
  }
  void STDMETHODCALLTYPE SOSetTargets(UINT start_slot, UINT view_count, const D3D12_STREAM_OUTPUT_BUFFER_VIEW *views) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SOSetTargets");
  }
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT render_target_descriptor_count, const D3D12_CPU_DESCRIPTOR_HANDLE *render_target_descriptors, WINBOOL single_descriptor_handle, const D3D12_CPU_DESCRIPTOR_HANDLE *depth_stencil_descriptor) override {
    unmodelled::Report("ID3D12GraphicsCommandList::OMSetRenderTargets");
  }
  void STDMETHODCALLTYPE ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, D3D12_CLEAR_FLAGS flags, FLOAT depth, UINT8 stencil, UINT rect_count, const D3D12_RECT *rects) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ClearDepthStencilView");
  }
  void STDMETHODCALLTYPE ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const FLOAT color[4], UINT rect_count, const D3D12_RECT *rects) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ClearRenderTargetView");
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE gpu_handle, D3D12_CPU_DESCRIPTOR_HANDLE cpu_handle, ID3D12Resource *resource, const UINT values[4], UINT rect_count, const D3D12_RECT *rects) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ClearUnorderedAccessViewUint");
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE gpu_handle, D3D12_CPU_DESCRIPTOR_HANDLE cpu_handle, ID3D12Resource *resource, const float values[4], UINT rect_count, const D3D12_RECT *rects) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ClearUnorderedAccessViewFloat");
  }
  void STDMETHODCALLTYPE DiscardResource(ID3D12Resource *resource, const D3D12_DISCARD_REGION *region) override {
    unmodelled::Report("ID3D12GraphicsCommandList::DiscardResource");
  }
  void STDMETHODCALLTYPE BeginQuery(ID3D12QueryHeap *heap, D3D12_QUERY_TYPE type, UINT index) override {
    unmodelled::Report("ID3D12GraphicsCommandList::BeginQuery");
  }
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap *heap, D3D12_QUERY_TYPE type, UINT index) override {
    unmodelled::Report("ID3D12GraphicsCommandList::EndQuery");
  }
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap *heap, D3D12_QUERY_TYPE type, UINT start_index, UINT query_count, ID3D12Resource *dst_buffer, UINT64 aligned_dst_buffer_offset) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ResolveQueryData");
  }
  void STDMETHODCALLTYPE SetPredication(ID3D12Resource *buffer, UINT64 aligned_buffer_offset, D3D12_PREDICATION_OP operation) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetPredication");
  }
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void *data, UINT size) override {
    unmodelled::Report("ID3D12GraphicsCommandList::SetMarker");
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void *data, UINT size) override {
    unmodelled::Report("ID3D12GraphicsCommandList::BeginEvent");
  }
  void STDMETHODCALLTYPE EndEvent() override {
    unmodelled::Report("ID3D12GraphicsCommandList::EndEvent");
  }
  void STDMETHODCALLTYPE ExecuteIndirect(ID3D12CommandSignature *command_signature, UINT max_command_count, ID3D12Resource *arg_buffer, UINT64 arg_buffer_offset, ID3D12Resource *count_buffer, UINT64 count_buffer_offset) override {
    unmodelled::Report("ID3D12GraphicsCommandList::ExecuteIndirect");
  }
 protected:
  ~Unmodelled() = default;
};

template <>
class Unmodelled<ID3D12CommandQueue> : public UnmodelledChildSlots<ID3D12CommandQueue> {
 public:
  void STDMETHODCALLTYPE UpdateTileMappings(ID3D12Resource *resource, UINT region_count, const D3D12_TILED_RESOURCE_COORDINATE *region_start_coordinates, const D3D12_TILE_REGION_SIZE *region_sizes, UINT range_count, const D3D12_TILE_RANGE_FLAGS *range_flags, UINT *heap_range_offsets, UINT *range_tile_counts, D3D12_TILE_MAPPING_FLAGS flags) override {
    unmodelled::Report("ID3D12CommandQueue::UpdateTileMappings");
  }
  void STDMETHODCALLTYPE CopyTileMappings(ID3D12Resource *dst_resource, const D3D12_TILED_RESOURCE_COORDINATE *dst_region_start_coordinate, ID3D12Resource *src_resource, const D3D12_TILED_RESOURCE_COORDINATE *src_region_start_coordinate, const D3D12_TILE_REGION_SIZE *region_size, D3D12_TILE_MAPPING_FLAGS flags) override {
    unmodelled::Report("ID3D12CommandQueue::CopyTileMappings");
  }
  void STDMETHODCALLTYPE ExecuteCommandLists(UINT command_list_count, ID3D12CommandList *const *command_lists) override {
    unmodelled::Report("ID3D12CommandQueue::ExecuteCommandLists");
  }
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void *data, UINT size) override {
    unmodelled::Report("ID3D12CommandQueue::SetMarker");
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void *data, UINT size) override {
    unmodelled::Report("ID3D12CommandQueue::BeginEvent");
  }
  void STDMETHODCALLTYPE EndEvent() override {
    unmodelled::Report("ID3D12CommandQueue::EndEvent");
  }
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence *fence, UINT64 value) override {
    unmodelled::Report("ID3D12CommandQueue::Signal"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Wait(ID3D12Fence *fence, UINT64 value) override {
    unmodelled::Report("ID3D12CommandQueue::Wait"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTimestampFrequency(UINT64 *frequency) override {
    unmodelled::Report("ID3D12CommandQueue::GetTimestampFrequency"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetClockCalibration(UINT64 *gpu_timestamp, UINT64 *cpu_timestamp) override {
    unmodelled::Report("ID3D12CommandQueue::GetClockCalibration"); return E_NOTIMPL;
  }
  D3D12_COMMAND_QUEUE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_COMMAND_QUEUE_DESC* out) override {
    *out = GetDescValue();
    return out;
  }
  virtual D3D12_COMMAND_QUEUE_DESC GetDescValue() {
    unmodelled::Report("ID3D12CommandQueue::GetDesc");
    return {};
  }
 protected:
  ~Unmodelled() = default;
};

template <>
class Unmodelled<ID3D12Device> : public UnmodelledObjectSlots<ID3D12Device> {
 public:
  UINT STDMETHODCALLTYPE GetNodeCount() override {
    unmodelled::Report("ID3D12Device::GetNodeCount"); return {};
  }
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *desc, REFIID riid, void **command_queue) override {
    unmodelled::Report("ID3D12Device::CreateCommandQueue"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void **command_allocator) override {
    unmodelled::Report("ID3D12Device::CreateCommandAllocator"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC *desc, REFIID riid, void **pipeline_state) override {
    unmodelled::Report("ID3D12Device::CreateGraphicsPipelineState"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC *desc, REFIID riid, void **pipeline_state) override {
    unmodelled::Report("ID3D12Device::CreateComputePipelineState"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator *command_allocator, ID3D12PipelineState *initial_pipeline_state, REFIID riid, void **command_list) override {
    unmodelled::Report("ID3D12Device::CreateCommandList"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE feature, void *feature_data, UINT feature_data_size) override {
    unmodelled::Report("ID3D12Device::CheckFeatureSupport"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC *desc, REFIID riid, void **descriptor_heap) override {
    unmodelled::Report("ID3D12Device::CreateDescriptorHeap"); return E_NOTIMPL;
  }
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE descriptor_heap_type) override {
    unmodelled::Report("ID3D12Device::GetDescriptorHandleIncrementSize"); return {};
  }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void *bytecode, SIZE_T bytecode_length, REFIID riid, void **root_signature) override {
    unmodelled::Report("ID3D12Device::CreateRootSignature"); return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    unmodelled::Report("ID3D12Device::CreateConstantBufferView");
  }
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource *resource, const D3D12_SHADER_RESOURCE_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    unmodelled::Report("ID3D12Device::CreateShaderResourceView");
  }
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource *resource, ID3D12Resource *counter_resource, const D3D12_UNORDERED_ACCESS_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    unmodelled::Report("ID3D12Device::CreateUnorderedAccessView");
  }
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource *resource, const D3D12_RENDER_TARGET_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    unmodelled::Report("ID3D12Device::CreateRenderTargetView");
  }
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource *resource, const D3D12_DEPTH_STENCIL_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    unmodelled::Report("ID3D12Device::CreateDepthStencilView");
  }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    unmodelled::Report("ID3D12Device::CreateSampler");
  }
  void STDMETHODCALLTYPE CopyDescriptors(UINT dst_descriptor_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE *dst_descriptor_range_offsets, const UINT *dst_descriptor_range_sizes, UINT src_descriptor_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE *src_descriptor_range_offsets, const UINT *src_descriptor_range_sizes, D3D12_DESCRIPTOR_HEAP_TYPE descriptor_heap_type) override {
    unmodelled::Report("ID3D12Device::CopyDescriptors");
  }
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT descriptor_count, const D3D12_CPU_DESCRIPTOR_HANDLE dst_descriptor_range_offset, const D3D12_CPU_DESCRIPTOR_HANDLE src_descriptor_range_offset, D3D12_DESCRIPTOR_HEAP_TYPE descriptor_heap_type) override {
    unmodelled::Report("ID3D12Device::CopyDescriptorsSimple");
  }
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(D3D12_RESOURCE_ALLOCATION_INFO *__ret, UINT visible_mask, UINT reource_desc_count, const D3D12_RESOURCE_DESC *resource_descs) override {
    unmodelled::Report("ID3D12Device::GetResourceAllocationInfo");
    *__ret = {};
    return __ret;
  }
  D3D12_HEAP_PROPERTIES* STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES *__ret, UINT node_mask, D3D12_HEAP_TYPE heap_type) override {
    unmodelled::Report("ID3D12Device::GetCustomHeapProperties");
    *__ret = {};
    return __ret;
  }
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES *heap_properties, D3D12_HEAP_FLAGS heap_flags, const D3D12_RESOURCE_DESC *desc, D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE *optimized_clear_value, REFIID riid, void **resource) override {
    unmodelled::Report("ID3D12Device::CreateCommittedResource"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC *desc, REFIID riid, void **heap) override {
    unmodelled::Report("ID3D12Device::CreateHeap"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap *heap, UINT64 heap_offset, const D3D12_RESOURCE_DESC *desc, D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE *optimized_clear_value, REFIID riid, void **resource) override {
    unmodelled::Report("ID3D12Device::CreatePlacedResource"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC *desc, D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE *optimized_clear_value, REFIID riid, void **resource) override {
    unmodelled::Report("ID3D12Device::CreateReservedResource"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild *object, const SECURITY_ATTRIBUTES *attributes, DWORD access, const WCHAR *name, HANDLE *handle) override {
    unmodelled::Report("ID3D12Device::CreateSharedHandle"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE handle, REFIID riid, void **object) override {
    unmodelled::Report("ID3D12Device::OpenSharedHandle"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(const WCHAR *name, DWORD access, HANDLE *handle) override {
    unmodelled::Report("ID3D12Device::OpenSharedHandleByName"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MakeResident(UINT object_count, ID3D12Pageable *const *objects) override {
    unmodelled::Report("ID3D12Device::MakeResident"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Evict(UINT object_count, ID3D12Pageable *const *objects) override {
    unmodelled::Report("ID3D12Device::Evict"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid, void **fence) override {
    unmodelled::Report("ID3D12Device::CreateFence"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    unmodelled::Report("ID3D12Device::GetDeviceRemovedReason"); return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC *desc, UINT first_sub_resource, UINT sub_resource_count, UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT *layouts, UINT *row_count, UINT64 *row_size, UINT64 *total_bytes) override {
    unmodelled::Report("ID3D12Device::GetCopyableFootprints");
  }
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC *desc, REFIID riid, void **heap) override {
    unmodelled::Report("ID3D12Device::CreateQueryHeap"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(WINBOOL enable) override {
    unmodelled::Report("ID3D12Device::SetStablePowerState"); return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC *desc, ID3D12RootSignature *root_signature, REFIID riid, void **command_signature) override {
    unmodelled::Report("ID3D12Device::CreateCommandSignature"); return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource *resource, UINT *total_tile_count, D3D12_PACKED_MIP_INFO *packed_mip_info, D3D12_TILE_SHAPE *standard_tile_shape, UINT *sub_resource_tiling_count, UINT first_sub_resource_tiling, D3D12_SUBRESOURCE_TILING *sub_resource_tilings) override {
    unmodelled::Report("ID3D12Device::GetResourceTiling");
  }
  LUID* STDMETHODCALLTYPE GetAdapterLuid(LUID* out) override {
    *out = GetAdapterLuidValue();
    return out;
  }
  virtual LUID GetAdapterLuidValue() {
    unmodelled::Report("ID3D12Device::GetAdapterLuid");
    return {};
  }
 protected:
  ~Unmodelled() = default;
};

}  // namespace hly::standin::d3d12

#pragma GCC diagnostic pop
