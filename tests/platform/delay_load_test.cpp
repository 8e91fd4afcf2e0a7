// The delay-load helper through generated thunks: notifications in the documented order, the hook's
// redirect, the default search, and the two failure exceptions.
#include <Windows.h>
#include <delayimp.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "hly/standin/win32.h"
#include "hly/structured_exception.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/overlay/FakeOverlay.h"
#include "tests/support/sandbox/Sandbox.h"

extern "C" {
// Delay-imported through the thunks this test program is given (three lists, three libraries).
void* HalyardCefUnreal_Create(const void* layout, const void* settings, std::int32_t* status);
std::int32_t HalyardCefDebug_SetNamedPlacement(void* handle, int index);
void HalyardCefDebug_NoSuchVerb(void* handle);
std::int32_t HalyardCefDebug_SendKey(void* handle, int key, int modifiers);
void HalyardCefDebug_LogStats(void* handle);
}

namespace {

namespace win32 = hly::standin::win32;

struct Note {
  unsigned what;
  std::string dll;
  std::string proc;
  bool operator==(const Note&) const = default;
};
std::vector<Note> g_notes;
std::function<FARPROC(unsigned, DelayLoadInfo*)> g_hook;

FARPROC WINAPI TestHook(unsigned what, DelayLoadInfo* info) {
  g_notes.push_back({what, info->szDll, info->dlp.szProcName});
  return g_hook ? g_hook(what, info) : nullptr;
}

}  // namespace

extern "C" const PfnDliHook __pfnDliNotifyHook2 = &TestHook;
extern "C" const PfnDliHook __pfnDliFailureHook2 = &TestHook;

namespace {

constexpr char16_t kOverlayPath[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll";

class DelayLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::RegisterMainModule(image_, sizeof image_, u"C:\\Game\\Game.exe");
    sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO).string(), kOverlayPath);
    g_notes.clear();
  }
  void TearDown() override {
    g_hook = nullptr;
    win32::UnregisterMainModule();
    EXPECT_TRUE(hly::standin::Violations().empty());
  }
  alignas(4096) static inline char image_[4096];
  hly::test::Sandbox sandbox_;
};

// One test walks the bound library through its life: the thunks cache what they bound, so the
// order of these steps is the order a process sees.
TEST_F(DelayLoad, RedirectBindsOnceAndMissingSymbolRaises0xC06D007F) {
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "the thunks bind once per process";
  g_hook = [](unsigned what, DelayLoadInfo* info) -> FARPROC {
    if (what != dliNotePreLoadLibrary) return nullptr;
    EXPECT_STREQ(info->szDll, "HalyardCef.dll");
    return reinterpret_cast<FARPROC>(LoadLibraryExW(reinterpret_cast<LPCWSTR>(kOverlayPath), nullptr,
                                                    LOAD_WITH_ALTERED_SEARCH_PATH));
  };
  EXPECT_EQ(HalyardCefDebug_SetNamedPlacement(nullptr, 5), 3);
  const std::vector<Note> first = {{dliStartProcessing, "HalyardCef.dll", "HalyardCefDebug_SetNamedPlacement"},
                                   {dliNotePreLoadLibrary, "HalyardCef.dll", "HalyardCefDebug_SetNamedPlacement"},
                                   {dliNotePreGetProcAddress, "HalyardCef.dll", "HalyardCefDebug_SetNamedPlacement"},
                                   {dliNoteEndProcessing, "HalyardCef.dll", "HalyardCefDebug_SetNamedPlacement"}};
  EXPECT_EQ(g_notes, first);

  // Bound: later calls go straight through; the module is cached for the next import.
  g_notes.clear();
  EXPECT_EQ(HalyardCefDebug_SetNamedPlacement(nullptr, 1), 3);
  EXPECT_TRUE(g_notes.empty());
  std::int32_t status = -1;
  void* handle = HalyardCefUnreal_Create(nullptr, nullptr, &status);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(g_notes.size(), 3u);
  EXPECT_EQ(g_notes[1].what, static_cast<unsigned>(dliNotePreGetProcAddress));

  auto* overlay = hly::test::LoadedFakeOverlay(kOverlayPath);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->CallNames(),
            (std::vector<std::string>{"HalyardCefDebug_SetNamedPlacement", "HalyardCefDebug_SetNamedPlacement",
                                      "HalyardCefUnreal_Create"}));

  // A symbol the library lacks: the failure hook is asked, then 0xC06D007F with the record.
  g_notes.clear();
  EXPECT_FALSE(hly::ContainStructuredException(0xC06D007F, [] { HalyardCefDebug_NoSuchVerb(nullptr); }));
  ASSERT_EQ(g_notes.size(), 3u);
  EXPECT_EQ(g_notes[2].what, static_cast<unsigned>(dliFailGetProc));
}

TEST_F(DelayLoad, WithoutRedirectTheDefaultSearchLooksInTheGameFolder) {
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "the thunks bind once per process";
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO).string(), u"C:\\Game\\OverlayCopy.dll");
  std::vector<std::uint64_t> args;
  EXPECT_EQ(HalyardCefDebug_SendKey(nullptr, 65, 2), 0);
  const std::vector<unsigned> order = {dliStartProcessing, dliNotePreLoadLibrary, dliNotePreGetProcAddress,
                                       dliNoteEndProcessing};
  std::vector<unsigned> seen;
  for (const Note& n : g_notes) seen.push_back(n.what);
  EXPECT_EQ(seen, order);
  auto* copy = hly::test::LoadedFakeOverlay(u"OverlayCopy.dll");
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->Calls().size(), 1u);
  EXPECT_EQ(copy->Calls()[0].args, (std::vector<std::uint64_t>{0, 65, 2}));
}

// A vectored handler sees the raise while the record is alive.
std::string g_failedDll;
LONG NTAPI SeeDelayFailure(EXCEPTION_POINTERS* p) {
  if (p->ExceptionRecord->ExceptionCode == 0xC06D007Eu && p->ExceptionRecord->NumberParameters == 1) {
    g_failedDll = reinterpret_cast<DelayLoadInfo*>(p->ExceptionRecord->ExceptionInformation[0])->szDll;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(DelayLoad, AMissingLibraryRaises0xC06D007EAfterTheFailureHook) {
  void* veh = AddVectoredExceptionHandler(1, &SeeDelayFailure);
  const bool returned = hly::ContainStructuredException(0xC06D007E, [] { HalyardCefDebug_LogStats(nullptr); });
  RemoveVectoredExceptionHandler(veh);
  EXPECT_FALSE(returned);
  EXPECT_EQ(g_failedDll, "Absent.dll");
  std::vector<unsigned> order;
  for (const Note& n : g_notes) order.push_back(n.what);
  EXPECT_EQ(order, (std::vector<unsigned>{dliStartProcessing, dliNotePreLoadLibrary, dliFailLoadLib}));
}

}  // namespace

// A fresh game process for the next test without unloading: the module stays mapped (resolved
// thunks may point into it) but is found by neither name nor path until its file is loaded again.
TEST(Win32Modules, HiddenModulesStayMappedButAreNoLongerFound) {
  namespace win32 = hly::standin::win32;
  win32::HideLoadedModules(u"HalyardCef.dll");  // what earlier tests of this process left
  hly::test::Sandbox sandbox;
  constexpr char16_t kPath[] = u"C:\\Game\\Hidden\\HalyardCef.dll";
  sandbox.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO).string(), kPath);
  const auto path = reinterpret_cast<LPCWSTR>(kPath);
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  const FARPROC entry = GetProcAddress(module, "HalyardCefUnreal_Create");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll")), module);

  EXPECT_EQ(win32::HideLoadedModules(u"halyardcef.DLL"), 1u);
  EXPECT_EQ(GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll")), nullptr);
  EXPECT_EQ(GetModuleHandleW(path), nullptr);
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(entry), &info), 0) << "still mapped";
  EXPECT_EQ(win32::HideLoadedModules(u"HalyardCef.dll"), 0u) << "hidden once";

  HMODULE again = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_EQ(again, module) << "the same file is the same module";
  EXPECT_EQ(GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll")), module);
  FreeLibrary(again);
  FreeLibrary(module);
}
