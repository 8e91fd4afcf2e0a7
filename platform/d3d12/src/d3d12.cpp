// Direct3D 12 / DXGI stand-in. One lock guards every object and the GPU timeline; only a fence's
// completed value is read without it (the render thread polls it every frame).
#include <d3d12.h>
#include <dxgi1_4.h>

#include <Windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "hly/standin/d3d12.h"
#ifdef _WIN32
#include "windows/unmodelled_slots.h"
#endif

namespace hly::standin::d3d12 {

namespace {

// The interface an object presents: on Windows the real one, with every slot the stand-in does not
// model answered (callers compiled against the real headers index the whole vtable), and the
// real identities.
#ifdef _WIN32
template <typename Interface>
using Slots = Unmodelled<Interface>;
template <typename Interface>
constexpr const IID& IidOf() { return __uuidof(Interface); }
// A method returning a structure, as the stand-in models it (see windows/unmodelled_slots.h).
#define HLY_D3D12_VALUE(name) name##Value
#else
#define HLY_D3D12_VALUE(name) name
template <typename Interface>
using Slots = Interface;
template <typename Interface>
constexpr const IID& IidOf() { return hly_iid_of<Interface>::value; }
#endif

constexpr UINT kTexelBytes = 4;
constexpr std::uintptr_t kFirstSharedHandle = 0x40000000;

struct Storage {
  std::vector<std::uint8_t> bytes;
};

class ObjectBase;
class Fence;

// One texture or buffer region as a copy sees it: rows of 4-byte texels.
struct Region {
  std::shared_ptr<Storage> storage;
  std::uint64_t offset = 0;
  std::uint64_t rowPitch = 0;
  UINT width = 0;
  UINT height = 0;
};
struct Copy {
  Region dst;
  UINT dstX = 0, dstY = 0;
  Region src;
  D3D12_BOX box{};
  ObjectBase* dstObject = nullptr;
  ObjectBase* srcObject = nullptr;
};

struct Op {
  std::uint64_t position = 0;
  std::vector<Copy> copies;
  Fence* fence = nullptr;  // a signal when set
  UINT64 value = 0;
  std::vector<ObjectBase*> holds;
};

struct SurfaceEntry {
  std::shared_ptr<Storage> storage;
  UINT width = 0;
  UINT height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM;
  LUID luid{};
};

std::vector<Adapter> DefaultAdapters() { return {{LUID{0x1000, 0}, u"Stand-in adapter"}}; }

struct State {
  std::mutex lock;
  std::condition_variable fenceChanged;
  std::vector<std::unique_ptr<ObjectBase>> objects;  // live objects and tombstones
  std::vector<Adapter> adapters = DefaultAdapters();
  Fault fault;
  std::map<std::uintptr_t, SurfaceEntry> surfaces;
  std::uintptr_t nextHandle = kFirstSharedHandle;
  std::optional<std::uint64_t> lag = 0;
  std::uint64_t submitted = 0;
  std::uint64_t completed = 0;
  std::deque<Op> pending;
  std::uint64_t copies = 0;
};
State& S() {
  static State* s = new State;
  return *s;
}

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// Under the lock: the injected result for a call, S_OK when none.
HRESULT Injected(std::string_view call) {
  if (!S().fault) return S_OK;
  return S().fault(call);
}

class ObjectBase {
 public:
  explicit ObjectBase(const char* kind) : kind_(kind) {}
  virtual ~ObjectBase() = default;
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

  const char* Kind() const { return kind_; }
  ULONG References() const { return refs_.load(); }
  bool Destroyed() const { return destroyed_; }

  // Under the lock: false (and a violation) when the client calls an object it no longer holds.
  bool Usable(const char* method) const {
    if (refs_.load() > 0) return true;
    ReportViolation(std::string(kind_) + "::" + method + " on a destroyed object");
    return false;
  }

  ULONG AddRefImpl() {
    std::lock_guard lock(S().lock);
    if (refs_.load() == 0) {
      ReportViolation(std::string("AddRef of a destroyed ") + kind_);
      return 0;
    }
    return ++refs_;
  }
  ULONG ReleaseImpl() {
    std::lock_guard lock(S().lock);
    if (refs_.load() == 0) {
      ReportViolation(std::string("Release of a destroyed ") + kind_);
      return 0;
    }
    const ULONG left = --refs_;
    if (left == 0) {
      if (gpuHolds_ > 0) {
        ReportViolation(std::string(kind_) + " released while the GPU still uses it");
      } else {
        Retire();
      }
    }
    return left;
  }

  // Under the lock: pending queue work keeps the object (not the client's reference).
  void Hold() { ++gpuHolds_; }
  void Drop() {
    if (--gpuHolds_ == 0 && refs_.load() == 0) Retire();
  }

 protected:
  // Under the lock, once: what the object owns goes; the shell stays as a tombstone until Reset.
  virtual void Free() {}

 private:
  void Retire() {
    if (destroyed_) return;
    destroyed_ = true;
    Free();
  }

  const char* kind_;
  std::atomic<ULONG> refs_{1};
  int gpuHolds_ = 0;
  bool destroyed_ = false;
};

// An object exposing `Chain` (most derived first); every interface is single-inheritance, so one
// pointer serves them all.
template <typename Top, typename... Chain>
class Com : public Slots<Top>, public ObjectBase {
 public:
  explicit Com(const char* kind) : ObjectBase(kind) {}
  static bool Implements(REFIID riid) {
    return riid == IidOf<Top>() || ((riid == IidOf<Chain>()) || ...);
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    {
      std::lock_guard lock(S().lock);
      if (!Usable("QueryInterface")) return E_FAIL;
    }
    if (!Implements(riid)) return E_NOINTERFACE;
    AddRefImpl();
    *object = static_cast<Top*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
};

// Under the lock: registers a new object and hands it out as `riid`, or E_NOINTERFACE.
template <typename T>
HRESULT HandOut(std::unique_ptr<T> object, REFIID riid, void** out) {
  if (!T::Implements(riid)) return E_NOINTERFACE;
  *out = static_cast<typename T::Interface*>(object.get());
  S().objects.push_back(std::move(object));
  return S_OK;
}

#define HLY_INTERFACE_OF(T) using Interface = T

class Fence final : public Com<ID3D12Fence, ID3D12Pageable, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  HLY_INTERFACE_OF(ID3D12Fence);
  explicit Fence(UINT64 initial) : Com("ID3D12Fence"), value_(initial) {}

  UINT64 GetCompletedValue() override {
    if (References() == 0) {
      std::lock_guard lock(S().lock);
      Usable("GetCompletedValue");
      return 0;
    }
    return value_.load(std::memory_order_acquire);
  }
  HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override {
    std::unique_lock lock(S().lock);
    if (!Usable("SetEventOnCompletion")) return E_FAIL;
    if (const HRESULT hr = Injected("SetEventOnCompletion"); FAILED(hr)) return hr;
    if (value_.load() >= value) {
      if (event != nullptr) SetEvent(event);
      return S_OK;
    }
    if (event != nullptr) {
      waiters_.emplace_back(value, event);
      return S_OK;
    }
    S().fenceChanged.wait(lock, [&] { return value_.load() >= value; });
    return S_OK;
  }
  HRESULT Signal(UINT64 value) override {
    std::lock_guard lock(S().lock);
    if (!Usable("Signal")) return E_FAIL;
    Set(value);
    return S_OK;
  }

  // Under the lock.
  void Set(UINT64 value) {
    value_.store(value, std::memory_order_release);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->first <= value) {
        SetEvent(it->second);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    S().fenceChanged.notify_all();
  }

 protected:
  void Free() override { waiters_.clear(); }

 private:
  std::atomic<UINT64> value_;
  std::vector<std::pair<UINT64, HANDLE>> waiters_;
};

class Resource final : public Com<ID3D12Resource, ID3D12Pageable, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  HLY_INTERFACE_OF(ID3D12Resource);
  Resource(const D3D12_RESOURCE_DESC& desc, D3D12_HEAP_TYPE heap, std::shared_ptr<Storage> storage)
      : Com("ID3D12Resource"), desc_(desc), heap_(heap), storage_(std::move(storage)) {}

  HRESULT Map(UINT subresource, const D3D12_RANGE*, void** data) override {
    std::lock_guard lock(S().lock);
    if (!Usable("Map")) return E_FAIL;
    if (const HRESULT hr = Injected("Map"); FAILED(hr)) return hr;
    if (subresource != 0 || heap_ == D3D12_HEAP_TYPE_DEFAULT) return E_INVALIDARG;  // not CPU-visible
    ++maps_;
    if (data != nullptr) *data = storage_->bytes.data();
    return S_OK;
  }
  void Unmap(UINT subresource, const D3D12_RANGE*) override {
    std::lock_guard lock(S().lock);
    if (!Usable("Unmap")) return;
    if (subresource != 0 || maps_ == 0) {
      ReportViolation("ID3D12Resource Unmap without Map");
      return;
    }
    --maps_;
  }
  D3D12_RESOURCE_DESC HLY_D3D12_VALUE(GetDesc)() override {
    std::lock_guard lock(S().lock);
    if (!Usable("GetDesc")) return {};
    return desc_;
  }

  bool IsBuffer() const { return desc_.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER; }
  const D3D12_RESOURCE_DESC& Desc() const { return desc_; }
  const std::shared_ptr<Storage>& Memory() const { return storage_; }

 protected:
  void Free() override { storage_.reset(); }

 private:
  D3D12_RESOURCE_DESC desc_;
  D3D12_HEAP_TYPE heap_;
  std::shared_ptr<Storage> storage_;
  int maps_ = 0;
};

class CommandList;

class CommandAllocator final
    : public Com<ID3D12CommandAllocator, ID3D12Pageable, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  HLY_INTERFACE_OF(ID3D12CommandAllocator);
  explicit CommandAllocator(D3D12_COMMAND_LIST_TYPE type) : Com("ID3D12CommandAllocator"), type_(type) {}

  HRESULT Reset() override {
    std::lock_guard lock(S().lock);
    if (!Usable("Reset")) return E_FAIL;
    if (const HRESULT hr = Injected("ID3D12CommandAllocator::Reset"); FAILED(hr)) return hr;
    if (recording_ != nullptr) return E_FAIL;
    if (lastUse_ > S().completed) {
      ReportViolation("ID3D12CommandAllocator allocator reset while the GPU may still use it");
      return E_FAIL;
    }
    return S_OK;
  }

  D3D12_COMMAND_LIST_TYPE Type() const { return type_; }
  CommandList* recording_ = nullptr;  // the open list recording into it
  std::uint64_t lastUse_ = 0;         // position of the newest batch that used it

 private:
  D3D12_COMMAND_LIST_TYPE type_;
};

class CommandList final
    : public Com<ID3D12GraphicsCommandList, ID3D12CommandList, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  HLY_INTERFACE_OF(ID3D12GraphicsCommandList);
  CommandList(D3D12_COMMAND_LIST_TYPE type, CommandAllocator* allocator)
      : Com("ID3D12GraphicsCommandList"), type_(type) {
    Open(allocator);
  }

  D3D12_COMMAND_LIST_TYPE GetType() override {
    std::lock_guard lock(S().lock);
    Usable("GetType");
    return type_;
  }
  HRESULT Close() override {
    std::lock_guard lock(S().lock);
    if (!Usable("Close")) return E_FAIL;
    if (!open_) return E_FAIL;
    if (!OnRecordingThread("Close")) return E_FAIL;
    if (const HRESULT hr = Injected("Close"); FAILED(hr)) return hr;
    open_ = false;
    if (allocator_ != nullptr && allocator_->recording_ == this) allocator_->recording_ = nullptr;
    return broken_ ? E_INVALIDARG : S_OK;  // a list with an invalid call fails to close, as on Windows
  }
  HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState*) override {
    std::lock_guard lock(S().lock);
    if (!Usable("Reset")) return E_FAIL;
    if (open_) return E_FAIL;
    auto* a = static_cast<CommandAllocator*>(allocator);
    if (a == nullptr || !a->Usable("(as a command list's allocator)")) return E_INVALIDARG;
    if (a->Type() != type_ || a->recording_ != nullptr) return E_INVALIDARG;
    if (const HRESULT hr = Injected("ID3D12GraphicsCommandList::Reset"); FAILED(hr)) return hr;
    Open(a);
    return S_OK;
  }
  void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dstX, UINT dstY, UINT dstZ,
                         const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* srcBox) override {
    std::lock_guard lock(S().lock);
    if (!Usable("CopyTextureRegion")) return;
    if (!open_) {
      ReportViolation("ID3D12GraphicsCommandList CopyTextureRegion recorded while closed");
      return;
    }
    if (!OnRecordingThread("CopyTextureRegion")) return;
    std::string why;
    Copy copy;
    if (!Describe(dst, &copy.dst, &copy.dstObject, &why) || !Describe(src, &copy.src, &copy.srcObject, &why)) {
      Invalid(why);
      return;
    }
    const UINT srcFormat = FormatOf(src), dstFormat = FormatOf(dst);
    if (srcFormat != dstFormat) return Invalid("formats differ");
    copy.box = srcBox != nullptr ? *srcBox : D3D12_BOX{0, 0, 0, copy.src.width, copy.src.height, 1};
    const D3D12_BOX& b = copy.box;
    if (b.left >= b.right || b.top >= b.bottom || b.front != 0 || b.back != 1 || b.right > copy.src.width ||
        b.bottom > copy.src.height) {
      return Invalid("source box outside the source");
    }
    if (dstZ != 0 || dstX + (b.right - b.left) > copy.dst.width || dstY + (b.bottom - b.top) > copy.dst.height) {
      return Invalid("destination outside the destination");
    }
    copy.dstX = dstX;
    copy.dstY = dstY;
    copies_.push_back(std::move(copy));
  }

  // Under the lock.
  bool IsOpen() const { return open_; }
  CommandAllocator* Allocator() const { return allocator_; }
  const std::vector<Copy>& Copies() const { return copies_; }
  D3D12_COMMAND_LIST_TYPE Type() const { return type_; }

 private:
  void Open(CommandAllocator* allocator) {
    allocator_ = allocator;
    allocator->recording_ = this;
    open_ = true;
    broken_ = false;
    copies_.clear();
    recorder_ = std::this_thread::get_id();
  }
  // The strictest plausible rule: a list is recorded and closed by the thread that opened it.
  bool OnRecordingThread(const char* method) const {
    if (std::this_thread::get_id() == recorder_) return true;
    ReportViolation(std::string("ID3D12GraphicsCommandList ") + method + " recorded on another thread");
    return false;
  }
  void Invalid(const std::string& why) {
    ReportViolation("ID3D12GraphicsCommandList invalid copy: " + why);
    broken_ = true;
  }
  static UINT FormatOf(const D3D12_TEXTURE_COPY_LOCATION* at) {
    if (at->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) return at->PlacedFootprint.Footprint.Format;
    return static_cast<Resource*>(at->pResource)->Desc().Format;
  }
  // A copy location as rows of texels, checked against its resource.
  static bool Describe(const D3D12_TEXTURE_COPY_LOCATION* at, Region* region, ObjectBase** object, std::string* why) {
    if (at == nullptr || at->pResource == nullptr) return *why = "no resource", false;
    auto* r = static_cast<Resource*>(at->pResource);
    if (!r->Usable("(as a copy location)")) return *why = "destroyed resource", false;
    *object = r;
    region->storage = r->Memory();
    if (at->Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX) {
      if (r->IsBuffer()) return *why = "a buffer named by subresource index", false;
      if (at->SubresourceIndex != 0) return *why = "no such subresource", false;
      region->width = static_cast<UINT>(r->Desc().Width);
      region->height = r->Desc().Height;
      region->rowPitch = std::uint64_t{region->width} * kTexelBytes;
      return true;
    }
    if (at->Type != D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) return *why = "unknown location type", false;
    if (!r->IsBuffer()) return *why = "a texture named by footprint", false;
    const auto& f = at->PlacedFootprint;
    if (f.Footprint.Format != DXGI_FORMAT_B8G8R8A8_UNORM && f.Footprint.Format != DXGI_FORMAT_R8G8B8A8_UNORM) {
      return *why = "footprint format", false;
    }
    if (f.Footprint.RowPitch % D3D12_TEXTURE_DATA_PITCH_ALIGNMENT != 0 ||
        f.Offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT != 0) {
      return *why = "footprint pitch or offset not aligned", false;
    }
    if (f.Footprint.Width == 0 || f.Footprint.Height == 0 || f.Footprint.Depth != 1 ||
        f.Footprint.RowPitch < std::uint64_t{f.Footprint.Width} * kTexelBytes) {
      return *why = "footprint size", false;
    }
    const std::uint64_t end = f.Offset + std::uint64_t{f.Footprint.RowPitch} * (f.Footprint.Height - 1) +
                              std::uint64_t{f.Footprint.Width} * kTexelBytes;
    if (end > r->Desc().Width) return *why = "footprint beyond the buffer", false;
    region->offset = f.Offset;
    region->rowPitch = f.Footprint.RowPitch;
    region->width = f.Footprint.Width;
    region->height = f.Footprint.Height;
    return true;
  }

  D3D12_COMMAND_LIST_TYPE type_;
  CommandAllocator* allocator_ = nullptr;  // the shell outlives the client's reference
  bool open_ = false;
  bool broken_ = false;
  std::thread::id recorder_;
  std::vector<Copy> copies_;
};

// Under the lock: runs one timeline operation.
void Perform(Op& op) {
  for (const Copy& c : op.copies) {
    if (!c.src.storage || !c.dst.storage) continue;
    const UINT w = c.box.right - c.box.left;
    for (UINT row = 0; row < c.box.bottom - c.box.top; ++row) {
      const std::uint64_t from = c.src.offset + (c.box.top + row) * c.src.rowPitch + c.box.left * kTexelBytes;
      const std::uint64_t to = c.dst.offset + (c.dstY + row) * c.dst.rowPitch + c.dstX * kTexelBytes;
      std::memmove(c.dst.storage->bytes.data() + to, c.src.storage->bytes.data() + from, w * kTexelBytes);
    }
    ++S().copies;
  }
  if (op.fence != nullptr && !op.fence->Destroyed()) op.fence->Set(op.value);
  for (ObjectBase* held : op.holds) held->Drop();
}

void CompleteThroughLocked(std::uint64_t position) {
  while (!S().pending.empty() && S().pending.front().position <= position) {
    Op op = std::move(S().pending.front());
    S().pending.pop_front();
    S().completed = op.position;
    Perform(op);
  }
}

// Under the lock: appends work to the timeline and lets the lag complete what it allows.
void Submit(Op op) {
  op.position = ++S().submitted;
  for (ObjectBase* held : op.holds) held->Hold();
  S().pending.push_back(std::move(op));
  if (S().lag && S().submitted > *S().lag) CompleteThroughLocked(S().submitted - *S().lag);
}

class CommandQueue final
    : public Com<ID3D12CommandQueue, ID3D12Pageable, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  HLY_INTERFACE_OF(ID3D12CommandQueue);
  explicit CommandQueue(const D3D12_COMMAND_QUEUE_DESC& desc) : Com("ID3D12CommandQueue"), desc_(desc) {}

  void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override {
    std::lock_guard lock(S().lock);
    if (!Usable("ExecuteCommandLists")) return;
    Op op;
    op.holds.push_back(this);
    bool valid = count > 0 && lists != nullptr;
    for (UINT i = 0; valid && i < count; ++i) {
      auto* list = static_cast<CommandList*>(static_cast<ID3D12GraphicsCommandList*>(lists[i]));
      if (list == nullptr || !list->Usable("(executed)")) {
        valid = false;
      } else if (list->IsOpen()) {
        ReportViolation("ID3D12CommandQueue ExecuteCommandLists: a command list executed while open");
        valid = false;
      } else if (list->Type() != desc_.Type) {
        ReportViolation("ID3D12CommandQueue ExecuteCommandLists: a command list executed on a queue of another type");
        valid = false;
      } else {
        op.holds.push_back(list);
        if (CommandAllocator* a = list->Allocator(); a != nullptr) {
          op.holds.push_back(a);
          a->lastUse_ = S().submitted + 1;
        }
        for (const Copy& c : list->Copies()) {
          if (c.srcObject->Destroyed() || c.dstObject->Destroyed()) {
            ReportViolation("ID3D12CommandQueue ExecuteCommandLists: a copy names a destroyed ID3D12Resource");
            valid = false;
            break;
          }
          op.copies.push_back(c);
          op.holds.push_back(c.srcObject);
          op.holds.push_back(c.dstObject);
        }
      }
    }
    if (valid) Submit(std::move(op));
  }
  HRESULT Signal(ID3D12Fence* fence, UINT64 value) override {
    std::lock_guard lock(S().lock);
    if (!Usable("Signal")) return E_FAIL;
    auto* f = static_cast<Fence*>(fence);
    if (f == nullptr || !f->Usable("(signalled by a queue)")) return E_INVALIDARG;
    if (const HRESULT hr = Injected("ID3D12CommandQueue::Signal"); FAILED(hr)) return hr;
    Op op;
    op.fence = f;
    op.value = value;
    op.holds = {this, f};
    Submit(std::move(op));
    return S_OK;
  }
  D3D12_COMMAND_QUEUE_DESC HLY_D3D12_VALUE(GetDesc)() override {
    std::lock_guard lock(S().lock);
    Usable("GetDesc");
    return desc_;
  }

 private:
  D3D12_COMMAND_QUEUE_DESC desc_;
};

bool ValidListType(D3D12_COMMAND_LIST_TYPE type) {
  return type == D3D12_COMMAND_LIST_TYPE_DIRECT || type == D3D12_COMMAND_LIST_TYPE_COMPUTE ||
         type == D3D12_COMMAND_LIST_TYPE_COPY;
}

// An unmodelled request fails loudly: the caller may be right, the stand-in cannot answer it.
HRESULT NotModelled(const std::string& what) {
  ReportViolation("CreateCommittedResource: " + what + " is not modelled");
  return E_INVALIDARG;
}

class Device final : public Com<ID3D12Device, ID3D12Object, IUnknown> {
 public:
  HLY_INTERFACE_OF(ID3D12Device);
  explicit Device(LUID luid) : Com("ID3D12Device"), luid_(luid) {}

  HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** queue) override {
    std::lock_guard lock(S().lock);
    if (!Usable("CreateCommandQueue")) return E_FAIL;
    if (queue == nullptr) return E_POINTER;
    *queue = nullptr;
    if (desc == nullptr || !ValidListType(desc->Type) || desc->NodeMask > 1) return E_INVALIDARG;
    if (const HRESULT hr = Injected("CreateCommandQueue"); FAILED(hr)) return hr;
    return HandOut(std::make_unique<CommandQueue>(*desc), riid, queue);
  }
  HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** allocator) override {
    std::lock_guard lock(S().lock);
    if (!Usable("CreateCommandAllocator")) return E_FAIL;
    if (allocator == nullptr) return E_POINTER;
    *allocator = nullptr;
    if (!ValidListType(type)) return E_INVALIDARG;
    if (const HRESULT hr = Injected("CreateCommandAllocator"); FAILED(hr)) return hr;
    return HandOut(std::make_unique<CommandAllocator>(type), riid, allocator);
  }
  HRESULT CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                            ID3D12PipelineState*, REFIID riid, void** list) override {
    std::lock_guard lock(S().lock);
    if (!Usable("CreateCommandList")) return E_FAIL;
    if (list == nullptr) return E_POINTER;
    *list = nullptr;
    auto* a = static_cast<CommandAllocator*>(allocator);
    if (a == nullptr || nodeMask > 1 || !ValidListType(type)) return E_INVALIDARG;
    if (!a->Usable("(as a command list's allocator)") || a->Type() != type || a->recording_ != nullptr) {
      return E_INVALIDARG;
    }
    if (const HRESULT hr = Injected("CreateCommandList"); FAILED(hr)) return hr;
    if (!CommandList::Implements(riid)) return E_NOINTERFACE;
    return HandOut(std::make_unique<CommandList>(type, a), riid, list);
  }
  HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heapFlags,
                                  const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                  const D3D12_CLEAR_VALUE* clearValue, REFIID riid, void** resource) override {
    std::lock_guard lock(S().lock);
    if (!Usable("CreateCommittedResource")) return E_FAIL;
    if (resource == nullptr) return E_POINTER;
    *resource = nullptr;
    if (heap == nullptr || desc == nullptr) return E_INVALIDARG;
    if (heap->Type != D3D12_HEAP_TYPE_DEFAULT && heap->Type != D3D12_HEAP_TYPE_UPLOAD &&
        heap->Type != D3D12_HEAP_TYPE_READBACK) {
      return NotModelled("a custom heap");
    }
    if (heapFlags != D3D12_HEAP_FLAG_NONE) return NotModelled("a heap flag");
    if (desc->SampleDesc.Count != 1 || desc->SampleDesc.Quality != 0) return E_INVALIDARG;
    std::uint64_t bytes = 0;
    if (desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
      if (desc->Width == 0 || desc->Height != 1 || desc->DepthOrArraySize != 1 || desc->MipLevels != 1 ||
          desc->Format != DXGI_FORMAT_UNKNOWN || desc->Layout != D3D12_TEXTURE_LAYOUT_ROW_MAJOR ||
          (desc->Alignment != 0 && desc->Alignment != 65536) || clearValue != nullptr) {
        return E_INVALIDARG;
      }
      // The published heap rules: readback memory starts as a copy destination, upload memory readable.
      if (heap->Type == D3D12_HEAP_TYPE_READBACK && initialState != D3D12_RESOURCE_STATE_COPY_DEST) return E_INVALIDARG;
      if (heap->Type == D3D12_HEAP_TYPE_UPLOAD && initialState != D3D12_RESOURCE_STATE_GENERIC_READ) return E_INVALIDARG;
      if (desc->Width > (std::uint64_t{1} << 30)) return E_OUTOFMEMORY;
      bytes = desc->Width;
    } else if (desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D) {
      if (heap->Type != D3D12_HEAP_TYPE_DEFAULT) return E_INVALIDARG;
      if (desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc->Format != DXGI_FORMAT_R8G8B8A8_UNORM) {
        return NotModelled("a texture format");
      }
      if (desc->MipLevels != 1 || desc->DepthOrArraySize != 1) return NotModelled("a mip chain or texture array");
      if (desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384) return E_INVALIDARG;
      bytes = desc->Width * desc->Height * kTexelBytes;
    } else {
      return NotModelled("a resource dimension");
    }
    if (const HRESULT hr = Injected("CreateCommittedResource"); FAILED(hr)) return hr;
    auto storage = std::make_shared<Storage>();
    storage->bytes.assign(bytes, 0);
    return HandOut(std::make_unique<Resource>(*desc, heap->Type, std::move(storage)), riid, resource);
  }
  HRESULT CreateFence(UINT64 initialValue, D3D12_FENCE_FLAGS flags, REFIID riid, void** fence) override {
    std::lock_guard lock(S().lock);
    if (!Usable("CreateFence")) return E_FAIL;
    if (fence == nullptr) return E_POINTER;
    *fence = nullptr;
    if (flags != D3D12_FENCE_FLAG_NONE) return E_INVALIDARG;
    if (const HRESULT hr = Injected("CreateFence"); FAILED(hr)) return hr;
    return HandOut(std::make_unique<Fence>(initialValue), riid, fence);
  }
  HRESULT OpenSharedHandle(HANDLE handle, REFIID riid, void** object) override {
    std::lock_guard lock(S().lock);
    if (!Usable("OpenSharedHandle")) return E_FAIL;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!Resource::Implements(riid)) return E_NOINTERFACE;
    if (const HRESULT hr = Injected("OpenSharedHandle"); FAILED(hr)) return hr;
    auto it = S().surfaces.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == S().surfaces.end() || !SameLuid(it->second.luid, luid_)) return E_INVALIDARG;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = it->second.width;
    desc.Height = it->second.height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = it->second.format;
    desc.SampleDesc = {1, 0};
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS;
    return HandOut(std::make_unique<Resource>(desc, D3D12_HEAP_TYPE_DEFAULT, it->second.storage), riid, object);
  }
  LUID HLY_D3D12_VALUE(GetAdapterLuid)() override {
    std::lock_guard lock(S().lock);
    Usable("GetAdapterLuid");
    return luid_;
  }

 private:
  LUID luid_;
};

// DXGI on Windows is the system's: the overlay reads adapters from it only to report a failed import.
#ifndef _WIN32
class DxgiAdapter final : public Com<IDXGIAdapter1, IDXGIAdapter, IDXGIObject, IUnknown> {
 public:
  HLY_INTERFACE_OF(IDXGIAdapter1);
  explicit DxgiAdapter(Adapter adapter) : Com("IDXGIAdapter1"), adapter_(std::move(adapter)) {}
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    std::lock_guard lock(S().lock);
    if (!Usable("GetDesc1")) return E_FAIL;
    if (desc == nullptr) return E_INVALIDARG;
    *desc = {};
    const std::size_t n = std::min<std::size_t>(adapter_.description.size(), 127);
    std::copy_n(adapter_.description.data(), n, desc->Description);
    desc->AdapterLuid = adapter_.luid;
    return S_OK;
  }

 private:
  Adapter adapter_;
};

class DxgiFactory final
    : public Com<IDXGIFactory4, IDXGIFactory3, IDXGIFactory2, IDXGIFactory1, IDXGIFactory, IDXGIObject, IUnknown> {
 public:
  HLY_INTERFACE_OF(IDXGIFactory4);
  // The adapter list is taken when the factory is made, as DXGI does.
  explicit DxgiFactory(std::vector<Adapter> adapters) : Com("IDXGIFactory4"), adapters_(std::move(adapters)) {}
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    std::lock_guard lock(S().lock);
    if (!Usable("EnumAdapters1")) return E_FAIL;
    if (adapter == nullptr) return DXGI_ERROR_INVALID_CALL;
    *adapter = nullptr;
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    void* out = nullptr;
    HandOut(std::make_unique<DxgiAdapter>(adapters_[index]), IID_IDXGIAdapter1, &out);
    *adapter = static_cast<IDXGIAdapter1*>(out);
    return S_OK;
  }

 private:
  std::vector<Adapter> adapters_;
};
#endif

}  // namespace

void SetAdapters(std::vector<Adapter> adapters) {
  std::lock_guard lock(S().lock);
  S().adapters = std::move(adapters);
}

ID3D12Device* CreateDevice(std::size_t adapterIndex) {
  std::lock_guard lock(S().lock);
  if (adapterIndex >= S().adapters.size()) return nullptr;
  void* out = nullptr;
  HandOut(std::make_unique<Device>(S().adapters[adapterIndex].luid), IidOf<ID3D12Device>(), &out);
  return static_cast<ID3D12Device*>(out);
}

void SetFault(Fault fault) {
  std::lock_guard lock(S().lock);
  S().fault = std::move(fault);
}

SharedSurface CreateSharedSurface(UINT width, UINT height, DXGI_FORMAT format, std::size_t adapterIndex) {
  std::lock_guard lock(S().lock);
  if (adapterIndex >= S().adapters.size() || width == 0 || height == 0) return {};
  SurfaceEntry entry;
  entry.storage = std::make_shared<Storage>();
  entry.storage->bytes.assign(std::size_t{width} * height * kTexelBytes, 0);
  entry.width = width;
  entry.height = height;
  entry.format = format;
  entry.luid = S().adapters[adapterIndex].luid;
  const std::uintptr_t value = S().nextHandle;
  S().nextHandle += 4;
  S().surfaces.emplace(value, std::move(entry));
  return {reinterpret_cast<HANDLE>(value), width, height};
}

bool WriteTexel(HANDLE handle, UINT x, UINT y, std::uint32_t bytes) {
  std::lock_guard lock(S().lock);
  auto it = S().surfaces.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == S().surfaces.end() || x >= it->second.width || y >= it->second.height) return false;
  std::memcpy(it->second.storage->bytes.data() + (std::size_t{y} * it->second.width + x) * kTexelBytes, &bytes,
              kTexelBytes);
  return true;
}

std::optional<std::uint32_t> ReadTexel(HANDLE handle, UINT x, UINT y) {
  std::lock_guard lock(S().lock);
  auto it = S().surfaces.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == S().surfaces.end() || x >= it->second.width || y >= it->second.height) return std::nullopt;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, it->second.storage->bytes.data() + (std::size_t{y} * it->second.width + x) * kTexelBytes,
              kTexelBytes);
  return bytes;
}

bool CloseSharedSurface(HANDLE handle) {
  std::lock_guard lock(S().lock);
  return S().surfaces.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
}

bool SameMemory(ID3D12Resource* a, ID3D12Resource* b) {
  std::lock_guard lock(S().lock);
  if (a == nullptr || b == nullptr) return false;
  const auto& ma = static_cast<Resource*>(a)->Memory();
  return ma != nullptr && ma == static_cast<Resource*>(b)->Memory();
}

void SetLag(std::optional<std::uint64_t> lag) {
  std::lock_guard lock(S().lock);
  S().lag = lag;
  if (lag && S().submitted > *lag) CompleteThroughLocked(S().submitted - *lag);
}

std::uint64_t SubmittedPosition() {
  std::lock_guard lock(S().lock);
  return S().submitted;
}

std::uint64_t CompletedPosition() {
  std::lock_guard lock(S().lock);
  return S().completed;
}

void CompleteThrough(std::uint64_t position) {
  std::lock_guard lock(S().lock);
  CompleteThroughLocked(position);
}

void CompleteAll() {
  std::lock_guard lock(S().lock);
  CompleteThroughLocked(S().submitted);
}

std::uint64_t TakeCopyCount() {
  std::lock_guard lock(S().lock);
  return std::exchange(S().copies, 0);
}

std::vector<LiveObject> LiveObjects() {
  std::lock_guard lock(S().lock);
  std::vector<LiveObject> live;
  for (const auto& object : S().objects) {
    if (object->References() > 0) live.push_back({object->Kind(), object->References()});
  }
  return live;
}

void Reset() {
  std::lock_guard lock(S().lock);
  S().pending.clear();
  S().objects.clear();
  S().surfaces.clear();
  S().adapters = DefaultAdapters();
  S().fault = nullptr;
  S().lag = 0;
  S().submitted = 0;
  S().completed = 0;
  S().copies = 0;
}

}  // namespace hly::standin::d3d12

#ifndef _WIN32
extern "C" HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  using namespace hly::standin::d3d12;
  std::lock_guard lock(S().lock);
  if (factory == nullptr) return DXGI_ERROR_INVALID_CALL;
  *factory = nullptr;
  if (const HRESULT hr = Injected("CreateDXGIFactory1"); FAILED(hr)) return hr;
  return HandOut(std::make_unique<DxgiFactory>(S().adapters), riid, factory);
}
#endif
