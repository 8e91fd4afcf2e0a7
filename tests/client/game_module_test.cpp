#include <Windows.h>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameModule.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using namespace Keel::Core;
using hly::test::GameImageBuilder;
using hly::test::ImagePlacement;
namespace win32 = hly::standin::win32;

class GameModuleTest : public hly::test::ClientFixture {};

TEST_F(GameModuleTest, RecordsBaseAndSizeFromThePeHeader) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Seal();
  EXPECT_FALSE(IsInGameModule(image.Base() + 0x1000));  // nothing recorded yet
  RecordGameModule();
  EXPECT_EQ(g_GameBase, image.Base());
  EXPECT_EQ(g_GameSize, 0x9600000u);
  EXPECT_TRUE(IsInGameModule(image.Base()));
  // The range is half open: with a size of 0x9600000 the last byte inside is at offset 0x95FFFFF,
  // and base plus size is already outside.
  EXPECT_TRUE(IsInGameModule(image.Base() + 0x95FFFFF));
  EXPECT_FALSE(IsInGameModule(image.Base() + 0x9600000));
  EXPECT_FALSE(IsInGameModule(image.Base() - 1));
}

TEST_F(GameModuleTest, CallTargetAtTheEdgeOfReachIsPatchedOneFurtherIsRefused) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Code(0x2000, {0xE8, 0, 0, 0, 0, 0xC3, 0x90, 0x90});
  image.Seal();
  const std::uint64_t site = image.Base() + 0x2000;
  // A rel32 call counts from the end of its five bytes, so site + 5 is the origin. The largest
  // displacement, 0x7FFFFFFF, is stored low byte first as FF FF FF 7F.
  ASSERT_TRUE(PatchCallRel32(site, site + 5 + 0x7FFFFFFF));
  const std::uint8_t want[5] = {0xE8, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_EQ(std::memcmp(image.At(0x2000), want, 5), 0);
  // One byte further does not fit a signed 32-bit displacement. The refusal must leave the earlier
  // patch whole, which the next comparison checks.
  EXPECT_FALSE(PatchCallRel32(site, site + 5 + 0x80000000ull));
  EXPECT_EQ(std::memcmp(image.At(0x2000), want, 5), 0);
  ASSERT_TRUE(PatchCallRel32(site, site + 5 - 0x80000000ull));  // the lowest displacement
  EXPECT_FALSE(PatchCallRel32(site, site + 5 - 0x80000001ull));
  // Patching has to open the page for writing, so this checks that the sealed execute-read
  // protection is back afterwards.
  EXPECT_EQ(win32::PageProtection(image.At(0x2000)), static_cast<DWORD>(PAGE_EXECUTE_READ));
}

TEST_F(GameModuleTest, FailedProtectionChangeCopiesNothing) {
  const std::uint8_t call[5] = {0xE8, 1, 2, 3, 4};
  const std::uint8_t bytes[5] = {0x90, 0x90, 0x90, 0x90, 0x90};
  std::uint8_t out[5] = {};
  {
    // Code in a view that reads but never becomes writable or executable.
    auto* site = static_cast<std::uint8_t*>(win32::MapReadOnlyView(call, 5));
    ASSERT_NE(site, nullptr);
    const auto address = reinterpret_cast<std::uint64_t>(site);
    EXPECT_FALSE(PatchCode(site, bytes, 5));
    // Reading code depends on the protection change too, so it fails here although the view itself
    // can be read.
    EXPECT_FALSE(ReadCode(site, out, 5));
    EXPECT_FALSE(PatchCallRel32(address, address + 0x1000));
    EXPECT_EQ(std::memcmp(site, call, 5), 0);
    // The buffer starts zeroed and the first code byte is 0xE8, so a zero shows that no copy
    // began.
    EXPECT_EQ(out[0], 0);
    win32::UnmapReadOnlyView(site);
  }
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Code(0x2000, {0xE8, 1, 2, 3, 4});
  image.Seal();
  EXPECT_TRUE(PatchCode(image.At(0x2000), bytes, 5));
  EXPECT_TRUE(ReadCode(image.At(0x2000), out, 5));
  // The image held 4 in this byte before the patch, so 0x90 shows the read returns the patched
  // code.
  EXPECT_EQ(out[4], 0x90);
}

TEST_F(GameModuleTest, NearStubSearchStaysWithinReachAndNeverBelowZero) {
  // The first address lies in the lowest 64 KiB, so its search has no room below; the second has
  // room on both sides.
  struct Case {
    std::uint64_t address;
  } cases[] = {{0x1000}, {0x7FFF00001234ull}};
  for (const Case& c : cases) {
    // Refusing every allocation makes the search run through all its candidates, and the recorded
    // attempts then show their full order.
    win32::SetVirtualAllocFault([](void*, SIZE_T) -> DWORD { return ERROR_INVALID_ADDRESS; });
    win32::RecordAllocations(true);
    EXPECT_EQ(AllocateNearStub(c.address, 32), nullptr);
    const auto attempts = win32::TakeAllocationAttempts();
    win32::ResetFaults();
    ASSERT_FALSE(attempts.empty());
    for (std::uintptr_t a : attempts) {
      // VirtualAlloc takes a null address as leave to choose any place, which could be out of
      // reach.
      ASSERT_NE(a, 0u);
      const std::int64_t distance = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(c.address);
      ASSERT_LE(distance, 0x7FFFFFFF) << std::hex << a;
      ASSERT_GE(distance, -0x7FFFFFFF) << std::hex << a;
    }
    // Nearest first, above and below alternately.
    const std::uint64_t start = c.address & ~std::uint64_t{0xFFFF};
    if (start != 0) {
      EXPECT_EQ(attempts[0], start);
      EXPECT_EQ(attempts[1], start + 0x10000);
      EXPECT_EQ(attempts[2], start - 0x10000);
    } else {
      // 0x1000 rounds down to 0, which is skipped, so only addresses above remain: 0x10000 up to
      // 0x80000000 in steps of 0x10000, which makes 32768.
      EXPECT_EQ(attempts[0], 0x10000u);
      EXPECT_EQ(attempts.size(), 32768u);
    }
  }
  void* stub = AllocateNearStub(0x7FFF00001234ull, 32);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(win32::PageProtection(stub), static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  FreeNearStub(stub);
  FreeNearStub(nullptr);
}

// Engine facade: functions, globals, fields and virtual calls through the image.
struct Vec3 {
  float x, y, z;
};
std::uint64_t GAME_CALL Add3(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return a + b + c; }
// Reads the 32-bit value at byte 8, directly behind the object's 8-byte table pointer.
std::uint32_t GAME_CALL Slot1(void* self, std::uint32_t k) { return *static_cast<std::uint32_t*>(static_cast<void*>(static_cast<char*>(self) + 8)) + k; }
Vec3* GAME_CALL Slot2(void*, Vec3* out, float s) {
  *out = {s, 2 * s, 3 * s};
  return out;
}

// A virtual returning a class type must name its hidden result buffer (VCallRet).
template <typename R>
concept GameModuleVCallable = requires(void* object) { Keel::Game::VCall<R>(object, 0); };
static_assert(GameModuleVCallable<std::uint32_t>);
static_assert(!GameModuleVCallable<Vec3>);

TEST_F(GameModuleTest, FacadeCallsFunctionsGlobalsFieldsAndVirtualsThroughTheImage) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Function(0x3000, reinterpret_cast<const void*>(&Add3));
  image.Global<std::uint32_t>(0x8000000, 77);
  // Slot 3 is left empty on purpose; the last call of the test goes through it.
  image.VTable(0x7000000, 4, {{1, reinterpret_cast<const void*>(&Slot1)}, {2, reinterpret_cast<const void*>(&Slot2)}});
  image.Seal();
  RecordGameModule();
  Keel::Game::GameFn<std::uint64_t(std::uint64_t, std::uint64_t, std::uint64_t)> add(0x3000);
  EXPECT_EQ(add(1, 2, 3), 6u);
  Keel::Game::GameGlobal<std::uint32_t> global(0x8000000);
  EXPECT_EQ(*global, 77u);
  struct Object {
    void* vtable;
    std::uint32_t value;
  } object{image.At(0x7000000), 40};
  Keel::Game::Field<std::uint32_t> value{8};
  EXPECT_EQ(value.Read(&object), 40u);
  value.Write(&object, 41);
  // The field was just raised from 40 to 41 and Slot1 adds its argument 1, giving 42.
  EXPECT_EQ(Keel::Game::VCall<std::uint32_t>(&object, 1, std::uint32_t{1}), 42u);
  Vec3 out{};
  EXPECT_EQ(Keel::Game::VCallRet<Vec3>(&object, 2, &out, 1.5f), &out);
  EXPECT_EQ(out.z, 4.5f);
  // An unplaced slot reaches the trap.
  Keel::Game::VCall<std::uint64_t>(&object, 3);
  EXPECT_EQ(hly::standin::TakeViolations("called unplaced slot 3").size(), 1u);
}

}  // namespace
