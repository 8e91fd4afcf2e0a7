// Direct3D 12 / DXGI stand-in: the copy-and-readback path the surface probe takes, shared-surface
// import, the fake GPU timeline, fences and events, reference counting and the command-list contract.
#include <d3d12.h>
#include <dxgi1_4.h>

#include <Windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hly/standin/d3d12.h"

namespace {

namespace gpu = hly::standin::d3d12;

// Owns one reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(Ref&& other) noexcept : p_(other.detach()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.detach();
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

D3D12_RESOURCE_DESC BufferDesc(UINT64 width) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  d.Width = width;
  d.Height = 1;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_UNKNOWN;
  d.SampleDesc = {1, 0};
  d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return d;
}

D3D12_TEXTURE_COPY_LOCATION Footprint(ID3D12Resource* buffer, DXGI_FORMAT format, UINT rowPitch = 256,
                                      UINT64 offset = 0) {
  D3D12_TEXTURE_COPY_LOCATION at{};
  at.pResource = buffer;
  at.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  at.PlacedFootprint.Offset = offset;
  at.PlacedFootprint.Footprint = {format, 1, 1, 1, rowPitch};
  return at;
}

D3D12_TEXTURE_COPY_LOCATION Subresource(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION at{};
  at.pResource = texture;
  at.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  at.SubresourceIndex = 0;
  return at;
}

// The single-texel readback the overlay's surface probe performs, made the way it makes it.
struct CopySet {
  Ref<ID3D12CommandQueue> queue;
  Ref<ID3D12CommandAllocator> allocator;
  Ref<ID3D12GraphicsCommandList> list;
  Ref<ID3D12Resource> readback;
  Ref<ID3D12Fence> fence;
  UINT64 fenceValue = 0;

  void Make(ID3D12Device* device) {
    D3D12_COMMAND_QUEUE_DESC q{D3D12_COMMAND_LIST_TYPE_COPY, D3D12_COMMAND_QUEUE_PRIORITY_NORMAL,
                               D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
    ASSERT_EQ(device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.put())), S_OK);
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, IID_PPV_ARGS(allocator.put())), S_OK);
    ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, allocator.get(), nullptr,
                                        IID_PPV_ARGS(list.put())),
              S_OK);
    ASSERT_EQ(list->Close(), S_OK);
    D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_READBACK, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN,
                               0, 0};
    const auto desc = BufferDesc(256);
    ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                              nullptr, IID_PPV_ARGS(readback.put())),
              S_OK);
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())), S_OK);
  }

  // Records and submits the copy of texel (x, y) and a signal; answers the signalled value.
  UINT64 Submit(ID3D12Resource* surface, UINT x, UINT y) {
    EXPECT_EQ(allocator->Reset(), S_OK);
    EXPECT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    const auto dst = Footprint(readback.get(), surface->GetDesc().Format);
    const auto src = Subresource(surface);
    const D3D12_BOX box{x, y, 0, x + 1, y + 1, 1};
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
    EXPECT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.get()};
    queue->ExecuteCommandLists(1, lists);
    EXPECT_EQ(queue->Signal(fence.get(), ++fenceValue), S_OK);
    return fenceValue;
  }

  std::uint32_t Texel() {
    void* data = nullptr;
    const D3D12_RANGE read{0, 4};
    EXPECT_EQ(readback->Map(0, &read, &data), S_OK);
    std::uint32_t texel = 0;
    if (data != nullptr) std::memcpy(&texel, data, 4);
    const D3D12_RANGE written{0, 0};
    readback->Unmap(0, &written);
    return texel;
  }
};

class D3D12 : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::Reset();
    hly::standin::ClearViolations();
    device_ = Ref<ID3D12Device>(gpu::CreateDevice());
    ASSERT_NE(device_.get(), nullptr);
  }
  void TearDown() override {
    device_.reset();
    for (const auto& leak : gpu::LiveObjects()) ADD_FAILURE() << "leaked " << leak.kind << " x" << leak.references;
    for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
    hly::standin::ClearViolations();
    gpu::Reset();
  }
  Ref<ID3D12Resource> Open(HANDLE handle) {
    Ref<ID3D12Resource> r;
    EXPECT_EQ(device_->OpenSharedHandle(handle, IID_PPV_ARGS(r.put())), S_OK);
    return r;
  }
  Ref<ID3D12Device> device_;
};

TEST_F(D3D12, SharedSurfaceTexelReachesTheReadbackBufferThroughACopyQueue) {
  const auto surface = gpu::CreateSharedSurface(64, 32);
  ASSERT_TRUE(gpu::WriteTexel(surface.handle, 40, 17, 0x80112233u));
  auto texture = Open(surface.handle);
  const auto desc = texture->GetDesc();
  EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
  EXPECT_EQ(desc.Width, 64u);
  EXPECT_EQ(desc.Height, 32u);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);

  CopySet probe;
  probe.Make(device_.get());
  const UINT64 value = probe.Submit(texture.get(), 40, 17);
  EXPECT_EQ(probe.fence->GetCompletedValue(), value);  // lag 0: the GPU keeps up
  EXPECT_EQ(probe.Texel(), 0x80112233u);
  EXPECT_EQ(gpu::TakeCopyCount(), 1u);

  // The same objects serve a second probe, and the opened resource aliases the surface's memory.
  ASSERT_TRUE(gpu::WriteTexel(surface.handle, 0, 0, 0x01020304u));
  probe.Submit(texture.get(), 0, 0);
  EXPECT_EQ(probe.Texel(), 0x01020304u);
  EXPECT_EQ(gpu::CloseSharedSurface(surface.handle), true);
}

TEST_F(D3D12, ACopyLandsOnlyWhenTheTimelineReachesItAndTheFenceEventFiresThen) {
  gpu::SetLag(std::nullopt);
  const auto surface = gpu::CreateSharedSurface(4, 4);
  gpu::WriteTexel(surface.handle, 1, 1, 0xAABBCCDDu);
  auto texture = Open(surface.handle);
  CopySet probe;
  probe.Make(device_.get());
  const UINT64 value = probe.Submit(texture.get(), 1, 1);

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(probe.fence->SetEventOnCompletion(value, event), S_OK);
  EXPECT_EQ(probe.fence->GetCompletedValue(), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(probe.Texel(), 0u) << "a reader that does not wait sees the old bytes";
  // The allocator's batch is still in flight.
  EXPECT_EQ(probe.allocator->Reset(), E_FAIL);
  EXPECT_EQ(hly::standin::TakeViolations("allocator reset while the GPU may still use it").size(), 1u);

  EXPECT_EQ(gpu::SubmittedPosition(), 2u);  // the batch, then the signal
  gpu::CompleteThrough(1);
  EXPECT_EQ(probe.Texel(), 0xAABBCCDDu);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the signal is the next operation";
  gpu::CompleteThrough(2);
  EXPECT_EQ(probe.fence->GetCompletedValue(), value);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // An already reached value signals at once.
  ASSERT_EQ(probe.fence->SetEventOnCompletion(value, event), S_OK);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(D3D12, LagKeepsTheNewestOperationsPendingAndANullEventBlocksUntilCompletion) {
  Ref<ID3D12CommandQueue> queue;
  D3D12_COMMAND_QUEUE_DESC q{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  ASSERT_EQ(device_->CreateCommandQueue(&q, IID_PPV_ARGS(queue.put())), S_OK);
  Ref<ID3D12Fence> fence;
  ASSERT_EQ(device_->CreateFence(5, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())), S_OK);
  EXPECT_EQ(fence->GetCompletedValue(), 5u);

  gpu::SetLag(2);
  for (UINT64 v = 6; v <= 9; ++v) ASSERT_EQ(queue->Signal(fence.get(), v), S_OK);
  EXPECT_EQ(fence->GetCompletedValue(), 7u);
  EXPECT_EQ(gpu::CompletedPosition(), 2u);

  gpu::SetLag(std::nullopt);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(fence->SetEventOnCompletion(9, nullptr), S_OK);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  gpu::CompleteAll();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(fence->GetCompletedValue(), 9u);

  // The CPU may signal too, also downwards.
  ASSERT_EQ(fence->Signal(3), S_OK);
  EXPECT_EQ(fence->GetCompletedValue(), 3u);
}

TEST_F(D3D12, ReferencesCountAndAnObjectOutlivesItsLastReleaseOnlyWhileTheGpuUsesIt) {
  Ref<ID3D12Fence> fence;
  ASSERT_EQ(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())), S_OK);
  ID3D12Pageable* pageable = nullptr;
  ASSERT_EQ(fence->QueryInterface(IID_PPV_ARGS(&pageable)), S_OK);
  EXPECT_EQ(static_cast<void*>(pageable), static_cast<void*>(fence.get()));
  EXPECT_EQ(pageable->Release(), 1u);
  ID3D12Resource* wrong = reinterpret_cast<ID3D12Resource*>(0x1);
  EXPECT_EQ(fence->QueryInterface(IID_PPV_ARGS(&wrong)), E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
  EXPECT_EQ(fence->AddRef(), 2u);
  EXPECT_EQ(fence->Release(), 1u);

  // A leaked reference is what the fixture reports.
  ASSERT_EQ(gpu::LiveObjects().size(), 2u);  // device and fence
  EXPECT_EQ(gpu::LiveObjects()[1].kind, "ID3D12Fence");

  // The last reference to a surface a pending copy reads: reported, and the copy still lands.
  gpu::SetLag(std::nullopt);
  const auto surface = gpu::CreateSharedSurface(2, 2);
  gpu::WriteTexel(surface.handle, 1, 0, 0x11223344u);
  auto texture = Open(surface.handle);
  CopySet probe;
  probe.Make(device_.get());
  probe.Submit(texture.get(), 1, 0);
  EXPECT_EQ(texture->Release(), 0u);
  ID3D12Resource* released = texture.detach();
  EXPECT_EQ(hly::standin::TakeViolations("ID3D12Resource released while the GPU still uses it").size(), 1u);
  gpu::CloseSharedSurface(surface.handle);
  gpu::CompleteAll();
  EXPECT_EQ(probe.Texel(), 0x11223344u);

  // Once the GPU is done the object is gone: later calls are reported, not undefined.
  EXPECT_EQ(released->Release(), 0u);
  EXPECT_EQ(hly::standin::TakeViolations("Release of a destroyed ID3D12Resource").size(), 1u);
  released->GetDesc();
  EXPECT_EQ(hly::standin::TakeViolations("ID3D12Resource::GetDesc on a destroyed object").size(), 1u);
}

TEST_F(D3D12, CommandListContractViolationsAreReportedAndNothingRuns) {
  CopySet probe;
  probe.Make(device_.get());
  const auto surface = gpu::CreateSharedSurface(8, 8);
  auto texture = Open(surface.handle);
  ID3D12CommandList* lists[] = {probe.list.get()};

  // Closed twice, reset while open, a second list on an allocator in use, the wrong allocator type.
  EXPECT_EQ(probe.list->Close(), E_FAIL);
  ASSERT_EQ(probe.allocator->Reset(), S_OK);
  ASSERT_EQ(probe.list->Reset(probe.allocator.get(), nullptr), S_OK);
  EXPECT_EQ(probe.list->Reset(probe.allocator.get(), nullptr), E_FAIL);
  EXPECT_EQ(probe.allocator->Reset(), E_FAIL) << "a list is recording into it";
  Ref<ID3D12GraphicsCommandList> second;
  EXPECT_EQ(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, probe.allocator.get(), nullptr,
                                       IID_PPV_ARGS(second.put())),
            E_INVALIDARG);
  EXPECT_EQ(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, probe.allocator.get(), nullptr,
                                       IID_PPV_ARGS(second.put())),
            E_INVALIDARG);
  EXPECT_EQ(second.get(), nullptr);

  // Executing an open list.
  probe.queue->ExecuteCommandLists(1, lists);
  EXPECT_EQ(hly::standin::TakeViolations("executed while open").size(), 1u);
  EXPECT_EQ(gpu::SubmittedPosition(), 0u);

  // Recording from a thread other than the one that opened the list.
  std::thread([&] {
    const auto dst = Footprint(probe.readback.get(), DXGI_FORMAT_B8G8R8A8_UNORM);
    const auto src = Subresource(texture.get());
    probe.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  }).join();
  EXPECT_EQ(hly::standin::TakeViolations("recorded on another thread").size(), 1u);

  // Invalid copies: each reported, and the list then fails to close.
  struct Case {
    const char* what;
    D3D12_TEXTURE_COPY_LOCATION dst;
    D3D12_TEXTURE_COPY_LOCATION src;
    D3D12_BOX box;
  };
  const Case cases[] = {
      {"source box outside", Footprint(probe.readback.get(), DXGI_FORMAT_B8G8R8A8_UNORM), Subresource(texture.get()),
       {8, 0, 0, 9, 1, 1}},
      {"pitch not aligned", Footprint(probe.readback.get(), DXGI_FORMAT_B8G8R8A8_UNORM, 100),
       Subresource(texture.get()), {0, 0, 0, 1, 1, 1}},
      {"format differs", Footprint(probe.readback.get(), DXGI_FORMAT_R8G8B8A8_UNORM), Subresource(texture.get()),
       {0, 0, 0, 1, 1, 1}},
      {"texture named by footprint", Footprint(texture.get(), DXGI_FORMAT_B8G8R8A8_UNORM),
       Subresource(texture.get()), {0, 0, 0, 1, 1, 1}},
      {"beyond the buffer", Footprint(probe.readback.get(), DXGI_FORMAT_B8G8R8A8_UNORM, 256, 512),
       Subresource(texture.get()), {0, 0, 0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    probe.list->CopyTextureRegion(&c.dst, 0, 0, 0, &c.src, &c.box);
    EXPECT_EQ(hly::standin::TakeViolations("invalid copy").size(), 1u) << c.what;
  }
  EXPECT_EQ(probe.list->Close(), E_INVALIDARG);

  // A closed list records nothing; a copy list on a direct queue is refused.
  const auto dst = Footprint(probe.readback.get(), DXGI_FORMAT_B8G8R8A8_UNORM);
  const auto src = Subresource(texture.get());
  probe.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  EXPECT_EQ(hly::standin::TakeViolations("recorded while closed").size(), 1u);
  Ref<ID3D12CommandQueue> direct;
  D3D12_COMMAND_QUEUE_DESC q{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  ASSERT_EQ(device_->CreateCommandQueue(&q, IID_PPV_ARGS(direct.put())), S_OK);
  direct->ExecuteCommandLists(1, lists);
  EXPECT_EQ(hly::standin::TakeViolations("executed on a queue of another type").size(), 1u);
  EXPECT_EQ(gpu::SubmittedPosition(), 0u);
  EXPECT_EQ(gpu::TakeCopyCount(), 0u);
}

TEST_F(D3D12, ResourceCreationFollowsTheHeapRulesAndMapsOnlyCpuVisibleMemory) {
  struct Case {
    const char* what;
    D3D12_HEAP_TYPE heap;
    D3D12_RESOURCE_DESC desc;
    D3D12_RESOURCE_STATES state;
    HRESULT expected;
  };
  auto texture = BufferDesc(0);
  texture.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  texture.Width = 16;
  texture.Height = 16;
  texture.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  texture.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  auto formatted = BufferDesc(256);
  formatted.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  auto tall = BufferDesc(256);
  tall.Height = 2;
  const Case cases[] = {
      {"readback buffer", D3D12_HEAP_TYPE_READBACK, BufferDesc(256), D3D12_RESOURCE_STATE_COPY_DEST, S_OK},
      {"readback not copy dest", D3D12_HEAP_TYPE_READBACK, BufferDesc(256), D3D12_RESOURCE_STATE_COMMON,
       E_INVALIDARG},
      {"upload buffer", D3D12_HEAP_TYPE_UPLOAD, BufferDesc(64), D3D12_RESOURCE_STATE_GENERIC_READ, S_OK},
      {"upload not generic read", D3D12_HEAP_TYPE_UPLOAD, BufferDesc(64), D3D12_RESOURCE_STATE_COPY_DEST,
       E_INVALIDARG},
      {"buffer with a format", D3D12_HEAP_TYPE_READBACK, formatted, D3D12_RESOURCE_STATE_COPY_DEST, E_INVALIDARG},
      {"buffer two rows high", D3D12_HEAP_TYPE_READBACK, tall, D3D12_RESOURCE_STATE_COPY_DEST, E_INVALIDARG},
      {"empty buffer", D3D12_HEAP_TYPE_READBACK, BufferDesc(0), D3D12_RESOURCE_STATE_COPY_DEST, E_INVALIDARG},
      {"texture on a readback heap", D3D12_HEAP_TYPE_READBACK, texture, D3D12_RESOURCE_STATE_COPY_DEST,
       E_INVALIDARG},
      {"default texture", D3D12_HEAP_TYPE_DEFAULT, texture, D3D12_RESOURCE_STATE_COMMON, S_OK},
  };
  for (const auto& c : cases) {
    Ref<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap{c.heap, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
    EXPECT_EQ(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &c.desc, c.state, nullptr,
                                               IID_PPV_ARGS(r.put())),
              c.expected)
        << c.what;
    EXPECT_EQ(r.get() != nullptr, c.expected == S_OK) << c.what;
    if (r.get() == nullptr) continue;
    void* data = nullptr;
    const bool cpuVisible = c.heap != D3D12_HEAP_TYPE_DEFAULT;
    EXPECT_EQ(r->Map(0, nullptr, &data), cpuVisible ? S_OK : E_INVALIDARG) << c.what;
    EXPECT_EQ(data != nullptr, cpuVisible) << c.what;
    if (cpuVisible) r->Unmap(0, nullptr);
  }

  // Unmodelled requests fail loudly.
  auto mips = texture;
  mips.MipLevels = 0;
  Ref<ID3D12Resource> r;
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                   D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
  EXPECT_EQ(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &mips, D3D12_RESOURCE_STATE_COMMON,
                                             nullptr, IID_PPV_ARGS(r.put())),
            E_INVALIDARG);
  EXPECT_EQ(hly::standin::TakeViolations("is not modelled").size(), 1u);

  // Unmap without a Map.
  const D3D12_HEAP_PROPERTIES readback{D3D12_HEAP_TYPE_READBACK, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                       D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
  const auto desc = BufferDesc(16);
  ASSERT_EQ(device_->CreateCommittedResource(&readback, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                             nullptr, IID_PPV_ARGS(r.put())),
            S_OK);
  r->Unmap(0, nullptr);
  EXPECT_EQ(hly::standin::TakeViolations("Unmap without Map").size(), 1u);
}

TEST_F(D3D12, SharedHandlesOpenOnlyOnTheirAdapterWhileOpenAndFailuresCreateNothing) {
  gpu::SetAdapters({{LUID{0x1000, 0}, u"First"}, {LUID{0x2A, 7}, u"Second"}});
  const auto surface = gpu::CreateSharedSurface(16, 16);
  auto a = Open(surface.handle);
  auto b = Open(surface.handle);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(gpu::SameMemory(a.get(), b.get()));

  Ref<ID3D12Device> other(gpu::CreateDevice(1));
  const LUID luid = other->GetAdapterLuid();
  EXPECT_EQ(luid.LowPart, 0x2Au);
  EXPECT_EQ(luid.HighPart, 7);

  struct Case {
    const char* what;
    ID3D12Device* device;
    HANDLE handle;
    HRESULT fault;
    HRESULT expected;
  };
  const auto closed = gpu::CreateSharedSurface(4, 4);
  ASSERT_TRUE(gpu::CloseSharedSurface(closed.handle));
  const Case cases[] = {
      {"another adapter", other.get(), surface.handle, S_OK, E_INVALIDARG},
      {"closed handle", device_.get(), closed.handle, S_OK, E_INVALIDARG},
      {"unknown handle", device_.get(), reinterpret_cast<HANDLE>(0x1234), S_OK, E_INVALIDARG},
      {"null handle", device_.get(), nullptr, S_OK, E_INVALIDARG},
      {"injected", device_.get(), surface.handle, static_cast<HRESULT>(0x887A0005u), static_cast<HRESULT>(0x887A0005u)},
  };
  for (const auto& c : cases) {
    gpu::SetFault([&](std::string_view call) { return call == "OpenSharedHandle" ? c.fault : S_OK; });
    ID3D12Resource* out = reinterpret_cast<ID3D12Resource*>(0x1);
    EXPECT_EQ(c.device->OpenSharedHandle(c.handle, IID_PPV_ARGS(&out)), c.expected) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  gpu::SetFault(nullptr);
  ID3D12Fence* notAResource = nullptr;
  EXPECT_EQ(device_->OpenSharedHandle(surface.handle, IID_PPV_ARGS(&notAResource)), E_NOINTERFACE);
  EXPECT_EQ(gpu::LiveObjects().size(), 4u);  // two devices, two opened resources

  // Closing the handle keeps what was opened: the memory lives with its resources.
  ASSERT_TRUE(gpu::CloseSharedSurface(surface.handle));
  CopySet probe;
  probe.Make(device_.get());
  gpu::WriteTexel(surface.handle, 0, 0, 1);  // no longer reachable through the handle
  probe.Submit(a.get(), 0, 0);
  EXPECT_EQ(probe.Texel(), 0u);
}

TEST_F(D3D12, DxgiEnumeratesTheAdaptersInOrderUntilNotFound) {
  gpu::SetAdapters({{LUID{0x1000, 0}, u"First"}, {LUID{0xBEEF, 2}, u"Second adapter"}});
  Ref<IDXGIFactory4> factory;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.put())), S_OK);
  gpu::SetAdapters({});  // the factory keeps the list it was made with
  std::vector<std::pair<std::u16string, LUID>> seen;
  for (UINT i = 0;; ++i) {
    Ref<IDXGIAdapter1> adapter;
    const HRESULT hr = factory->EnumAdapters1(i, adapter.put());
    if (hr == DXGI_ERROR_NOT_FOUND) {
      EXPECT_EQ(adapter.get(), nullptr);
      break;
    }
    ASSERT_EQ(hr, S_OK);
    DXGI_ADAPTER_DESC1 desc;
    ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
    seen.emplace_back(desc.Description, desc.AdapterLuid);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, u"Second adapter");
  EXPECT_EQ(seen[1].second.LowPart, 0xBEEFu);
  EXPECT_EQ(seen[1].second.HighPart, 2);
  EXPECT_EQ(factory->EnumAdapters1(0, nullptr), DXGI_ERROR_INVALID_CALL);

  Ref<IDXGIFactory1> older;
  EXPECT_EQ(factory->QueryInterface(IID_PPV_ARGS(older.put())), S_OK);
  Ref<ID3D12Device> notAFactory;
  EXPECT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(notAFactory.put())), E_NOINTERFACE);
  gpu::SetFault([](std::string_view call) { return call == "CreateDXGIFactory1" ? E_FAIL : S_OK; });
  Ref<IDXGIFactory4> failed;
  EXPECT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(failed.put())), E_FAIL);
  EXPECT_EQ(failed.get(), nullptr);
}

// The render thread signals the release fence every present while the game thread waits on it
// with events and a GPU thread completes work: free-running, for the thread sanitizer.
TEST_F(D3D12, FenceSignalsFromTheRenderThreadWakeEventWaitersOnTheGameThread) {
  gpu::SetLag(std::nullopt);
  Ref<ID3D12CommandQueue> queue;
  D3D12_COMMAND_QUEUE_DESC q{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  ASSERT_EQ(device_->CreateCommandQueue(&q, IID_PPV_ARGS(queue.put())), S_OK);
  Ref<ID3D12Fence> fence;
  ASSERT_EQ(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())), S_OK);
  constexpr UINT64 kFrames = 300;
  std::atomic<bool> done{false};
  std::thread render([&] {
    for (UINT64 frame = 1; frame <= kFrames; ++frame) {
      queue->Signal(fence.get(), frame);
      (void)fence->GetCompletedValue();
    }
  });
  std::thread gpuThread([&] {
    while (!done.load()) {
      gpu::CompleteAll();
      std::this_thread::yield();
    }
  });
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (UINT64 wanted = 10; wanted <= kFrames; wanted += 10) {
    ASSERT_EQ(fence->SetEventOnCompletion(wanted, event), S_OK);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0) << wanted;
    EXPECT_GE(fence->GetCompletedValue(), wanted);
  }
  render.join();
  done = true;
  gpuThread.join();
  CloseHandle(event);
  EXPECT_EQ(fence->GetCompletedValue(), kFrames);
}

}  // namespace
