/*
 * Checks how a set of Win32 calls answer, from page protection and structured exceptions to
 * threads, the local heap, text and the environment. The tests share one fixture whose teardown
 * fails a test that leaves a recorded violation behind, so a test that provokes one on purpose has
 * to take it with TakeViolations first. Exception handlers are plain functions without captures
 * and hand their findings back through globals or statics, which the test reads once the faulting
 * instruction has completed. Image tests place their bytes in a GameImageBuilder, seal it, and
 * only then ask it for addresses.
 */
#include <Windows.h>
#include <TlHelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hly/standin/win32.h"
#include "hly/structured_exception.h"
#include "hly/text.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using hly::test::GameImageBuilder;
using hly::test::ImagePlacement;
namespace win32 = hly::standin::win32;

class Win32Test : public ::testing::Test {
 protected:
  // The check is an EXPECT, so ClearViolations still runs when the list is not empty and one
  // test's leftovers do not fail the next.
  void TearDown() override {
    win32::ResetFaults();
    EXPECT_TRUE(hly::standin::Violations().empty());
    hly::standin::ClearViolations();
  }
};

// One fault at a time is observed through these.
EXCEPTION_RECORD g_record;
CONTEXT g_context;
// Holds 1 for each run of RecordingHandler and 2 for each run of UnprotectingHandler. It only
// grows, so a test clears it before its fault.
std::vector<int> g_order;

// Copies the record and the context by value, because the pointers are valid only while the
// exception is being dispatched. Continuing the search lets the next handler deal with the fault.
LONG NTAPI RecordingHandler(EXCEPTION_POINTERS* p) {
  g_order.push_back(1);
  g_record = *p->ExceptionRecord;
  g_context = *p->ContextRecord;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Makes the faulting page writable and lets the write run again.
LONG NTAPI UnprotectingHandler(EXCEPTION_POINTERS* p) {
  g_order.push_back(2);
  // ExceptionInformation[1] holds the faulting address for an access violation, so other codes are
  // passed on before it is read.
  if (p->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  DWORD old = 0;
  // A size of 1 is enough, since protection applies to the whole page that holds the byte.
  VirtualProtect(reinterpret_cast<void*>(p->ExceptionRecord->ExceptionInformation[1]), 1, PAGE_EXECUTE_READWRITE, &old);
  // Execution resumes at the faulting instruction itself, so the page must be writable by now or
  // the same write would fault again.
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Puts a known value in r12 directly before the store, so the context captured at the fault can be
// checked for it; a plain C++ assignment would give no control over the registers. The "memory"
// clobber makes the compiler read the byte again afterwards instead of reusing an earlier value.
void WriteWithMarker(std::uint8_t* p) {
  asm volatile("mov $0x5A5A1234, %%r12\n\tmovb $0x42, (%0)" : : "r"(p) : "r12", "memory");
}

TEST_F(Win32Test, ImageCodePageFaultsOnWriteUntilProtectionChangesAndOldProtectionReturns) {
  GameImageBuilder image(ImagePlacement::Anywhere);
  image.Code(0x1000, {0xC3, 0x90, 0x90, 0x90});
  image.Seal();
  auto* code = image.At<std::uint8_t>(0x1000);
  ASSERT_EQ(win32::PageProtection(code), static_cast<DWORD>(PAGE_EXECUTE_READ));

  // A write without VirtualProtect faults: the handlers see it in order, with the write flag, the
  // address and the registers; CONTINUE_EXECUTION resumes the write.
  g_order.clear();
  // A first argument of 0 appends the handler and a nonzero one puts it in front, so the recorder
  // runs first although it is added last. The other way round, the unprotecting handler would
  // resume the write and the recorder would not run.
  PVOID second = AddVectoredExceptionHandler(0, &UnprotectingHandler);
  PVOID first = AddVectoredExceptionHandler(1, &RecordingHandler);
  WriteWithMarker(code + 1);
  // A single 1, 2 pair also shows that the resumed write did not fault a second time.
  EXPECT_EQ(g_order, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_record.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(g_record.NumberParameters, 2u);
  EXPECT_EQ(g_record.ExceptionInformation[0], 1u);  // write
  EXPECT_EQ(g_record.ExceptionInformation[1], reinterpret_cast<ULONG_PTR>(code + 1));
  EXPECT_EQ(g_context.R12, 0x5A5A1234u);
  EXPECT_EQ(code[1], 0x42);
  EXPECT_EQ(RemoveVectoredExceptionHandler(first), 1u);
  EXPECT_EQ(RemoveVectoredExceptionHandler(second), 1u);

  // With VirtualProtect the write succeeds and the old protection comes back.
  DWORD old = 0;
  // UnprotectingHandler left the page as PAGE_EXECUTE_READWRITE. Going to PAGE_READONLY first
  // gives the next call an old value that differs from the one it sets.
  ASSERT_TRUE(VirtualProtect(code, 4, PAGE_READONLY, &old));
  ASSERT_TRUE(VirtualProtect(code, 4, PAGE_EXECUTE_READWRITE, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_READONLY));
  code[2] = 0x43;
  DWORD back = 0;
  ASSERT_TRUE(VirtualProtect(code, 4, old, &back));
  EXPECT_EQ(back, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  EXPECT_EQ(win32::PageProtection(code), static_cast<DWORD>(PAGE_READONLY));
}

// Reads an offset where no bytes were placed. The handler commits the page and resumes, so the
// load completes on the second try and yields 0, the content of a freshly committed page.
TEST_F(Win32Test, UnplacedImageOffsetFaultsWithReadFlag) {
  GameImageBuilder image(ImagePlacement::Anywhere);
  image.Seal();
  g_order.clear();
  PVOID h = AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* p) -> LONG {
    g_record = *p->ExceptionRecord;
    // Skipping the faulting load is not portable; commit the page instead. It is only reserved, so
    // VirtualProtect alone would change nothing and the load would fault again.
    auto* at = reinterpret_cast<void*>(p->ExceptionRecord->ExceptionInformation[1]);
    DWORD old = 0;
    // The expected path is a failing VirtualProtect with ERROR_INVALID_ADDRESS, the answer for a
    // reserved page. Success or another error gives up, and the fault then goes unhandled instead
    // of looping.
    if (VirtualProtect(at, 1, PAGE_READONLY, &old) || GetLastError() != ERROR_INVALID_ADDRESS) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    return VirtualAlloc(at, 1, MEM_COMMIT, PAGE_READONLY) != nullptr ? EXCEPTION_CONTINUE_EXECUTION
                                                                     : EXCEPTION_CONTINUE_SEARCH;
  });
  // The volatile access forces a real load at this point, which the fault depends on.
  volatile std::uint8_t* unplaced = image.At<std::uint8_t>(0x5000000);
  std::uint8_t value = *unplaced;
  EXPECT_EQ(value, 0);
  EXPECT_EQ(g_record.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
  // 0 marks a read, where the write test above gets 1.
  EXPECT_EQ(g_record.ExceptionInformation[0], 0u);
  EXPECT_EQ(g_record.ExceptionInformation[1], reinterpret_cast<ULONG_PTR>(unplaced));
  RemoveVectoredExceptionHandler(h);
}

// Writes to stderr because EXPECT_DEATH matches its pattern against the child's stderr. The code
// is printed as eight uppercase hex digits, so an access violation reads C0000005.
LONG WINAPI PrintingFilter(EXCEPTION_POINTERS* p) {
  std::fprintf(stderr, "filter ran: %08lX\n", static_cast<unsigned long>(p->ExceptionRecord->ExceptionCode));
  return EXCEPTION_EXECUTE_HANDLER;
}

TEST_F(Win32Test, UnhandledFaultRunsTheTopLevelFilterThenEnds) {
  // The threadsafe style starts the test binary anew for the child instead of continuing in a
  // forked copy. The filter is installed inside the death statement, so the parent process keeps
  // its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetUnhandledExceptionFilter(&PrintingFilter);
        *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
      },
      "filter ran: C0000005");
}

// A raise nobody takes ends the process after the top-level filter, as on Windows: no C++ catch
// sees it.
TEST_F(Win32Test, AnUnhandledRaiseRunsTheTopLevelFilterThenEnds) {
  // If the raise did surface as a C++ exception, the catch block would exit with 0 and without the
  // filter's line, so the death check would fail on both the exit code and the pattern.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetUnhandledExceptionFilter(&PrintingFilter);
        try {
          RaiseException(0xC06D007E, 0, 0, nullptr);
        } catch (...) {
          std::fprintf(stderr, "caught as C++\n");
          std::_Exit(0);
        }
      },
      "filter ran: C06D007E");
}

// A containment scope takes the code it names (innermost first), after the vectored handlers saw
// the record, and unwinds the frames in between; another code goes past it.
TEST_F(Win32Test, AContainmentScopeTakesTheCodeItNamesAndUnwindsToItself) {
  // These are static because the handler below is a lambda without captures, which can still reach
  // statics. They outlive the test body, so seen is reset for a repeated run.
  static DWORD seen = 0;
  static DWORD parameters = 0;
  seen = 0;
  PVOID handler = AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* p) -> LONG {
    seen = p->ExceptionRecord->ExceptionCode;
    parameters = p->ExceptionRecord->NumberParameters;
    return EXCEPTION_CONTINUE_SEARCH;
  });
  // Counts destructor runs through a pointer to a counter outside the contained call, which shows
  // whether the frame was really unwound.
  struct Destroyed {
    int* count;
    ~Destroyed() { ++*count; }
  };
  int destroyed = 0;
  bool after = false;
  const ULONG_PTR args[] = {7, 8};
  // The result is false when the scope took a raise and true when the callable ran to its end.
  // Here the raise skips the assignment to after, yet d is destroyed once on the way out.
  EXPECT_FALSE(hly::ContainStructuredException(0xC06D007E, [&] {
    Destroyed d{&destroyed};
    RaiseException(0xC06D007E, 0, 2, args);
    after = true;
  }));
  EXPECT_FALSE(after);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(seen, 0xC06D007Eu);
  EXPECT_EQ(parameters, 2u);
  // Nested: the inner scope names another code, so the outer one takes it.
  bool innerReturned = true;
  // The inner scope names C06D007E while the raise is C06D007F, so it passes the inner scope and
  // ends in the outer one. innerReturned starts as true because an inner scope that wrongly took
  // the raise would store false.
  EXPECT_FALSE(hly::ContainStructuredException(0xC06D007F, [&] {
    innerReturned = hly::ContainStructuredException(0xC06D007E, [] { RaiseException(0xC06D007F, 0, 0, nullptr); });
  }));
  EXPECT_TRUE(innerReturned);  // never assigned: the inner call was unwound
  // Without a raise the callable completes and the call returns true, even after earlier scopes
  // were unwound.
  EXPECT_TRUE(hly::ContainStructuredException(0xC06D007E, [&] { after = true; }));
  EXPECT_TRUE(after);
  RemoveVectoredExceptionHandler(handler);
}

TEST_F(Win32Test, ExactAddressAllocationAndRelease) {
  void* anywhere = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(anywhere, nullptr);
  // The same address again is taken: it fails instead of moving.
  EXPECT_EQ(VirtualAlloc(anywhere, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  // MEM_RELEASE takes the base of the reservation and a size of 0, and frees the whole of it. Only
  // then can the same address be reserved again below.
  ASSERT_TRUE(VirtualFree(anywhere, 0, MEM_RELEASE));
  void* again = VirtualAlloc(anywhere, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  EXPECT_EQ(again, anywhere);
  EXPECT_EQ(win32::PageProtection(again), static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  ASSERT_TRUE(VirtualFree(again, 0, MEM_RELEASE));
}

// Page states through one reservation, step by step, with what Windows (and Wine) answer: only
// committed pages take a protection, commits and decommits stay inside their reservation, a page
// committed afresh reads zeros, and VirtualQuery reports the run of pages sharing a state.
TEST_F(Win32Test, ReservedPagesTakeProtectionOnlyOnceCommitted) {
  constexpr std::size_t kPages = 16, kPageSize = 4096;
  auto* base = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPages * kPageSize, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  enum class Op { None, Commit, Protect, Decommit, Write };
  // Seeds the old protection with a value that no step expects from a successful VirtualProtect,
  // so an untouched variable can be told from a written one.
  constexpr DWORD kUnset = 0xDEAD;
  // One operation on the range of pages starting at page, followed by what VirtualQuery must
  // report for that first page. The expectations describe the state after the step, also when the
  // step fails.
  struct Step {
    const char* what;
    Op op;
    std::size_t page, pages;
    DWORD protect;
    DWORD error;    // 0: the call succeeds
    DWORD old;      // VirtualProtect's old protection (kUnset: left as it was)
    DWORD state, pageProtect;
    std::size_t run;  // pages from `page` sharing its state and protection (0: not compared)
    int firstByte;    // -1: not read
  };
  // The steps build on each other, so their order matters. Once pages 2 and 3 are committed, the
  // reserved pages from 4 to 15 form a run of 12. Decommitting page 2 gives a run of only 1,
  // because page 3 after it is still committed.
  const Step steps[] = {
      {"reserved only", Op::None, 0, 1, 0, 0, kUnset, MEM_RESERVE, 0, 16, -1},
      {"protect a reserved page", Op::Protect, 2, 1, PAGE_READONLY, ERROR_INVALID_ADDRESS, kUnset, MEM_RESERVE, 0, 14, -1},
      {"commit two pages", Op::Commit, 2, 2, PAGE_READWRITE, 0, kUnset, MEM_COMMIT, PAGE_READWRITE, 2, 0},
      {"write into a committed page", Op::Write, 2, 1, 0, 0, kUnset, MEM_COMMIT, PAGE_READWRITE, 2, 0x5A},
      {"protect a committed and a reserved page", Op::Protect, 3, 2, PAGE_READONLY, ERROR_INVALID_ADDRESS, kUnset,
       MEM_COMMIT, PAGE_READWRITE, 1, -1},
      {"protect both committed pages", Op::Protect, 2, 2, PAGE_READONLY, 0, PAGE_READWRITE, MEM_COMMIT, PAGE_READONLY, 2,
       0x5A},
      {"protect one of them", Op::Protect, 3, 1, PAGE_EXECUTE_READ, 0, PAGE_READONLY, MEM_COMMIT, PAGE_EXECUTE_READ, 1, 0},
      {"commit a committed page again", Op::Commit, 2, 1, PAGE_READWRITE, 0, kUnset, MEM_COMMIT, PAGE_READWRITE, 1, 0x5A},
      {"commit past the reservation", Op::Commit, 15, 2, PAGE_READWRITE, ERROR_INVALID_ADDRESS, kUnset, MEM_RESERVE, 0, 1,
       -1},
      {"decommit a committed page", Op::Decommit, 2, 1, 0, 0, kUnset, MEM_RESERVE, 0, 1, -1},
      {"decommit reserved pages", Op::Decommit, 4, 2, 0, 0, kUnset, MEM_RESERVE, 0, 12, -1},
      {"commit a decommitted page", Op::Commit, 2, 1, PAGE_READWRITE, 0, kUnset, MEM_COMMIT, PAGE_READWRITE, 1, 0},
      // Windows reports the 16 reserved pages as one run; Wine splits them where the protections
      // they had while committed differ, so the run is not compared here.
      {"decommit the whole reservation", Op::Decommit, 0, 0, 0, 0, kUnset, MEM_RESERVE, 0, 0, -1},
      {"its other committed page too", Op::None, 3, 1, 0, 0, kUnset, MEM_RESERVE, 0, 0, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::uint8_t* at = base + s.page * kPageSize;
    DWORD old = kUnset;
    bool ok = true;
    // Clears the error so that a code left by an earlier step cannot satisfy the check below.
    SetLastError(0);
    switch (s.op) {
      case Op::None: break;
      case Op::Commit: ok = VirtualAlloc(at, s.pages * kPageSize, MEM_COMMIT, s.protect) == at; break;
      case Op::Protect: ok = VirtualProtect(at, s.pages * kPageSize, s.protect, &old) != FALSE; break;
      // With a page count of 0 the size is 0, which decommits the whole reservation and needs at
      // to be its base, hence page 0 in that step.
      case Op::Decommit: ok = VirtualFree(at, s.pages * kPageSize, MEM_DECOMMIT) != FALSE; break;
      case Op::Write: *at = 0x5A; break;
    }
    EXPECT_EQ(ok, s.error == 0);
    if (s.error != 0) {
      EXPECT_EQ(GetLastError(), s.error);
    }
    EXPECT_EQ(old, s.old);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(at, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.BaseAddress, at);
    EXPECT_EQ(info.AllocationBase, base);
    // This stays the protection given when the range was reserved, whatever later steps set on
    // single pages.
    EXPECT_EQ(info.AllocationProtect, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_EQ(info.State, s.state);
    EXPECT_EQ(info.Protect, s.pageProtect);
    if (s.run != 0) {
      EXPECT_EQ(info.RegionSize, s.run * kPageSize);
    }
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_PRIVATE));
    // Steps that end on a reserved page carry -1, since reading such a page would fault.
    if (s.firstByte >= 0) {
      EXPECT_EQ(*at, s.firstByte);
    }
  }
  // Decommitting kept the address range reserved; releasing it is what turns the pages to
  // MEM_FREE.
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(base, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
}

// Reserving and committing in one call commits every page; the reservation ends at the last page
// asked for, and committing beyond it, where nothing is reserved, fails.
TEST_F(Win32Test, ReserveAndCommitInOneCallAndCommitWithoutReservation) {
  constexpr std::size_t kPageSize = 4096;
  auto* base = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 3 * kPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  MEMORY_BASIC_INFORMATION info{};
  // Queries an address inside the page to show that BaseAddress is rounded down to the start of
  // the page.
  ASSERT_EQ(VirtualQuery(base + 1, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.BaseAddress, base);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
  EXPECT_EQ(info.RegionSize, 3 * kPageSize);
  EXPECT_EQ(base[3 * kPageSize - 1], 0);
  SetLastError(0);
  EXPECT_EQ(VirtualAlloc(base + 3 * kPageSize, kPageSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  // Seeded so that a failing call that wrote to it would be noticed.
  DWORD old = kPageSize;
  EXPECT_FALSE(VirtualProtect(base + 2 * kPageSize, 2 * kPageSize, PAGE_READONLY, &old));  // runs past the end
  EXPECT_EQ(old, kPageSize);
  // The refused range covered page 2, which is committed, and page 3, which lies outside. Page 2
  // keeps its protection, so the call changes either the whole range or nothing.
  ASSERT_EQ(VirtualQuery(base + 2 * kPageSize, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST_F(Win32Test, InjectedProtectionFailureReportsItsError) {
  std::uint8_t* page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
  // The error code returned by the injected function becomes the last error, and VirtualProtect
  // reports failure although the page itself is committed.
  win32::SetVirtualProtectFault([](void*, SIZE_T, DWORD) -> DWORD { return ERROR_ACCESS_DENIED; });
  DWORD old = 0;
  EXPECT_FALSE(VirtualProtect(page, 1, PAGE_READONLY, &old));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  win32::ResetFaults();
  VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Win32Test, AReadOnlyViewReadsButGainsNoWriteOrExecuteAccess) {
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  auto* view = static_cast<std::uint8_t*>(win32::MapReadOnlyView(bytes, sizeof bytes));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::memcmp(view, bytes, sizeof bytes), 0);
  DWORD old = 0;
  // Each of these would add write or execute access. A refused request must also leave the current
  // protection in place, and asking for PAGE_READONLY again still succeeds.
  for (DWORD protect : {DWORD{PAGE_READWRITE}, DWORD{PAGE_EXECUTE_READ}, DWORD{PAGE_EXECUTE_READWRITE}}) {
    EXPECT_FALSE(VirtualProtect(view, sizeof bytes, protect, &old)) << protect;
    EXPECT_EQ(win32::PageProtection(view), static_cast<DWORD>(PAGE_READONLY)) << protect;
  }
  EXPECT_TRUE(VirtualProtect(view, sizeof bytes, PAGE_READONLY, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_READONLY));
  win32::UnmapReadOnlyView(view);
}

// A protection change granted once and refused later for the same bytes: the image's section view
// loses its write access between the two, and keeps its bytes running.
TEST_F(Win32Test, ASectionViewWithoutWriteAccessKeepsItsBytesRunningAndRefusesWriting) {
  GameImageBuilder image(ImagePlacement::Anywhere);
  constexpr std::uint64_t kAt = 0x20000;
  // The section has to be set up before bytes are placed in its range; the end of this test shows
  // the reverse order throwing.
  image.PlaceInSection(kAt);
  image.Code(kAt, {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 42; ret
  // Lies one page after the code, so its read-only protection can be checked apart from the
  // executable page.
  image.Table(kAt + 0x1000, "table", 6);
  image.Seal();
  auto* code = image.At<std::uint8_t>(kAt);
  const auto run = [&] { return reinterpret_cast<int (*)()>(code)(); };
  EXPECT_EQ(win32::PageProtection(code), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(win32::PageProtection(code + 0x2000), static_cast<DWORD>(PAGE_NOACCESS)) << "unplaced";
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(code, 6, PAGE_EXECUTE_READWRITE, &old));
  // Byte 0 is the opcode and the immediate starts at byte 1, so this changes the returned number
  // from 42 to 43.
  code[1] = 43;
  // The old value is passed by value before the call overwrites it, so one variable can serve as
  // both input and output. Afterwards it holds PAGE_EXECUTE_READWRITE.
  ASSERT_TRUE(VirtualProtect(code, 6, old, &old));
  FlushInstructionCache(GetCurrentProcess(), code, 6);
  // The range starts inside the view at 0xF000 and ends at 0x11000, beyond it.
  EXPECT_FALSE(VirtualProtect(code + 0xF000, 0x2000, PAGE_READONLY, &old)) << "across the view's edge";

  image.DropWriteAccess(kAt);
  EXPECT_EQ(run(), 43);
  // Lists the offsets whose bytes differ from those placed. Only the patched byte does, so
  // dropping write access kept the current bytes and did not bring back the placed ones.
  EXPECT_EQ(image.VerifyRestored(), std::vector<std::uint64_t>{kAt + 1});
  EXPECT_EQ(win32::PageProtection(code), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(win32::PageProtection(code + 0x1000), static_cast<DWORD>(PAGE_READONLY));
  for (DWORD protect : {DWORD{PAGE_READWRITE}, DWORD{PAGE_EXECUTE_READWRITE}}) {
    SetLastError(0);
    EXPECT_FALSE(VirtualProtect(code, 6, protect, &old)) << protect;
    // The view answers with a different error than reserved pages do, which give
    // ERROR_INVALID_ADDRESS.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << protect;
  }
  EXPECT_TRUE(VirtualProtect(code, 6, PAGE_EXECUTE_READ, &old));
  EXPECT_TRUE(VirtualProtect(code + 0x1000, 6, PAGE_READONLY, &old));

  // Restoring access only allows write protection to be requested again; the page stays
  // PAGE_EXECUTE_READ until VirtualProtect changes it.
  image.RestoreWriteAccess(kAt);
  EXPECT_EQ(win32::PageProtection(code), static_cast<DWORD>(PAGE_EXECUTE_READ));
  ASSERT_TRUE(VirtualProtect(code, 6, PAGE_EXECUTE_READWRITE, &old));
  code[1] = 42;
  ASSERT_TRUE(VirtualProtect(code, 6, old, &old));
  FlushInstructionCache(GetCurrentProcess(), code, 6);
  EXPECT_EQ(run(), 42);
  // With 42 written back, no byte differs from what was placed.
  EXPECT_EQ(image.VerifyRestored(), std::vector<std::uint64_t>{});

  // Placed before the view, or data in it that would lose its writes: refused.
  GameImageBuilder other(ImagePlacement::Anywhere);
  other.Code(0x30000, {0xC3});
  EXPECT_THROW(other.PlaceInSection(0x30000), std::logic_error);
  other.PlaceInSection(0x40000);
  // A global is data that the program writes to, so the view holding it must not lose write
  // access.
  other.Global<int>(0x40000, 1);
  other.Seal();
  EXPECT_THROW(other.DropWriteAccess(0x40000), std::logic_error);
  EXPECT_EQ(other.At<std::uint8_t>(0x30000)[0], 0xC3) << "the bytes placed before the view kept";
  EXPECT_EQ(other.At<char>(0)[0], 'M');
}

TEST_F(Win32Test, GuardedReadCopiesReadableBytesAndNeverFaults) {
  GameImageBuilder image(ImagePlacement::Anywhere);
  // Four bytes from 0x1FFC end exactly at the page boundary 0x2000. Reading 4 stays within the
  // page, while reading 8 runs into the next one, where nothing was placed.
  image.Code(0x1FFC, {1, 2, 3, 4});
  image.Seal();
  std::uint8_t out[8] = {};
  SIZE_T read = 0;
  EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), image.At(0x1FFC), out, 4, &read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(out[3], 4);
  EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), image.At(0x1FFC), out, 8, &read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
}

TEST_F(Win32Test, MainModuleFileNameTruncatesAsWindowsDoes) {
  GameImageBuilder image(ImagePlacement::Anywhere);
  image.Seal();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)), image.Base());
  WCHAR buffer[MAX_PATH];
  // The path has 16 characters, and the terminator is not counted on success.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 16u);
  EXPECT_EQ(hly::Utf16ToUtf8(buffer), "C:\\Game\\Game.exe");
  WCHAR small[16];
  // Sixteen elements hold only 15 characters and the terminator, and the call returns the buffer
  // size. The result is 16 here as well as above, so a caller has to compare it with the size it
  // passed.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 16), 16u);  // exactly full = failure
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[15], 0);
}

TEST_F(Win32Test, WineModeAddsTheVersionExport) {
  HMODULE ntdll = GetModuleHandleW(HLY_W("ntdll.dll"));
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(GetProcAddress(ntdll, "wine_get_version"), nullptr);
  // Looking for this export in ntdll is the usual way to detect Wine. The mode is switched off
  // again below so that it does not carry over to later tests.
  win32::SetWineMode(true);
  EXPECT_NE(GetProcAddress(ntdll, "wine_get_version"), nullptr);
  win32::SetWineMode(false);
}

TEST_F(Win32Test, ToolhelpListsEveryThreadAndContextsCarryDebugRegisters) {
  std::atomic<bool> stop{false};
  // 0 is not a valid thread ID, so a nonzero value tells the main thread that the other one is
  // running and has published its ID.
  std::atomic<DWORD> otherId{0};
  std::thread other([&] {
    otherId = GetCurrentThreadId();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (otherId == 0) std::this_thread::yield();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  std::vector<DWORD> ids;
  DWORD foreignThread = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
      ids.push_back(entry.th32ThreadID);
    } else if (foreignThread == 0) {
      foreignThread = entry.th32ThreadID;
    }
  }
  CloseHandle(snapshot);
  // The system's snapshot lists every process's threads; a reader filters by owner.
  ASSERT_NE(foreignThread, 0u) << "this process is not alone on the system";
  EXPECT_NE(std::find(ids.begin(), ids.end(), otherId.load()), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), foreignThread), ids.end());
  HANDLE foreign = OpenThread(THREAD_SUSPEND_RESUME | THREAD_SET_CONTEXT, FALSE, foreignThread);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(SuspendThread(foreign), static_cast<DWORD>(-1));
  // Takes the expected violation off the list, which the teardown requires to be empty. The
  // suspend itself reports failure as -1.
  EXPECT_EQ(hly::standin::TakeViolations("of another process").size(), 1u);
  CloseHandle(foreign);
  EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentThreadId()), ids.end());

  HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, otherId);
  ASSERT_NE(thread, nullptr);
  CONTEXT context{};
  // The flags select which register groups are transferred, so the thread's general registers are
  // left alone.
  context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  context.Dr1 = 0x1234;
  context.Dr7 = 0x4;
  // Setting a running thread's context is a violation; suspended it is fine.
  SetThreadContext(thread, &context);
  EXPECT_EQ(hly::standin::TakeViolations("SetThreadContext on running thread").size(), 1u);
  // SuspendThread and ResumeThread return the suspend count from before the call, so 0 here and 1
  // at the resume mean one suspension was taken and given back.
  EXPECT_EQ(SuspendThread(thread), 0u);
  EXPECT_TRUE(SetThreadContext(thread, &context));
  EXPECT_EQ(ResumeThread(thread), 1u);
  // A fresh structure, so the values checked below can only come from the thread.
  CONTEXT read{};
  read.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  EXPECT_TRUE(GetThreadContext(thread, &read));
  EXPECT_EQ(read.Dr1, 0x1234u);
  EXPECT_EQ(read.Dr7, 0x4u);
  CloseHandle(thread);
  // Must be set before the join, which would otherwise wait for a loop that does not end.
  stop = true;
  other.join();
}

}  // namespace

namespace {

TEST_F(Win32Test, ASuspendedThreadStopsUntilResumed) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> steps{0};
  std::atomic<DWORD> workerId{0};
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    while (!stop) steps.fetch_add(1);
  });
  while (workerId == 0) std::this_thread::yield();
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, workerId);
  ASSERT_NE(thread, nullptr);
  // Polls up to 10000 times with 1 ms pauses, so a worker that does not advance fails the test
  // instead of hanging it.
  auto waitForSteps = [&](std::uint64_t beyond) {
    for (int i = 0; i < 10000 && steps.load() <= beyond; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return steps.load() > beyond;
  };
  ASSERT_TRUE(waitForSteps(0));
  EXPECT_EQ(SuspendThread(thread), 0u);
  // Suspensions nest: the second call returns 1 and leaves the count at 2. The first resume then
  // brings it to 1, with the worker still stopped, and only the second lets it run.
  EXPECT_EQ(SuspendThread(thread), 1u);
  const std::uint64_t stopped = steps.load();
  // Gives a worker that was not really stopped time to change the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(steps.load(), stopped) << "the thread ran on while suspended";
  EXPECT_EQ(ResumeThread(thread), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(steps.load(), stopped) << "one suspension is still held";
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_TRUE(waitForSteps(stopped)) << "the thread did not run again once resumed";
  // The worker has to be running by now, since a suspended thread could not see the flag and the
  // join would not return.
  stop = true;
  worker.join();
  CloseHandle(thread);
}

TEST_F(Win32Test, LocalHeapRefusesForeignPointersAndTheZeroPlaceholder) {
  // Later counts are compared with this one, because other blocks may already be live.
  const std::size_t before = win32::LiveLocalBlocks();
  void* block = LocalAlloc(LMEM_FIXED, 24);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(win32::LiveLocalBlocks(), before + 1);
  EXPECT_EQ(LocalFree(block), nullptr);
  // A request for 0 bytes still yields a non-null pointer. Passing it to LocalFree is recorded as
  // a violation, which is taken below.
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  int local = 0;
  // LocalFree returns null on success and the pointer itself on failure, as for this stack
  // variable.
  EXPECT_EQ(LocalFree(&local), &local);
  EXPECT_EQ(hly::standin::TakeViolations("size-0 placeholder").size(), 1u);
  EXPECT_EQ(hly::standin::TakeViolations("did not hand out").size(), 1u);
  EXPECT_EQ(win32::LiveLocalBlocks(), before);
}

TEST_F(Win32Test, TextTimeEnvironmentAndStackCapture) {
  WCHAR wide[8];
  // A length of -1 converts up to and including the terminator. The two bytes C3 A9 become one
  // UTF-16 unit, giving 3 with the h and the terminator; the way back gives 1 + 2 + 1 = 4 bytes.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 8), 3);  // terminator counted
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"h\u00e9");
  char narrow[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 8, nullptr, nullptr), 4);
  EXPECT_STREQ(narrow, "h\xC3\xA9");
  // The byte FF does not occur in valid UTF-8, and the flag makes the call fail with 0 instead of
  // putting in a replacement character.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 8), 0);

  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10'000'000);
  QueryPerformanceCounter(&a);
  QueryPerformanceCounter(&b);
  // Equality is allowed because both reads can fall within one 100 ns tick.
  EXPECT_LE(a.QuadPart, b.QuadPart);

  WCHAR value[4];
  EXPECT_EQ(GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"HLY_MODE"), value, 4), 0u);
  win32::SetEnvironment(u"HLY_MODE", u"wine");
  // A buffer that is too small gives the size needed with the terminator, 4 + 1 = 5. When the
  // value fits, the call returns its length without the terminator, 4.
  EXPECT_EQ(GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"HLY_MODE"), value, 4), 5u);  // needs 5
  WCHAR big[8];
  EXPECT_EQ(GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"HLY_MODE"), big, 8), 4u);
  // Removes the variable, so a repeated run again finds it unset at the first check.
  win32::SetEnvironment(u"HLY_MODE", std::nullopt);

  void* frames[32];
  EXPECT_GT(RtlCaptureStackBackTrace(0, 32, frames, nullptr), 0);
  // The count is capped by the number of frames asked for, even when the stack is deeper.
  EXPECT_LE(RtlCaptureStackBackTrace(0, 2, frames, nullptr), 2);
}

}  // namespace
