// The engine's D3D12 RHI fake, reached as the overlay reaches it: through the address book's raw
// image addresses and virtual slots, with aliases made on a render thread that enters through a
// detour of the viewport-present function.
#include <Windows.h>
#include <d3d12.h>

#include <gtest/gtest.h>
#include <polyhook2/Detour/x64Detour.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hly/platform.h"
#include "hly/standin/d3d12.h"
#include "hly/standin/violations.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using hly::test::FakeRhi;
using hly::test::GameImageBuilder;
using hly::test::RenderThread;

// Calls a virtual function by its index, without a class declaration: the object's first word
// points at the table, and the object itself goes first as the this argument. Nothing checks R and
// A against the real signature, so callers spell out the width of each number, as in
// std::uint32_t{0}.
template <typename R, typename... A>
R Slot(void* object, std::size_t slot, A... args) {
  auto* table = *reinterpret_cast<void* const* const*>(object);
  return reinterpret_cast<R(GAME_CALL*)(void*, A...)>(table[slot])(object, args...);
}

// Copies the bytes instead of casting the pointer, so neither alignment nor aliasing rules are
// broken at odd offsets. T must be trivially copyable.
template <typename T>
T Read(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof value);
  return value;
}

// The overlay's alias call: pixel format 2, flags 0x18, no clear-value binding.
void* Alias(void* rhi, ID3D12Resource* resource) {
  // Starts as a value that is neither null nor a texture, so a null result proves that the call
  // wrote it.
  void* out = reinterpret_cast<void*>(1);
  const std::uint8_t noBinding[20] = {};
  // The result comes back through a hidden pointer: &out is passed right after the object, and the
  // function answers that same address.
  void** answered = Slot<void**>(rhi, FakeRhi::kSlotCreateTextureFromResource, &out, std::uint32_t{2},
                                 std::uint64_t{0x18}, static_cast<const void*>(noBinding), resource);
  EXPECT_EQ(answered, &out);
  return out;
}

// The reference adds nothing to the texture's count, since an alias still stands at 1 after being
// put in. Whoever swaps an alias out must therefore drop it separately.
void UpdateReference(void* rhi, void* commandList, void* reference, void* texture) {
  Slot<void>(rhi, FakeRhi::kSlotUpdateTextureReference, commandList, reference, texture);
}

// Drops one reference as the overlay does; the engine routine disposes of the texture at the last.
void DropReference(GameImageBuilder& image, void* texture) {
  auto* word = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(texture) + FakeRhi::kRefCountOffset);
  const std::uint32_t old = std::atomic_ref<std::uint32_t>(*word).fetch_sub(1);
  // fetch_sub answers the value before the subtraction, so a masked 1 means this call took the
  // last reference; from 2 it would leave 1 and dispose of nothing. The mask keeps the word's
  // other bits out of the comparison.
  if ((old & FakeRhi::kRefCountMask) == 1) {
    using Release = void(GAME_CALL*)(void*, std::uint32_t, std::uint32_t);
    // Called only once the counter has reached zero, because the routine reports a resource that
    // still has references.
    image.At<std::remove_pointer_t<Release>>(FakeRhi::kResourceRelease)(texture, FakeRhi::kRefCountOffset, 1);
  }
}

class FakeRhiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hly::standin::ClearViolations();
    // The fake is built into the image before Seal, and the instance is then read from the image's
    // global, as the overlay finds it.
    rhi_.emplace(image_);
    image_.Seal();
    instance_ = reinterpret_cast<void*>(*image_.At<std::uintptr_t>(FakeRhi::kDynamicRhiGlobal));
  }
  void TearDown() override {
    // Verify needs the fake alive, while the loop over violations runs after its destruction, so
    // anything reported on the way down also fails the test.
    EXPECT_TRUE(rhi_->Verify().empty());
    rhi_.reset();
    for (const auto& v : hly::standin::Violations()) ADD_FAILURE() << "violation: " << v;
    hly::standin::ClearViolations();
    hly::standin::d3d12::Reset();
  }
  ID3D12Resource* OpenSurface(UINT width, UINT height) {
    const auto surface = hly::standin::d3d12::CreateSharedSurface(width, height);
    ID3D12Resource* resource = nullptr;
    EXPECT_EQ(rhi_->Device()->OpenSharedHandle(surface.handle, IID_PPV_ARGS(&resource)), S_OK);
    // The opened resource does not need the shared handle any more. The caller owns the one
    // reference returned and must release it.
    hly::standin::d3d12::CloseSharedSurface(surface.handle);
    return resource;
  }
  // Release answers the count left after it, which is the count before this AddRef. The number is
  // exact only while no other thread changes it.
  static ULONG References(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  // Optional, so that it can be built in SetUp after old violations are cleared and destroyed in
  // the middle of TearDown. image_ is declared before it and outlives it.
  std::optional<FakeRhi> rhi_;
  void* instance_ = nullptr;
};

TEST_F(FakeRhiTest, TheAddressBookReachesTheRhiItsDeviceAndQueueAndATexturesResource) {
  ASSERT_EQ(instance_, rhi_->Instance());
  EXPECT_EQ(Read<std::uintptr_t>(instance_, 0), image_.Base() + FakeRhi::kRhiVtable);
  EXPECT_EQ(Slot<ID3D12Device*>(instance_, FakeRhi::kSlotGetDevice, std::uint32_t{0}), rhi_->Device());
  EXPECT_EQ(Slot<ID3D12CommandQueue*>(instance_, FakeRhi::kSlotGetCommandQueue), rhi_->Queue());
  EXPECT_EQ(Slot<ID3D12Device*>(instance_, FakeRhi::kSlotGetDevice, std::uint32_t{1}), nullptr);
  EXPECT_EQ(hly::standin::TakeViolations("GetDevice with index 1").size(), 1u);

  // The texture's resource is an FTexture2DResource whose reference points at its own RHI texture;
  // both size accessors read the declared size from the platform data.
  const auto texture = rhi_->MakeTexture(512, 384);
  void* resource = Read<void*>(texture.texture, 0x110);
  EXPECT_EQ(resource, texture.resource);
  EXPECT_EQ(Read<void*>(texture.texture, 0x118), texture.resource);
  EXPECT_EQ(Read<std::uintptr_t>(resource, 0), image_.Base() + FakeRhi::kTexture2DResourceVtable);
  EXPECT_EQ(Read<void*>(resource, FakeRhi::kResourceTextureRhi), texture.ownRhiTexture);
  EXPECT_EQ(rhi_->Referenced(Read<void*>(resource, FakeRhi::kResourceTextureReference)), texture.ownRhiTexture);
  // A new texture's own RHI texture holds one reference; the misuse test relies on that when it
  // releases one too early.
  EXPECT_EQ(rhi_->Describe(texture.ownRhiTexture)->count, 1u);
  using Size = std::int32_t(GAME_CALL*)(void*);
  EXPECT_EQ(image_.At<std::remove_pointer_t<Size>>(FakeRhi::kTextureGetSizeX)(texture.texture), 512);
  EXPECT_EQ(image_.At<std::remove_pointer_t<Size>>(FakeRhi::kTextureGetSizeY)(texture.texture), 384);

  // What the global holds can be changed to a refused RHI.
  void* other = rhi_->InstanceWithTable(0x1234);
  rhi_->SetGlobal(other);
  EXPECT_EQ(Read<std::uintptr_t>(reinterpret_cast<void*>(*image_.At<std::uintptr_t>(FakeRhi::kDynamicRhiGlobal)), 0),
            0x1234u);
  rhi_->SetGlobal(nullptr);
  EXPECT_EQ(*image_.At<std::uintptr_t>(FakeRhi::kDynamicRhiGlobal), 0u);
}

// The overlay's present, on the render thread through a detour of the viewport-present function.
struct PresentWork {
  void* rhi = nullptr;
  void* commandList = nullptr;
  void* reference = nullptr;
  ID3D12Resource* surface = nullptr;
  // Written by the detour on the render thread without a lock, so the test reads it only after
  // Present has returned or the thread has stopped.
  void* alias = nullptr;
  void* release = nullptr;  // the engine's disposal routine
};
// A detour is a plain function with the signature of the one it replaces, so test state reaches it
// through this pointer. It must be set before the hook goes in and stay valid until the hook is
// out.
PresentWork* g_work = nullptr;
// Filled in by hook() with the address that runs the original function; the detours call through
// it.
std::uint64_t g_presentTrampoline = 0;

// The alias is in the texture reference before the game's own present runs. That present is
// reached through the trampoline, because calling the hooked address would enter this detour
// again.
std::int32_t GAME_CALL PresentDetour(void* viewport, std::int32_t syncInterval) {
  g_work->alias = Alias(g_work->rhi, g_work->surface);
  UpdateReference(g_work->rhi, g_work->commandList, g_work->reference, g_work->alias);
  return reinterpret_cast<std::int32_t(GAME_CALL*)(void*, std::int32_t)>(g_presentTrampoline)(viewport, syncInterval);
}

TEST_F(FakeRhiTest, AnAliasMadeOnTheRenderThreadHoldsItsSurfaceUntilItsLastReferenceIsDisposedOf) {
  const auto texture = rhi_->MakeTexture(64, 32);
  ID3D12Resource* surface = OpenSurface(64, 32);
  PresentWork work{instance_, rhi_->CommandList(), texture.reference, surface, nullptr};
  g_work = &work;
  PLH::x64Detour detour(image_.Base() + FakeRhi::kViewportPresent, reinterpret_cast<std::uint64_t>(&PresentDetour),
                        &g_presentTrampoline);
  ASSERT_TRUE(detour.hook()) << detour.refusalReason();
  int viewport = 0;
  {
    // The block ends this thread's life before unHook puts the original code back.
    RenderThread render(image_, &viewport, 1);
    render.Present();
    const DWORD renderThread = render.ThreadId();

    const auto presents = rhi_->Presents();
    ASSERT_EQ(presents.size(), 1u) << "the game's present still ran, after the detour";
    EXPECT_EQ(presents[0].viewport, &viewport);
    EXPECT_EQ(presents[0].syncInterval, 1);
    EXPECT_EQ(presents[0].thread, renderThread);
    const auto creates = rhi_->Creates();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].format, 2u);
    EXPECT_EQ(creates[0].flags, 0x18u);
    EXPECT_EQ(creates[0].clearBinding, std::vector<std::uint8_t>(20, 0));
    EXPECT_EQ(creates[0].resource, surface);
    ASSERT_NE(work.alias, nullptr);
    EXPECT_EQ(creates[0].texture, work.alias);
    const auto alias = rhi_->Describe(work.alias);
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(alias->count, 1u);
    EXPECT_EQ(alias->thread, renderThread);
    EXPECT_EQ(rhi_->Referenced(texture.reference), work.alias);
    EXPECT_EQ(rhi_->Updates().back().thread, renderThread);

    // Made elsewhere while the engine renders: a fault.
    void* offThread = Alias(instance_, surface);
    EXPECT_EQ(hly::standin::TakeViolations("RHICreateTexture2DFromResource off the render thread").size(), 1u);
    DropReference(image_, offThread);
  }
  ASSERT_TRUE(detour.unHook());
  EXPECT_TRUE(image_.VerifyRestored().empty());

  // The alias holds the surface: the overlay's own reference goes, the resource stays.
  EXPECT_EQ(References(surface), 2u);
  surface->Release();
  // The texture's own RHI texture goes back in first, so the reference never points at a released
  // alias.
  UpdateReference(instance_, rhi_->CommandList(), texture.reference, texture.ownRhiTexture);
  EXPECT_EQ(rhi_->Referenced(texture.reference), texture.ownRhiTexture);
  EXPECT_EQ(rhi_->LiveAliases(), 1u);
  DropReference(image_, work.alias);
  // The fake keeps its record of a released texture, so Describe still answers and later misuse
  // can be recognised.
  EXPECT_TRUE(rhi_->Describe(work.alias)->released);
  EXPECT_EQ(rhi_->LiveAliases(), 0u);
  EXPECT_TRUE(hly::standin::d3d12::LiveObjects().size() == 2u) << "only the engine's device and queue remain";
  g_work = nullptr;
}

// Each free-running present swaps a fresh alias in and disposes of the one before, while the game
// thread reads the RHI and puts the texture's own RHI texture back now and then.
std::int32_t GAME_CALL SwappingPresentDetour(void* viewport, std::int32_t syncInterval) {
  // Held until the new alias is in the reference; dropping it sooner would leave the reference on
  // a released texture for a moment.
  void* previous = g_work->alias;
  g_work->alias = Alias(g_work->rhi, g_work->surface);
  UpdateReference(g_work->rhi, g_work->commandList, g_work->reference, g_work->alias);
  if (previous != nullptr) {
    auto* word = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(previous) + FakeRhi::kRefCountOffset);
    if ((std::atomic_ref<std::uint32_t>(*word).fetch_sub(1) & FakeRhi::kRefCountMask) == 1) {
      using Release = void(GAME_CALL*)(void*, std::uint32_t, std::uint32_t);
      // Same steps as DropReference, but through the address stored in g_work, since the test's
      // image is out of reach here.
      reinterpret_cast<Release>(g_work->release)(previous, FakeRhi::kRefCountOffset, 1);
    }
  }
  return reinterpret_cast<std::int32_t(GAME_CALL*)(void*, std::int32_t)>(g_presentTrampoline)(viewport, syncInterval);
}

TEST_F(FakeRhiTest, FreeRunningPresentsWhileTheGameThreadUsesTheRhi) {
  const auto texture = rhi_->MakeTexture(16, 16);
  ID3D12Resource* surface = OpenSurface(16, 16);
  PresentWork work{instance_, rhi_->CommandList(), texture.reference, surface, nullptr};
  // Needed before the hook goes in, because the second present already disposes of the first one's
  // alias.
  work.release = image_.At<void>(FakeRhi::kResourceRelease);
  g_work = &work;
  PLH::x64Detour detour(image_.Base() + FakeRhi::kViewportPresent,
                        reinterpret_cast<std::uint64_t>(&SwappingPresentDetour), &g_presentTrampoline);
  ASSERT_TRUE(detour.hook()) << detour.refusalReason();
  int viewport = 0;
  {
    RenderThread render(image_, &viewport, 0);
    render.FreeRun(2000);
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(Slot<ID3D12Device*>(instance_, FakeRhi::kSlotGetDevice, std::uint32_t{0}), rhi_->Device());
      EXPECT_EQ(Slot<ID3D12CommandQueue*>(instance_, FakeRhi::kSlotGetCommandQueue), rhi_->Queue());
      // Runs six times, at i = 0, 50, 100, 150, 200 and 250. The alias it displaces is not lost:
      // the detour finds the previous one in g_work, not in the reference, and drops it at the
      // next present.
      if (i % 50 == 0) UpdateReference(instance_, rhi_->CommandList(), texture.reference, texture.ownRhiTexture);
      EXPECT_NE(rhi_->Referenced(texture.reference), nullptr);
      std::this_thread::yield();
    }
    while (rhi_->Presents().size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopped before the hook is removed and work.alias is read, since one more present would
    // replace that alias.
    render.Stop();
  }
  ASSERT_TRUE(detour.unHook());
  const auto presents = rhi_->Presents();
  for (const auto& create : rhi_->Creates()) EXPECT_EQ(rhi_->Describe(create.texture)->thread, presents[0].thread);
  EXPECT_EQ(rhi_->LiveAliases(), 1u) << "every alias but the last was disposed of";
  // No later present disposes of the last alias, so the test does it, again after pointing the
  // reference elsewhere.
  UpdateReference(instance_, rhi_->CommandList(), texture.reference, texture.ownRhiTexture);
  DropReference(image_, work.alias);
  EXPECT_EQ(rhi_->LiveAliases(), 0u);
  surface->Release();
  g_work = nullptr;
}

TEST_F(FakeRhiTest, MisuseOfTexturesReferencesAndTheReleaseRoutineIsNamed) {
  using ReleaseFn = void(GAME_CALL*)(void*, std::uint32_t, std::uint32_t);
  // Calls the engine routine directly, without lowering the counter first as DropReference does,
  // so that wrong calls can be made on purpose.
  auto release = [&](void* resource, std::uint32_t offset = FakeRhi::kRefCountOffset, std::uint32_t count = 1) {
    image_.At<std::remove_pointer_t<ReleaseFn>>(FakeRhi::kResourceRelease)(resource, offset, count);
  };
  const auto texture = rhi_->MakeTexture(8, 8);
  ID3D12Resource* surface = OpenSurface(8, 8);
  int stranger = 0;
  struct Case {
    const char* violation;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"RHI resource release with references left", [&] { release(texture.ownRhiTexture); }},
      {"RHI resource release of an unknown resource", [&] { release(&stranger); }},
      {"RHI resource release with offset 16",
       [&] {
         void* alias = Alias(instance_, surface);
         DropReference(image_, alias);  // released properly
         void* another = Alias(instance_, surface);
         *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(another) + 8) = 0;
         // The counter was set to 0 by hand, so the offset is the only fault. The release is
         // refused, which leaves this alias alive for the count at the end of the test.
         release(another, 16);
       }},
      {"RHI resource release twice",
       [&] {
         void* alias = Alias(instance_, surface);
         DropReference(image_, alias);
         // DropReference has already disposed of the alias, so this call is the second release.
         release(alias);
       }},
      {"UpdateTextureReference with a command list other than the engine's",
       [&] { UpdateReference(instance_, &stranger, texture.reference, texture.ownRhiTexture); }},
      {"UpdateTextureReference of an unknown texture reference",
       [&] { UpdateReference(instance_, rhi_->CommandList(), &stranger, texture.ownRhiTexture); }},
      {"UpdateTextureReference to a released texture",
       [&] {
         void* alias = Alias(instance_, surface);
         DropReference(image_, alias);
         UpdateReference(instance_, rhi_->CommandList(), texture.reference, alias);
       }},
      {"RHICreateTexture2DFromResource with a null resource", [&] { EXPECT_EQ(Alias(instance_, nullptr), nullptr); }},
      {"the counter of a released RHI texture changed after its release",
       [&] {
         void* alias = Alias(instance_, surface);
         DropReference(image_, alias);
         *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(alias) + 8) = 1;  // a late AddRef
         // Verify is what notices the change and reports it. The counter then goes back to 0, so
         // that the Verify in TearDown finds nothing.
         EXPECT_EQ(rhi_->Verify().size(), 1u);
         *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(alias) + 8) = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.violation);
    c.act();
    EXPECT_EQ(hly::standin::TakeViolations(c.violation).size(), 1u);
    // Each case must cause its named violation once and no other; a leftover would also spoil the
    // cases after it, which share the texture and the surface.
    EXPECT_TRUE(hly::standin::Violations().empty());
  }
  EXPECT_EQ(rhi_->Referenced(texture.reference), texture.ownRhiTexture) << "a refused update changes nothing";

  // A failed create answers null and takes no reference.
  rhi_->FailNextCreate();
  // Compared with itself instead of a fixed number, because an alias left over from the cases
  // still holds the surface.
  const ULONG before = References(surface);
  EXPECT_EQ(Alias(instance_, surface), nullptr);
  EXPECT_EQ(References(surface), before);
  // The one alias left (released with offset 16 refused) still holds its surface until the fake goes.
  EXPECT_EQ(rhi_->LiveAliases(), 1u);
  surface->Release();
}

}  // namespace
