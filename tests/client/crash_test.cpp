// The crash handler with real faults in the fake game image: access-violation reports, the repeat
// limit, Blueprint frames found through registers, the fatal line of an unhandled fault, and the
// guarded read.
#include <Windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "client/engine/game/CrashHandler.h"
#include "hly/platform.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/overlay/FakeOverlay.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

using hly::test::GameImageBuilder;
using Keel::Core::CrashHandler;
using Keel::Core::SafeReadBytes;
namespace ue = hly::standin::ue;

// `mov eax, [rcx]; ret`: reads the address it is given.
constexpr std::uint64_t kFaultSite = 0x1234;
// The same three bytes as at kFaultSite, 12 bytes further on. A fault here gives the handler a
// different instruction address, which ends a run of repeats at kFaultSite.
constexpr std::uint64_t kOtherSite = 0x1240;
using Reader = int(GAME_CALL*)(const void*);

// Plain globals, because SkipImageFault is a bare callback with no argument for the fixture. SetUp
// fills both before it registers the callback.
std::uintptr_t g_imageBase = 0;
std::uintptr_t g_imageSize = 0;

// After the crash handler has reported, steps over the 2-byte load so the test goes on.
LONG WINAPI SkipImageFault(EXCEPTION_POINTERS* p) {
  const auto rip = static_cast<std::uintptr_t>(p->ContextRecord->Rip);
  // The range is half open, from the base up to but not including base plus size. A fault
  // elsewhere, or another exception code, is passed on, so a real failure in the test code is not
  // stepped over.
  if (p->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rip < g_imageBase ||
      rip >= g_imageBase + g_imageSize) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // 8B 01 is two bytes long, so a fault at 0x1234 resumes at the C3 (ret) at 0x1236. The load
  // never happened and eax holds whatever was there before, so callers must not use the returned
  // value.
  p->ContextRecord->Rip += 2;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Points at the fixture's own capture. SetUp sets it again for each test, and PrintLinesFilter
// reads it without a null check, so the filter may be installed only after SetUp.
const ue::CaptureDevice* g_capture = nullptr;

// The filter that was there before the crash handler: it shows what was logged (death tests read
// stderr) and lets the process go down.
LONG WINAPI PrintLinesFilter(EXCEPTION_POINTERS*) {
  // The captured text is UTF-16 and is converted for stderr. The flush that follows matters
  // because the process is about to end.
  for (const auto& line : g_capture->Lines()) std::fprintf(stderr, "%s", hly::Utf16ToUtf8(line.text).c_str());
  std::fflush(stderr);
  // Continuing the search leaves the exception unhandled, which ends the process as EXPECT_DEATH
  // requires.
  return EXCEPTION_CONTINUE_SEARCH;
}

// Fixture that puts two faulting functions into a fake image and installs the crash handler in
// front of a handler that steps over the fault. A test can therefore read a bad address, carry on,
// and look at the lines that were logged.
class CrashTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    image_.emplace(GameImageBuilder::DefaultPlacement());
    image_->Code(kFaultSite, {0x8B, 0x01, 0xC3});
    image_->Code(kOtherSite, {0x8B, 0x01, 0xC3});
    // These are the last eight bytes of the page 0x2000 to 0x2FFF. Stored little endian, the value
    // begins with 0x88, and the byte at 0x2FFC is 0x44; the guarded read test relies on both.
    image_->Global<std::uint64_t>(0x2FF8, 0x1122334455667788);  // its page is followed by an unplaced one
    image_->Seal();
    g_imageBase = image_->Base();
    g_imageSize = GameImageBuilder::kSizeOfImage;
    g_capture = &capture_;
    Keel::Core::RecordGameModule();
    CrashHandler::Install();
    // A first argument of 0 adds this handler at the end of the vectored list, so the crash
    // handler reports first. At the front it would resume execution at once, and nothing would be
    // logged.
    skipper_ = AddVectoredExceptionHandler(0, &SkipImageFault);
  }
  void TearDown() override {
    // Both handlers go before the image they serve is destroyed. Some tests have already called
    // Remove, so it runs a second time here.
    RemoveVectoredExceptionHandler(skipper_);
    CrashHandler::Remove();
    image_.reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  // Calls the bytes at the site as a function. The first argument travels in rcx, so the address
  // shows up both as the accessed address and as rcx in the register line.
  void ReadAt(std::uint64_t site, std::uintptr_t address) {
    reinterpret_cast<Reader>(image_->Base() + site)(reinterpret_cast<const void*>(address));
  }
  // Keeps the lines that begin with the prefix; rfind with position 0 can match nowhere else. One
  // report writes several lines, so counting "AV at" lines counts reports.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // Optional so that SetUp can build it after the base fixture is ready and TearDown can destroy
  // it before the base fixture is torn down.
  std::optional<GameImageBuilder> image_;
  PVOID skipper_ = nullptr;
};

TEST_F(CrashTest, AFaultInImageCodeIsReportedWithItsGameAddressStackAndRegisters) {
  ReadAt(kOtherSite, 0x20);  // the repeat filter starts from another address
  ClearLines();
  ReadAt(kFaultSite, 0x10);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  // The second number is 0x140000000 + 0x1234. It is written out and not computed from
  // image_->Base(), so the expected text does not change with the place the image was loaded.
  EXPECT_EQ(lines[0], "0|[CRASH] AV at exe+0x1234@0x140001234 accessing 0x10");
  EXPECT_EQ(lines[1].rfind("0|[STACK:CRASH] ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("0|[CRASH] regs rax=0x", 0), 0u);
  // The spaces on both sides make this match the whole value; 0x100 would not pass.
  EXPECT_NE(lines[2].find(" rcx=0x10 "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("0|[CRASH] regs r8=0x", 0), 0u);
  EXPECT_EQ(lines[4], "0|[CRASH] No live Kismet frame in registers. Not a Blueprint-VM crash");
  EXPECT_TRUE(CrashHandler::Installed());
}

// The limit applies to repeats of one instruction address, not to all faults. Five faults at
// 0x1234 give four reports; one at 0x1240 then breaks the run, and the next at 0x1234 is reported
// again.
TEST_F(CrashTest, OneInstructionFaultingFiveTimesIsReportedFourTimesUntilAnotherAddressFaults) {
  ReadAt(kOtherSite, 0x20);
  ClearLines();
  for (int i = 0; i < 5; ++i) ReadAt(kFaultSite, 0x10);
  EXPECT_EQ(Starting("0|[CRASH] AV at ").size(), 4u);
  ClearLines();
  ReadAt(kOtherSite, 0x30);
  ReadAt(kFaultSite, 0x40);
  EXPECT_EQ(Starting("0|[CRASH] AV at "),
            (std::vector<std::string>{"0|[CRASH] AV at exe+0x1240@0x140001240 accessing 0x30",
                                      "0|[CRASH] AV at exe+0x1234@0x140001234 accessing 0x40"}));
}

TEST_F(CrashTest, OtherExceptionsAndRemovedHandlersReportNothing) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_BREAKPOINT;
  record.ExceptionAddress = reinterpret_cast<PVOID>(image_->Base() + kFaultSite);
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  EXPECT_EQ(CrashHandler::OnAccessViolation(&pointers), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_TRUE(Lines().empty());

  // The count is optional. Without one, the comparison after the second Install sees two empty
  // values, and the check for one handler fewer is skipped.
  const std::optional<std::size_t> handlers = hly::test::StandInVectoredHandlers();
  CrashHandler::Install();  // a second install changes nothing
  EXPECT_EQ(hly::test::StandInVectoredHandlers(), handlers);
  // A single Remove undoes both Install calls: the count must fall by exactly one.
  CrashHandler::Remove();
  if (handlers) {
    EXPECT_EQ(hly::test::StandInVectoredHandlers(), *handlers - 1);
  }
  // SetUnhandledExceptionFilter returns the filter it replaces, so passing null reads the current
  // one.
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr) << "the previous filter (none) is back";
  // The skipper is still registered, so these reads return. Two different sites are used so that
  // the repeat limit cannot be the reason for the silence.
  ReadAt(kOtherSite, 0x20);
  ReadAt(kFaultSite, 0x10);
  EXPECT_TRUE(Lines().empty());
}

// Faults outside the game image: in another module its file name and offset, elsewhere the bare
// address; a record with one parameter accesses 0.
TEST_F(CrashTest, AddressesOutsideTheImageAndShortRecords) {
  hly::test::Sandbox sandbox;
  sandbox.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO).string(), u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll");
  HMODULE module = LoadLibraryExW(reinterpret_cast<LPCWSTR>(u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll"), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  const auto inModule = reinterpret_cast<std::uintptr_t>(GetProcAddress(module, "HalyardCefUnreal_Teardown"));
  ASSERT_NE(inModule, 0u);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(reinterpret_cast<LPCVOID>(inModule), &info, sizeof info), 0u);
  // The allocation base of the exported function's memory serves as the module base, and the
  // expected offset is counted from it.
  const std::uintptr_t moduleBase = reinterpret_cast<std::uintptr_t>(info.AllocationBase);

  const auto heap = std::make_unique<std::uint8_t[]>(64);
  const auto outside = reinterpret_cast<std::uintptr_t>(heap.get());
  struct Case {
    std::uintptr_t address;
    // How many ExceptionInformation entries count as valid. Both cases store 0x99 in entry 1, but
    // with one parameter it must be ignored and 0x0 reported.
    DWORD parameters;
    std::string line;
  } cases[] = {
      {inModule, 1, "0|[CRASH] AV at HalyardCef.dll+" + hly::test::Hex(inModule - moduleBase) + " accessing 0x0"},
      {outside, 2, "0|[CRASH] AV at " + hly::test::Hex(outside) + " (not in module) accessing 0x99"},
  };
  for (const Case& c : cases) {
    ClearLines();
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<PVOID>(c.address);
    record.NumberParameters = c.parameters;
    record.ExceptionInformation[0] = 0;
    record.ExceptionInformation[1] = 0x99;
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    EXPECT_EQ(CrashHandler::OnAccessViolation(&pointers), EXCEPTION_CONTINUE_SEARCH);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines()[0], c.line);
  }
  FreeLibrary(module);
}

// A Blueprint VM frame in memory, found through two registers: two header lines, one bytecode dump,
// the operand that names a live object; an unreadable register value is skipped without a fault.
TEST_F(CrashTest, BlueprintFramesFoundThroughRegisters) {
  ue::WorldBuilder world;
  auto* package = world.Package(u"/Game/Blueprints");
  auto* cls = world.Class(package, u"BP_Door_C", nullptr);
  auto* function = world.Function(cls, u"OpenDoor", {});
  auto* native = world.Function(cls, u"PlaySound", {});
  auto* door = world.Object(cls, u"BP_Door_C_1");
  const auto name = [](RC::Unreal::UObject* o) { return hly::Utf16ToUtf8(o->GetFullName()); };

  // The offsets written below match the report: 0x10 node, 0x18 object, 0x20 code position, 0x30
  // most recent property, 0x78 caller frame, 0x90 current native function.
  alignas(8) std::uint8_t caller[0x98] = {};
  alignas(8) std::uint8_t frame[0x98] = {};
  alignas(8) std::uint8_t code[96] = {};
  // Each byte equals its index, so the dump shows where it was taken. From code + 48, the range of
  // 32 bytes either way covers indexes 16 to 79.
  for (std::size_t i = 0; i < sizeof code; ++i) code[i] = static_cast<std::uint8_t>(i);
  std::uint8_t* position = code + 48;
  const auto put = [](std::uint8_t* at, const void* value) { std::memcpy(at, &value, 8); };
  put(caller + 0x10, function);
  put(frame + 0x10, function);
  put(frame + 0x18, door);
  put(frame + 0x20, position);
  put(frame + 0x30, reinterpret_cast<void*>(0xABC0));
  put(frame + 0x78, caller);
  put(frame + 0x90, native);
  // This fills code + 8 to code + 15, just before the first dumped byte at code + 16, so the
  // expected dump stays a plain count.
  put(position - 40, door);  // an operand at the far end of the scan, outside the dump

  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  // No other test here uses this address, so the repeat limit cannot swallow the report.
  record.ExceptionAddress = reinterpret_cast<PVOID>(image_->Base() + 0x1250);
  record.NumberParameters = 2;
  CONTEXT context{};
  // Both registers hold the same frame. Its header lines are expected twice, but the bytecode dump
  // and operand line only after the first.
  context.Rbx = reinterpret_cast<DWORD64>(frame);
  context.R12 = reinterpret_cast<DWORD64>(frame);
  context.Rsi = image_->Base() + 0x5000000;  // plausible, unmapped
  context.R13 = reinterpret_cast<DWORD64>(door);
  EXCEPTION_POINTERS pointers{&record, &context};
  CrashHandler::OnAccessViolation(&pointers);

  std::string dump;
  for (int i = 0; i < 64; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", 16 + i);
    dump += hex;
  }
  const std::vector<std::string> frameLines = {
      "0|[CRASH] Kismet VM frame@RBX: node=" + name(function) + " object=" + name(door),
      "0|[CRASH]   currentNativeFunction=" + name(native),
      "0|[CRASH]   callerFrame node=" + name(function),
      "0|[CRASH]   mostRecentProperty=0xABC0",
      "0|[CRASH] bytecode around code " + hly::test::Hex(reinterpret_cast<std::uintptr_t>(position)) +
          " (code-32 .. code+32): " + dump,
      "0|[CRASH]   operand@code-40: " + name(door),
      "0|[CRASH] Kismet VM frame@R12: node=" + name(function) + " object=" + name(door),
      "0|[CRASH]   currentNativeFunction=" + name(native),
      "0|[CRASH]   callerFrame node=" + name(function),
      "0|[CRASH]   mostRecentProperty=0xABC0",
  };
  const auto lines = Lines();
  const auto first = std::find(lines.begin(), lines.end(), frameLines[0]);
  ASSERT_NE(first, lines.end());
  // Compares everything from the first frame line to the end of the log, so an extra line or a
  // second dump fails the test.
  EXPECT_EQ(std::vector<std::string>(first, lines.end()), frameLines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "0|[CRASH]   r13=" + hly::test::Hex(reinterpret_cast<std::uintptr_t>(door)) +
                           " -> live UObject " + name(door)),
            1);
}

TEST_F(CrashTest, AnUnhandledFaultWritesTheFatalLineWithTheExecutableName) {
  // In this style the child process runs the test again from its start, so SetUp has installed the
  // handlers there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The skipper must go, or it would resume after the fault. The crash handler is removed and
  // installed again so that PrintLinesFilter is the filter it finds in place, and the captured
  // lines reach stderr.
  EXPECT_DEATH(
      {
        RemoveVectoredExceptionHandler(skipper_);
        CrashHandler::Remove();
        SetUnhandledExceptionFilter(&PrintLinesFilter);
        CrashHandler::Install();
        ReadAt(kFaultSite, 0x10);
      },
      // The lines in order. Not one regular expression across them: GoogleTest's own on Windows
      // never lets `.` match a line feed.
      ::testing::Truly([](const std::string& out) {
        std::size_t at = 0;
        for (const char* line : {"[CRASH] AV at exe+0x1234@0x140001234 accessing 0x10",
                                 "[FATAL] Unhandled exception 0xC0000005 at Game.exe+0x1234. The process is going down.",
                                 "[STACK:FATAL] "}) {
          // Each search starts where the last match was found, so the three texts must appear in
          // this order.
          at = out.find(line, at);
          if (at == std::string::npos) return false;
        }
        return true;
      }));
}

TEST_F(CrashTest, SafeReadBytesCopiesWhatIsReadableAndNeverFaults) {
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(SafeReadBytes(image_->At(0x5000000), buffer, 4), 0);
  EXPECT_EQ(SafeReadBytes(image_->At(0x2FF8), buffer, 0), 0);
  EXPECT_EQ(SafeReadBytes(image_->At(0x2FF8), buffer, 8), 8);
  EXPECT_EQ(buffer[0], 0x88);
  // Only 0x2FFC to 0x2FFF can be read before the page ends at 0x3000, so a request for eight bytes
  // returns 4.
  EXPECT_EQ(SafeReadBytes(image_->At(0x2FFC), buffer, 8), 4) << "the next page is unplaced";
  EXPECT_EQ(buffer[0], 0x44);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
