#include <Windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <polyhook2/Detour/x64Detour.hpp>

#include "hly/platform.h"
#include "hly/standin/win32.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using hly::test::GameImageBuilder;
using hly::test::ImagePlacement;
using hly::test::Prologue;

using Fn = std::uint64_t(GAME_CALL*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);

std::atomic<int> g_fakeCalls{0};
std::atomic<int> g_detourCalls{0};
std::uint64_t g_trampoline = 0;

std::uint64_t GAME_CALL Fake(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  g_fakeCalls++;
  return a * 1000 + b * 100 + c * 10 + d;
}

std::uint64_t GAME_CALL Detour(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  g_detourCalls++;
  return reinterpret_cast<Fn>(__atomic_load_n(&g_trampoline, __ATOMIC_ACQUIRE))(a, b, c, d) + 1;
}

struct CorpusCase {
  const char* name;
  Prologue prologue;
  bool absolute;
  const char* refusal;  // null: hooks
};

class DetourCorpus : public ::testing::TestWithParam<CorpusCase> {
 protected:
  void TearDown() override {
    PLH::x64Detour::forceAbsoluteModeForTesting(false);
    hly::standin::win32::ResetFaults();
  }
};

TEST_P(DetourCorpus, HookedCalledTrampolinedAndRestoredByteExactly) {
  const CorpusCase& c = GetParam();
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  constexpr std::uint64_t kOffset = 0x100000;
  image.Function(kOffset, reinterpret_cast<const void*>(&Fake), c.prologue);
  image.Seal();
  auto fn = image.At<std::remove_pointer_t<Fn>>(kOffset);
  PLH::x64Detour::forceAbsoluteModeForTesting(c.absolute);

  g_fakeCalls = 0;
  g_detourCalls = 0;
  const std::uint64_t expected = c.prologue == Prologue::Tiny ? 0 : 1234;
  EXPECT_EQ(fn(1, 2, 3, 4), expected);
  g_trampoline = 0;
  {
    PLH::x64Detour detour(reinterpret_cast<std::uint64_t>(fn), reinterpret_cast<std::uint64_t>(&Detour), &g_trampoline);
    const bool hooked = detour.hook();
    if (c.refusal != nullptr) {
      EXPECT_FALSE(hooked);
      EXPECT_NE(detour.refusalReason().find(c.refusal), std::string::npos) << detour.refusalReason();
      EXPECT_EQ(g_trampoline, 0u);
      EXPECT_TRUE(image.VerifyRestored().empty());
      return;
    }
    ASSERT_TRUE(hooked) << detour.refusalReason();
    EXPECT_EQ(detour.usedNearRelay(), !c.absolute);
    EXPECT_GE(detour.stolenLength(), c.absolute ? 14u : 5u);
    EXPECT_NE(g_trampoline, 0u);
    EXPECT_FALSE(image.VerifyRestored().empty());
    EXPECT_EQ(fn(1, 2, 3, 4), 1235u);
    EXPECT_EQ(fn(0, 0, 0, 9), 10u);  // EarlyJcc takes its other path with rcx = 0
    EXPECT_EQ(g_detourCalls, 2);
    EXPECT_TRUE(detour.unHook());
    EXPECT_TRUE(image.VerifyRestored().empty());
    EXPECT_EQ(fn(1, 2, 3, 4), 1234u);
    EXPECT_EQ(g_detourCalls, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prologues, DetourCorpus,
    ::testing::Values(CorpusCase{"HomeSpillNear", Prologue::HomeSpill, false, nullptr},
                      CorpusCase{"HomeSpillAbsolute", Prologue::HomeSpill, true, nullptr},
                      CorpusCase{"RipLoadNear", Prologue::RipLoad, false, nullptr},
                      CorpusCase{"EarlyJccNear", Prologue::EarlyJcc, false, nullptr},
                      CorpusCase{"EarlyJccAbsolute", Prologue::EarlyJcc, true, nullptr},
                      CorpusCase{"E9ThunkNear", Prologue::E9Thunk, false, nullptr},
                      CorpusCase{"E9ThunkAbsolute", Prologue::E9Thunk, true, nullptr},
                      CorpusCase{"CallRel32Near", Prologue::CallRel32, false, nullptr},
                      CorpusCase{"CallRel32Absolute", Prologue::CallRel32, true, nullptr},
                      CorpusCase{"TinyNear", Prologue::Tiny, false, "function ends"},
                      CorpusCase{"TinyAbsolute", Prologue::Tiny, true, "function ends"},
                      CorpusCase{"BackBranchNear", Prologue::BackBranch, false, "jumps back into the replaced range"},
                      CorpusCase{"BackBranchAbsolute", Prologue::BackBranch, true, "jumps into the replaced range"}),
    [](const auto& info) { return std::string(info.param.name); });

// Relocated code must compute what the original computes: each function's first bytes feed its
// result, so a wrong displacement, target or immediate shows as a wrong answer, not only as a crash.
constexpr std::uint64_t kCodeAt = 0x100000;
constexpr std::uint64_t kDataAt = 0x200000;
constexpr std::uint64_t kDataValue = 0x7F;  // also the compare's sign-extended immediate

// rel32 from the end of an instruction at [at, at + length) to `to`, all image offsets.
void PutRel32(std::vector<std::uint8_t>& c, std::uint64_t end, std::uint64_t to) {
  const auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(end));
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(rel) >> (8 * i)));
}

struct RelocationCase {
  const char* name;
  std::vector<std::uint8_t> (*code)();
  std::vector<std::uint64_t> inputs;  // rcx; rdx is 3
  const char* refusal;               // null: hooks in both modes; else refused in both, near mode for this
};

std::vector<std::uint8_t> RipLoadCode() {
  std::vector<std::uint8_t> c = {0x48, 0x8B, 0x05};  // mov rax, [rip+d]
  PutRel32(c, kCodeAt + 7, kDataAt);
  c.insert(c.end(), {0x48, 0x01, 0xC8, 0x48, 0x01, 0xD0, 0x48, 0x01, 0xC8, 0xC3});  // add rax, rcx; add rax, rdx; add rax, rcx
  return c;
}
std::vector<std::uint8_t> LeaCode() {
  std::vector<std::uint8_t> c = {0x48, 0x8D, 0x05};  // lea rax, [rip+d]
  PutRel32(c, kCodeAt + 7, kDataAt);
  c.insert(c.end(), {0x48, 0x8B, 0x00, 0x48, 0x01, 0xC8, 0x48, 0x01, 0xD0, 0xC3});  // mov rax, [rax]; add rax, rcx; add rax, rdx
  return c;
}
std::vector<std::uint8_t> CmpImm8Code() {
  // xor eax, eax; cmp qword [rip+d], 0x7F (the displacement counts from after the immediate);
  // sete al; add rax, rcx; add rax, rdx
  std::vector<std::uint8_t> c = {0x31, 0xC0, 0x48, 0x83, 0x3D};
  PutRel32(c, kCodeAt + 10, kDataAt);
  c.push_back(0x7F);
  c.insert(c.end(), {0x0F, 0x94, 0xC0, 0x48, 0x01, 0xC8, 0x48, 0x01, 0xD0, 0xC3});
  return c;
}
std::vector<std::uint8_t> ShortJzCode() {
  // test rcx, rcx; jz Z; lea rax, [rcx+7]; add rax, rdx; sub rax, 1; ret; int3; Z: mov eax, 42; ret
  return {0x48, 0x85, 0xC9, 0x74, 0x0E, 0x48, 0x8D, 0x41, 0x07, 0x48, 0x01, 0xD0, 0x48, 0x83, 0xE8,
          0x01, 0x90, 0xC3, 0xCC, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
}
std::vector<std::uint8_t> CallResultCode() {
  // call H; add rax, rcx; add rax, rdx; add rax, rcx; ret; int3; H: mov eax, 100; ret
  std::vector<std::uint8_t> c = {0xE8};
  PutRel32(c, kCodeAt + 5, kCodeAt + 16);
  c.insert(c.end(), {0x48, 0x01, 0xC8, 0x48, 0x01, 0xD0, 0x48, 0x01, 0xC8, 0xC3, 0xCC, 0xB8, 0x64, 0x00, 0x00, 0x00, 0xC3});
  return c;
}
std::vector<std::uint8_t> TailAfterReturnCode() {
  // xor eax, eax; L: inc rax; cmp rax, rcx; jb C; ret; nop; C: jmp L
  return {0x31, 0xC0, 0x48, 0xFF, 0xC0, 0x48, 0x39, 0xC8, 0x72, 0x02, 0xC3, 0x90, 0xEB, 0xF4};
}

void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }

class DetourRelocation : public ::testing::TestWithParam<RelocationCase> {
 protected:
  void TearDown() override { PLH::x64Detour::forceAbsoluteModeForTesting(false); }
};

TEST_P(DetourRelocation, TheTrampolineComputesWhatTheOriginalComputes) {
  const RelocationCase& c = GetParam();
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "near");
    GameImageBuilder image(GameImageBuilder::DefaultPlacement());
    image.Code(kCodeAt, c.code());
    image.Global<std::uint64_t>(kDataAt, kDataValue);
    image.Seal();
    auto fn = image.At<std::remove_pointer_t<Fn>>(kCodeAt);
    std::vector<std::uint64_t> want;
    for (std::uint64_t rcx : c.inputs) want.push_back(fn(rcx, 3, 0, 0));
    PLH::x64Detour::forceAbsoluteModeForTesting(absolute);
    g_trampoline = 0;
    g_detourCalls = 0;
    PLH::x64Detour detour(reinterpret_cast<std::uint64_t>(fn), reinterpret_cast<std::uint64_t>(&Detour), &g_trampoline);
    const bool hooked = detour.hook();
    if (c.refusal != nullptr) {
      EXPECT_FALSE(hooked);
      if (!absolute) {
        EXPECT_NE(detour.refusalReason().find(c.refusal), std::string::npos) << detour.refusalReason();
      }
      EXPECT_TRUE(image.VerifyRestored().empty());
      continue;
    }
    if (!hooked && absolute && detour.refusalReason().find("out of the trampoline's reach") != std::string::npos) {
      continue;  // the block found lies beyond the data's reach: refused, never relocated wrongly
    }
    ASSERT_TRUE(hooked) << detour.refusalReason();
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(fn(c.inputs[i], 3, 0, 0), want[i] + 1) << "rcx=" << c.inputs[i];
    }
    EXPECT_EQ(g_detourCalls, static_cast<int>(c.inputs.size()));
    EXPECT_TRUE(detour.unHook());
    EXPECT_TRUE(image.VerifyRestored().empty());
    for (std::size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(fn(c.inputs[i], 3, 0, 0), want[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DetourRelocation,
    ::testing::Values(RelocationCase{"RipRelativeLoad", &RipLoadCode, {0, 9}, nullptr},
                      RelocationCase{"RipRelativeLea", &LeaCode, {0, 9}, nullptr},
                      RelocationCase{"CompareMemoryWithImmediate", &CmpImm8Code, {0, 9}, nullptr},
                      RelocationCase{"ShortJzBothPaths", &ShortJzCode, {0, 5}, nullptr},
                      RelocationCase{"UsedCallResult", &CallResultCode, {0, 9}, nullptr},
                      RelocationCase{"BlockAfterTheReturnJumpsBack", &TailAfterReturnCode, {1, 4},
                                     "jumps back into the replaced range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Detour, RipRelativeDataOutOfTheTrampolinesReachIsRefused) {
  // An image beyond 2 GB of every mapping and of every block earlier tests left behind (an
  // absolute-mode trampoline may reuse any of them): the trampoline cannot reach its data.
  if (GameImageBuilder::DefaultPlacement() != ImagePlacement::PreferredBase) {
    GTEST_SKIP() << "the image's spot lies in the sanitizer's shadow";
  }
  GameImageBuilder image(ImagePlacement::NearAddress, reinterpret_cast<const void*>(std::uintptr_t{0x8000000000}));
  image.Function(0x100000, reinterpret_cast<const void*>(&Fake), Prologue::RipLoad);
  image.Seal();
  PLH::x64Detour::forceAbsoluteModeForTesting(true);
  std::uint64_t tramp = 0;
  PLH::x64Detour detour(image.Base() + 0x100000, reinterpret_cast<std::uint64_t>(&Detour), &tramp);
  EXPECT_FALSE(detour.hook());
  EXPECT_NE(detour.refusalReason().find("out of the trampoline's reach"), std::string::npos) << detour.refusalReason();
  PLH::x64Detour::forceAbsoluteModeForTesting(false);
  EXPECT_TRUE(image.VerifyRestored().empty());
}

// The relay block search: every candidate lies within reach of the target, whole block included,
// and none at 0; when none can be had the engine falls back to absolute mode.
TEST(Detour, RelayBlockSearchStaysWithinReachAndFallsBackToAbsoluteMode) {
  // Low memory, far from every block earlier tests left behind (they lie near the preferred base or
  // the libraries), so the search really runs; also application memory under every sanitizer.
  GameImageBuilder image(ImagePlacement::NearAddress, reinterpret_cast<const void*>(std::uintptr_t{0x40000000}));
  image.Function(0x100000, reinterpret_cast<const void*>(&Fake));
  image.Seal();
  const std::uint64_t target = image.Base() + 0x100000;
  namespace win32 = hly::standin::win32;
  win32::SetVirtualAllocFault([](void* at, SIZE_T) -> DWORD { return at != nullptr ? ERROR_INVALID_ADDRESS : 0; });
  win32::RecordAllocations(true);
  g_trampoline = 0;
  PLH::x64Detour detour(target, reinterpret_cast<std::uint64_t>(&Detour), &g_trampoline);
  ASSERT_TRUE(detour.hook()) << detour.refusalReason();
  auto attempts = win32::TakeAllocationAttempts();
  win32::ResetFaults();
  EXPECT_FALSE(detour.usedNearRelay());
  // Then anywhere, for absolute mode, unless a block from earlier hooks has a free slot.
  if (!attempts.empty() && attempts.back() == 0) attempts.pop_back();
  // Up and down, 64 KiB apart; down to the lowest block above 0, as the image lies low.
  ASSERT_GT(attempts.size(), 40000u);
  EXPECT_EQ(*std::min_element(attempts.begin(), attempts.end()), 0x10000u);
  for (std::uintptr_t a : attempts) {
    ASSERT_NE(a, 0u);
    const auto lowest = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(target);
    const auto highest = lowest + 0x10000;
    ASSERT_GE(lowest, -0x7FFFFFFF) << std::hex << a;
    ASSERT_LE(highest, 0x7FFFFFFF) << std::hex << a;
  }
  auto fn = image.At<std::remove_pointer_t<Fn>>(0x100000);
  EXPECT_EQ(fn(1, 2, 3, 4), 1235u);
  EXPECT_TRUE(detour.unHook());
  EXPECT_TRUE(image.VerifyRestored().empty());
  // No relay block is left in this region, so a repeated run searches again.
}

TEST(Detour, ProtectionFailureRefusesAndLeavesTheVariable) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Function(0x100000, reinterpret_cast<const void*>(&Fake));
  image.Seal();
  // The target's code in a view that reads but never becomes writable.
  std::uint8_t code[64];
  std::memcpy(code, image.At(0x100000), sizeof code);
  void* view = hly::standin::win32::MapReadOnlyView(code, sizeof code);
  ASSERT_NE(view, nullptr);
  std::uint64_t tramp = 0;
  PLH::x64Detour detour(reinterpret_cast<std::uint64_t>(view), reinterpret_cast<std::uint64_t>(&Detour), &tramp);
  EXPECT_FALSE(detour.hook());
  EXPECT_EQ(tramp, 0u);
  EXPECT_NE(detour.refusalReason().find("writable"), std::string::npos) << detour.refusalReason();
  EXPECT_EQ(std::memcmp(view, code, sizeof code), 0);
  hly::standin::win32::UnmapReadOnlyView(view);
}

TEST(Detour, CallsFromAnotherThreadSurviveHookUnhookToggling) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Function(0x100000, reinterpret_cast<const void*>(&Fake));
  image.Seal();
  auto fn = image.At<std::remove_pointer_t<Fn>>(0x100000);
  g_trampoline = 0;
  PLH::x64Detour detour(reinterpret_cast<std::uint64_t>(fn), reinterpret_cast<std::uint64_t>(&Detour), &g_trampoline);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread caller([&] {
    while (!stop) {
      const std::uint64_t r = fn(1, 2, 3, 4);
      if (r != 1234 && r != 1235) wrong++;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(detour.hook()) << detour.refusalReason();
    ASSERT_TRUE(detour.unHook());
  }
  stop = true;
  caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(image.VerifyRestored().empty());
}

}  // namespace
