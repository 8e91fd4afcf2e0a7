/*
 * Plays the engine's rendering interface for tests: it fills a fake image with a virtual table,
 * globals and functions, and records what is done through them. Calls from the image find their
 * data through g_state, while test code reads the same State through the FakeRhi object. A texture
 * starts with one reference in its counter word, callers lower that word themselves, and
 * ResourceRelease then checks it and drops the D3D12 resource. Misuse is reported as a violation
 * instead of stopping the test. The FakeRhi must outlive every call into the image's functions.
 */
#include "tests/support/game/FakeRhi.h"

#include <Windows.h>
#include <d3d12.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "hly/platform.h"
#include "hly/standin/d3d12.h"
#include "hly/standin/violations.h"

namespace hly::test {

namespace {

// Raw engine blocks; 16-byte aligned like the engine's allocations.
struct Block {
  // The size covers the furthest field written here: the platform-data pointer at 0x1D8 ends at
  // 0x1E0. Zero filling makes unset pointers read as null.
  alignas(16) std::uint8_t bytes[0x200]{};
};

std::uint32_t Counter(const void* texture) {
  auto* word = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(const_cast<void*>(texture)) +
                                                FakeRhi::kRefCountOffset);
  // Read atomically because holders of the texture may change the word on other threads without
  // taking the fake's lock. The result is the raw word; callers apply kRefCountMask.
  return std::atomic_ref<std::uint32_t>(*word).load();
}

template <typename T>
void Put(void* base, std::size_t offset, T value) {
  // Copying bytes allows a write at any offset of a raw block, whatever its alignment for T.
  std::memcpy(static_cast<std::uint8_t*>(base) + offset, &value, sizeof value);
}

template <typename T>
T Get(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof value);
  return value;
}

// Zero means that no RenderThread exists, which switches off the thread check in
// CreateTextureFromResource.
std::atomic<std::uint32_t> g_renderThread{0};

}  // namespace

struct FakeRhi::State {
  GameImageBuilder* image = nullptr;
  mutable std::mutex lock;
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  std::uintptr_t* global = nullptr;
  // Blocks are held by pointer so their addresses stay fixed while the vector grows. None is
  // removed before the State goes, so a released texture's address is not reused for a new one.
  std::vector<std::unique_ptr<Block>> blocks;  // instances, textures, resources, references, platform data
  struct TextureInfo {
    // Holds one D3D12 reference, taken in CreateTextureFromResource. It is null for textures from
    // GiveResource and after a release.
    ID3D12Resource* resource = nullptr;
    bool released = false;
    std::uint32_t thread = 0;
  };
  std::map<const void*, TextureInfo> textures;
  // Maps a reference block to the texture it points at now. The link lives only here; nothing is
  // written into the reference block itself.
  std::map<const void*, void*> references;
  std::vector<Create> creates;
  std::vector<Update> updates;
  std::vector<PresentCall> presents;
  bool failNext = false;
  void* instance = nullptr;

  void* NewBlock() {
    blocks.push_back(std::make_unique<Block>());
    return blocks.back()->bytes;
  }
  // Under the lock.
  void* NewTexture(ID3D12Resource* resource) {
    void* texture = NewBlock();
    // This first reference belongs to whoever receives the texture.
    Put<std::uint32_t>(texture, kRefCountOffset, 1);
    textures[texture] = {resource, false, GetCurrentThreadId()};
    return texture;
  }
};

namespace {

// The functions in the image are plain functions with no FakeRhi at hand, so they reach the state
// through this pointer. The constructor sets it last and the destructor clears it first.
FakeRhi::State* g_state = nullptr;

void GAME_CALL UpdateTextureReference(void*, void* commandList, void* reference, void* texture) {
  auto& s = *g_state;
  std::lock_guard guard(s.lock);
  // A wrong command list is reported but the update still goes ahead. The two checks below return
  // instead, leaving the reference as it was.
  if (commandList != s.image->At<void>(FakeRhi::kCommandListGlobal)) {
    hly::standin::ReportViolation("UpdateTextureReference with a command list other than the engine's");
  }
  auto ref = s.references.find(reference);
  if (ref == s.references.end()) {
    hly::standin::ReportViolation("UpdateTextureReference of an unknown texture reference");
    return;
  }
  // Null is accepted and leaves the reference pointing at nothing; only a real texture has to be
  // known and not yet released.
  if (texture != nullptr) {
    auto it = s.textures.find(texture);
    if (it == s.textures.end() || it->second.released) {
      hly::standin::ReportViolation("UpdateTextureReference to a released texture");
      return;
    }
  }
  ref->second = texture;
  s.updates.push_back({reference, texture, GetCurrentThreadId()});
}

ID3D12CommandQueue* GAME_CALL GetCommandQueue(void*) { return g_state->queue; }

ID3D12Device* GAME_CALL GetDevice(void*, std::uint32_t index) {
  if (index != 0) {
    hly::standin::ReportViolation("GetDevice with index " + std::to_string(index));
    return nullptr;
  }
  return g_state->device;
}

void** GAME_CALL CreateTextureFromResource(void*, void** out, std::uint32_t format, std::uint64_t flags,
                                           const void* clearBinding, ID3D12Resource* resource) {
  const std::uint32_t render = g_renderThread.load();
  // A call from the wrong thread is reported and then carried out as usual, so the test can go on.
  if (render != 0 && render != GetCurrentThreadId()) {
    hly::standin::ReportViolation("RHICreateTexture2DFromResource off the render thread");
  }
  auto& s = *g_state;
  std::lock_guard guard(s.lock);
  FakeRhi::Create call{format, flags, {}, resource, nullptr};
  if (clearBinding != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(clearBinding);
    // The 20 bytes are copied, so the record stays valid after the caller's clear value is gone.
    call.clearBinding.assign(bytes, bytes + 20);
  }
  if (resource == nullptr) hly::standin::ReportViolation("RHICreateTexture2DFromResource with a null resource");
  // The null test comes first, so a create with a null resource does not use up a failure asked
  // for by FailNextCreate. The exchange clears the flag, so one request fails one create.
  if (resource != nullptr && !std::exchange(s.failNext, false)) {
    resource->AddRef();
    call.texture = s.NewTexture(resource);
  }
  *out = call.texture;
  // Failed creates are recorded too, with a null texture.
  s.creates.push_back(std::move(call));
  return out;
}

void GAME_CALL ResourceRelease(void* resource, std::uint32_t offset, std::uint32_t count) {
  auto& s = *g_state;
  ID3D12Resource* d3d = nullptr;
  {
    std::lock_guard guard(s.lock);
    // The engine reads the counter at the offset it is given: another offset or count disposes of
    // nothing here (refused, so the texture stays live and shows as a leak too).
    if (offset != FakeRhi::kRefCountOffset) {
      hly::standin::ReportViolation("RHI resource release with offset " + std::to_string(offset));
      return;
    }
    if (count != 1) {
      hly::standin::ReportViolation("RHI resource release with count " + std::to_string(count));
      return;
    }
    auto it = s.textures.find(resource);
    if (it == s.textures.end()) {
      hly::standin::ReportViolation("RHI resource release of an unknown resource");
      return;
    }
    if (it->second.released) {
      hly::standin::ReportViolation("RHI resource release twice");
      return;
    }
    // The caller must have brought the count to zero before calling. The mask drops the top two
    // bits: 0x40000000 counts as zero, 0x40000001 as one.
    if ((Counter(resource) & FakeRhi::kRefCountMask) != 0) {
      hly::standin::ReportViolation("RHI resource release with references left");
      return;
    }
    it->second.released = true;  // the block stays, so a late use reads a zero count
    d3d = std::exchange(it->second.resource, nullptr);
  }
  // Dropped after the lock is gone, so nothing that the D3D12 release sets off can block on this
  // mutex, which a thread cannot take twice.
  if (d3d != nullptr) d3d->Release();
}

std::int32_t GAME_CALL GetSizeX(void* texture) {
  // Platform data starts with the width, then the height four bytes on. A texture without platform
  // data answers 0.
  const auto* data = Get<const std::int32_t*>(texture, FakeRhi::kTexturePlatformData);
  return data != nullptr ? data[0] : 0;
}

std::int32_t GAME_CALL GetSizeY(void* texture) {
  const auto* data = Get<const std::int32_t*>(texture, FakeRhi::kTexturePlatformData);
  return data != nullptr ? data[1] : 0;
}

std::int32_t GAME_CALL ViewportPresent(void* viewport, std::int32_t syncInterval) {
  std::lock_guard guard(g_state->lock);
  g_state->presents.push_back({viewport, syncInterval, GetCurrentThreadId()});
  return 0;
}

}  // namespace

FakeRhi::FakeRhi(GameImageBuilder& image) : state_(std::make_unique<State>()) {
  // Checked before anything is created, because a second fake would take over the g_state that the
  // first one's functions use.
  if (g_state != nullptr) throw std::logic_error("one FakeRhi at a time");
  auto& s = *state_;
  s.image = &image;
  s.device = hly::standin::d3d12::CreateDevice(0);
  D3D12_COMMAND_QUEUE_DESC desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
  if (s.device == nullptr || FAILED(s.device->CreateCommandQueue(&desc, IID_PPV_ARGS(&s.queue)))) {
    throw std::runtime_error("FakeRhi: no engine device or queue");
  }
  // Slots count from zero, so the highest one used, 176, needs a table of 177 entries.
  image.VTable(kRhiVtable, kSlotCreateTextureFromResource + 1,
               {{kSlotUpdateTextureReference, reinterpret_cast<const void*>(&UpdateTextureReference)},
                {kSlotGetCommandQueue, reinterpret_cast<const void*>(&GetCommandQueue)},
                {kSlotGetDevice, reinterpret_cast<const void*>(&GetDevice)},
                {kSlotCreateTextureFromResource, reinterpret_cast<const void*>(&CreateTextureFromResource)}});
  image.VTable(kTexture2DResourceVtable, 8, {});
  image.Global(kCommandListGlobal, std::array<std::uint64_t, 8>{});
  image.Function(kResourceRelease, reinterpret_cast<const void*>(&ResourceRelease));
  image.Function(kTextureGetSizeX, reinterpret_cast<const void*>(&GetSizeX));
  image.Function(kTextureGetSizeY, reinterpret_cast<const void*>(&GetSizeY));
  image.Function(kViewportPresent, reinterpret_cast<const void*>(&ViewportPresent));
  s.instance = InstanceWithTable(image.Base() + kRhiVtable);
  s.global = image.Global<std::uintptr_t>(kDynamicRhiGlobal, reinterpret_cast<std::uintptr_t>(s.instance));
  g_state = state_.get();
}

FakeRhi::~FakeRhi() {
  g_state = nullptr;
  auto& s = *state_;
  // Gives back the references of textures that were never released. Released ones have a null
  // resource by now, so none is dropped twice.
  for (auto& [texture, info] : s.textures) {
    if (info.resource != nullptr) info.resource->Release();
  }
  if (s.queue != nullptr) s.queue->Release();
  if (s.device != nullptr) s.device->Release();
}

void* FakeRhi::Instance() const { return state_->instance; }

void FakeRhi::SetGlobal(void* instance) { *state_->global = reinterpret_cast<std::uintptr_t>(instance); }

// Makes a block whose first word is the given table address. The global keeps its value until
// SetGlobal is called with the result.
void* FakeRhi::InstanceWithTable(std::uintptr_t vtable) {
  std::lock_guard guard(state_->lock);
  void* instance = state_->NewBlock();
  Put(instance, 0, vtable);
  return instance;
}

ID3D12Device* FakeRhi::Device() const { return state_->device; }
ID3D12CommandQueue* FakeRhi::Queue() const { return state_->queue; }
void* FakeRhi::CommandList() const { return state_->image->At<void>(kCommandListGlobal); }

std::optional<FakeRhi::Texture> FakeRhi::Describe(const void* texture) const {
  std::lock_guard guard(state_->lock);
  auto it = state_->textures.find(texture);
  if (it == state_->textures.end()) return std::nullopt;
  // The count is read from the block at this moment, so it includes changes that callers made
  // without going through the fake.
  return Texture{it->second.resource, Counter(texture) & kRefCountMask, it->second.released, it->second.thread};
}

std::size_t FakeRhi::LiveAliases() const {
  std::lock_guard guard(state_->lock);
  std::size_t n = 0;
  // A null resource rules out both released textures and those made by GiveResource.
  for (const auto& [texture, info] : state_->textures) n += info.resource != nullptr ? 1 : 0;
  return n;
}

std::vector<FakeRhi::Create> FakeRhi::Creates() const {
  std::lock_guard guard(state_->lock);
  return state_->creates;
}

void FakeRhi::FailNextCreate() {
  std::lock_guard guard(state_->lock);
  state_->failNext = true;
}

std::vector<FakeRhi::Update> FakeRhi::Updates() const {
  std::lock_guard guard(state_->lock);
  return state_->updates;
}

FakeRhi::TextureObject FakeRhi::MakeTexture(std::int32_t width, std::int32_t height) {
  void* texture = nullptr;
  {
    // The lock ends with this scope because GiveResource takes the same mutex, and holding it
    // across that call would deadlock.
    std::lock_guard guard(state_->lock);
    texture = state_->NewBlock();
  }
  return GiveResource(texture, width, height);
}

FakeRhi::TextureObject FakeRhi::GiveResource(void* texture, std::int32_t width, std::int32_t height) {
  auto& s = *state_;
  std::lock_guard guard(s.lock);
  TextureObject made;
  made.texture = texture;
  made.resource = s.NewBlock();
  // Registered without a D3D12 resource, so it can be the target of a reference but does not count
  // in LiveAliases.
  made.ownRhiTexture = s.NewTexture(nullptr);
  made.reference = s.NewBlock();
  void* platformData = s.NewBlock();
  Put<std::int32_t>(platformData, 0, width);
  Put<std::int32_t>(platformData, 4, height);
  // Both pointers lead to the same resource block.
  Put(made.texture, 0x110, made.resource);
  Put(made.texture, 0x118, made.resource);
  Put(made.texture, kTexturePlatformData, platformData);
  Put(made.resource, 0, s.image->Base() + kTexture2DResourceVtable);
  Put(made.resource, kResourceTextureRhi, made.ownRhiTexture);
  Put(made.resource, kResourceTextureReference, made.reference);
  // This entry is what makes UpdateTextureReference accept the reference; it starts out pointing
  // at the texture's own RHI texture.
  s.references[made.reference] = made.ownRhiTexture;
  return made;
}

void* FakeRhi::Referenced(const void* reference) const {
  std::lock_guard guard(state_->lock);
  auto it = state_->references.find(reference);
  return it != state_->references.end() ? it->second : nullptr;
}

std::vector<FakeRhi::PresentCall> FakeRhi::Presents() const {
  std::lock_guard guard(state_->lock);
  return state_->presents;
}

std::vector<std::string> FakeRhi::Verify() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> found;
  for (const auto& [texture, info] : state_->textures) {
    // ResourceRelease accepts only a masked count of zero, so a nonzero count here means the word
    // was changed after the release. Calling Verify again reports the same texture again.
    if (info.released && (Counter(texture) & kRefCountMask) != 0) {
      found.push_back("the counter of a released RHI texture changed after its release");
      hly::standin::ReportViolation(found.back());
    }
  }
  return found;
}

RenderThread::RenderThread(GameImageBuilder& image, void* viewport, std::int32_t syncInterval)
    : runner_(image.At<void>(FakeRhi::kViewportPresent),
              {reinterpret_cast<std::uintptr_t>(viewport), static_cast<std::uintptr_t>(syncInterval), 0, 0}) {
  // From here on, creates from any other thread are reported.
  g_renderThread.store(runner_.ThreadId());
}

RenderThread::~RenderThread() { g_renderThread.store(0); }

}  // namespace hly::test
