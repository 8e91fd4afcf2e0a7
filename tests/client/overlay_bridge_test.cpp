// The overlay bridge: the library's folder and the delay-load redirect, the check of the library
// before Create, the blocks the overlay reads, forwarding by status, the hand-over at a hot reload,
// and a destroy that waits for a running present.
//
// Once bound, an overlay library stays loaded for the process (as in the game): each plug-in copy
// binds the fake of its own sandbox, and this program's thunks the first it met. The cases without
// a library need a process where none was loaded (ctest gives every test its own).
#include <Windows.h>
#include <delayimp.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "client/engine/game/GameOffsets.h"
#include "client/ui/HalyardCefBridge.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/OverlayFakeLookup.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/overlay/FakeOverlay.h"
#include "tests/support/sandbox/Sandbox.h"

// This program's own thunks bind through the plug-in's hook, as `main`'s do.
extern "C" const PfnDliHook __pfnDliNotifyHook2 = &Hly::OverlayDelayLoadHook;

namespace {

namespace nh = hly::standin::nativehost;
namespace ue = hly::standin::ue;
namespace win32 = hly::standin::win32;
using Hly::HalyardCefBridge;
using hly::test::FakeManagedClient;
using hly::test::FakeOverlayState;
using hly::test::GameImageBuilder;
using hly::test::ManagedContext;

using hly::test::kDir;
using hly::test::kDll;
using hly::test::kOverlay;

// The fake overlay loaded from a host file (each sandbox's copy is a library of its own).
using hly::test::FakeOf;

FakeOverlayState* FakeAt(const std::string& hostPath) {
  void* handle = dlopen(hostPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto get = reinterpret_cast<FakeOverlayState* (*)()>(dlsym(handle, "FakeOverlay_State"));
  dlclose(handle);
  return get != nullptr ? get() : nullptr;
}

template <class T>
T At(const std::uint8_t* block, std::size_t offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

TEST(OverlayBridge, ImportsMatchTheOverlaysExportList) {
  const auto names = HalyardCefBridge::ImportNames();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), hly::test::OverlayImports());
}

// The overlay's folder follows the executable; a path that fills the buffer leaves the bare name.
TEST(OverlayBridge, LibraryFolderFromTheExecutablePath) {
  static std::uint8_t fakeImage[4096];
  const std::u16string longFolder = u"C:\\" + std::u16string(247, u'a');
  struct Case {
    std::u16string exe;
    std::u16string folder;
  } cases[] = {
      {u"C:\\Game\\Game.exe", u"C:\\Game\\Mods\\HalyardCef\\dlls"},
      {u"C:\\Game.exe", u"C:\\Mods\\HalyardCef\\dlls"},
      {longFolder + u"\\Game.exe", longFolder + u"\\Mods\\HalyardCef\\dlls"},  // 259 units
      {longFolder + u"\\Game.exe1", u""},                                      // 260 units
  };
  ASSERT_EQ(cases[2].exe.size(), 259u);
  for (const Case& c : cases) {
    win32::RegisterMainModule(fakeImage, sizeof fakeImage, c.exe);
    EXPECT_EQ(HalyardCefBridge::OverlayLibraryFolder(), c.folder) << hly::Utf16ToUtf8(c.exe);
  }
  win32::UnregisterMainModule();
}

TEST(OverlayBridge, TheHookRedirectsOnlyTheOverlayBeforeItsLoad) {
  static std::uint8_t fakeImage[4096];
  hly::test::Sandbox sandbox;
  sandbox.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
  win32::RegisterMainModule(fakeImage, sizeof fakeImage, u"C:\\Game\\Game.exe");
  DelayLoadInfo info{};
  info.cb = sizeof info;
  for (const char* name : {"HalyardCef.dll", "HALYARDCEF.DLL"}) {
    info.szDll = name;
    EXPECT_EQ(Hly::OverlayDelayLoadHook(dliNoteStartProcessing, &info), nullptr);
    EXPECT_EQ(Hly::OverlayDelayLoadHook(dliNotePreGetProcAddress, &info), nullptr);
    auto module = reinterpret_cast<HMODULE>(Hly::OverlayDelayLoadHook(dliNotePreLoadLibrary, &info));
    ASSERT_NE(module, nullptr) << name;
    hly_wchar path[260] = {};
    const DWORD n = GetModuleFileNameW(module, path, 260);
    EXPECT_EQ(std::u16string(path, n), kOverlay);
    FreeLibrary(module);
  }
  info.szDll = "libcef.dll";
  EXPECT_EQ(Hly::OverlayDelayLoadHook(dliNotePreLoadLibrary, &info), nullptr);
  EXPECT_EQ(Hly::OverlayDelayLoadHook(dliNotePreLoadLibrary, nullptr), nullptr);

  // An executable path of 260 units: the bare name is tried first, which finds the overlay already
  // loaded (no folder could be built to load it from). In a process shared with other tests that
  // may be an overlay an earlier plug-in pinned rather than this one: whichever the name finds.
  HMODULE loaded = LoadLibraryExW(reinterpret_cast<LPCWSTR>(kOverlay), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(loaded, nullptr);
  HMODULE byName = LoadLibraryExW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll"), nullptr, 0);
  ASSERT_NE(byName, nullptr);
  win32::RegisterMainModule(fakeImage, sizeof fakeImage, u"C:\\" + std::u16string(247, u'a') + u"\\Game.exe1");
  info.szDll = "HalyardCef.dll";
  auto bare = reinterpret_cast<HMODULE>(Hly::OverlayDelayLoadHook(dliNotePreLoadLibrary, &info));
  EXPECT_EQ(bare, byName);
  if (bare != nullptr) FreeLibrary(bare);
  FreeLibrary(byName);
  FreeLibrary(loaded);
  win32::UnregisterMainModule();
}

void GAME_CALL BridgeFrameCallee(void*, void*, void*, void*) {}
void* GAME_CALL BridgeNoGameEventBus() { return nullptr; }

// Through the loader: the plug-in with the managed fake, a game image and the overlay as deployed.
class OverlayThroughPlugin : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    CheckLines();
    ExpectUnplacedSingleDetours();
    // This world has no engine library: the culture control finds no culture function.
    ExpectLine("[Culture] GetCurrentCulture UFunction not found.");
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    image_.emplace(GameImageBuilder::DefaultPlacement());
    const std::uint64_t site = Keel::Game::Offsets::KsrFrameCallSite;
    image_->FrameFunction(site - 4, site, 0x65D4000);
    image_->Function(0x65D4000, reinterpret_cast<const void*>(&BridgeFrameCallee));
    hly::test::FakeConsole::Install(*image_);
    // Start-up installs the game-bus group, which asks the game for its event bus: none here.
    image_->Function(0x4590590, reinterpret_cast<const void*>(&BridgeNoGameEventBus));
    // What the menu freeze control reads every frame: no console manager, no player yet.
    image_->Global<void*>(Keel::Game::Offsets::ConsoleManager, nullptr);
    image_->Global<void*>(Keel::Game::Offsets::PlayerCharacter, nullptr);
    image_->Seal();
    for (int slot = 0; slot < 8; ++slot) managed_.SetContext(static_cast<ManagedContext>(slot), &contexts_[slot]);
  }
  void TearDown() override {
    if (loader_.Loaded()) {
      EXPECT_TRUE(loader_.Stop());
    }
    image_.reset();
    nh::Reset();
    ClientFixture::TearDown();
  }
  void Load() {
    ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO), kDll)) << loader_.Error();
    ASSERT_NE(loader_.Start(), nullptr);
  }
  FakeOverlayState* Fake() { return FakeAt(sandbox_.HostPath(kOverlay)); }
  std::vector<std::uint8_t> SavedRecord() {
    std::vector<std::uint8_t> record(296);
    auto save = reinterpret_cast<std::uint32_t (*)(void*, std::uint32_t)>(loader_.Symbol("save_mod_state"));
    EXPECT_EQ(save(record.data(), 296), 296u);
    return record;
  }

  struct FreshNativeHost {
    FreshNativeHost() { nh::Reset(); }
  } fresh_;  // before the managed fake registers
  FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  std::optional<GameImageBuilder> image_;
  ue::ModLoader loader_;
  int contexts_[8] = {};
};

TEST_F(OverlayThroughPlugin, ColdStartCreatesOnceWithTheBlocksAndForwardsWhileReady) {
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
  Load();
  loader_.Tick(0.1f);
  loader_.Tick(0.1f);
  FakeOverlayState* fake = Fake();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->creates, 1);
  const std::uint64_t base = image_->Base();
  const std::uint8_t* l = fake->layout;
  EXPECT_EQ(At<std::uint64_t>(l, 0), base);
  EXPECT_EQ(At<std::uint64_t>(l, 8), 0x9600000u);
  EXPECT_EQ(At<std::uint64_t>(l, 16), 0x140000000u);
  EXPECT_EQ(At<std::uint32_t>(l, 24), 0x4000u);
  const std::pair<std::size_t, std::uint64_t> addresses[] = {
      {32, 0x37B3BF0}, {40, 0x37AE000}, {48, 0x37AE030}, {56, 0x91FA9A0},
      {64, 0x725FD58}, {72, 0x9206608}, {80, 0x7786270}, {88, 0x2655240}};
  for (const auto& [offset, value] : addresses) EXPECT_EQ(At<std::uint64_t>(l, offset), base + value) << offset;
  const std::pair<std::size_t, std::uint32_t> words[] = {
      {96, 171},   {100, 172},  {104, 176}, {108, 45}, {112, 0x110},        {116, 0x118}, {120, 0x1D8},
      {124, 0x10}, {128, 0x48}, {132, 8},   {136, 0x3FFFFFFF}, {140, 0x100}, {144, 0x1C8}, {148, 0x1D0}};
  for (const auto& [offset, value] : words) EXPECT_EQ(At<std::uint32_t>(l, offset), value) << offset;
  EXPECT_EQ(fake->settingsTexts[0], u"/Game/Mods/HalyardCef/WBP_HalyardBrowser.WBP_HalyardBrowser_C");
  EXPECT_EQ(fake->settingsTexts[1], u"/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser");
  EXPECT_EQ(fake->settingsTexts[2], u"BrowserTexture");
  EXPECT_EQ(At<std::int32_t>(fake->settings, 24), 1000);

  // The binding's 136 bytes sit at the end of the native table; one tick forwarded per engine tick.
  const auto handle = reinterpret_cast<std::uint64_t>(fake->handle);
  EXPECT_EQ(managed_.TableWord(1288), handle);
  for (std::size_t slot = 1; slot < 17; ++slot) EXPECT_EQ(managed_.TableWord(1288 + 8 * slot), fake->binding[slot]);
  const auto names = fake->CallNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "HalyardCefUnreal_OnGameThreadTick"), 2);

  ASSERT_TRUE(loader_.Stop());
  EXPECT_EQ(fake->Calls().back(), (hly::test::FakeOverlayCall{"HalyardCefUnreal_Teardown", {handle}}));
}

TEST_F(OverlayThroughPlugin, AHotReloadKeepsTheOverlayWithoutASecondCreate) {
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
  Load();
  loader_.Tick(0.1f);
  FakeOverlayState* fake = Fake();
  ASSERT_NE(fake, nullptr);
  ASSERT_TRUE(loader_.Reload(hly::test::besideProgram(HLY_TEST_MAIN_SO), kDll)) << loader_.Error();
  const auto& record = loader_.LastRecord();
  EXPECT_EQ(At<std::uint64_t>(record.data(), 280), reinterpret_cast<std::uint64_t>(fake->handle));
  EXPECT_EQ(At<std::uint32_t>(record.data(), 288), 0u);
  loader_.Tick(0.1f);
  EXPECT_EQ(fake->creates, 1);
  const auto names = fake->CallNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "HalyardCefUnreal_Teardown"), 1) << "the old copy's uninstall";
  EXPECT_EQ(names.back(), "HalyardCefUnreal_OnGameThreadTick") << "the new copy forwards with the handed-over handle";
}

// A created overlay that is not ready keeps its handle and binding, but nothing is forwarded.
TEST_F(OverlayThroughPlugin, AnUnusableLayoutStillYieldsTheBinding) {
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
  ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO), kDll)) << loader_.Error();
  // The library is loaded by the first tick; programme it through a load of our own first.
  HMODULE own = LoadLibraryExW(reinterpret_cast<LPCWSTR>(kOverlay), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(own, nullptr);
  Fake()->createStatus = 1;
  ASSERT_NE(loader_.Start(), nullptr);
  loader_.Tick(0.1f);
  EXPECT_NE(managed_.TableWord(1288), 0u);
  EXPECT_EQ(At<std::uint32_t>(SavedRecord().data(), 288), 1u);
  const auto names = Fake()->CallNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "HalyardCefUnreal_OnGameThreadTick"), 0);
  FreeLibrary(own);
}

// No library anywhere, or one without an entry: handle 0, status 3 or 4, zeros in the table, and the
// game goes on.
TEST_F(OverlayThroughPlugin, AMissingLibraryLeavesTheOverlayOff) {
  if (GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll")) != nullptr) {
    GTEST_SKIP() << "an overlay library is loaded in this process already";
  }
  Load();
  loader_.Tick(0.1f);
  const auto record = SavedRecord();
  EXPECT_EQ(At<std::uint64_t>(record.data(), 280), 0u);
  EXPECT_EQ(At<std::uint32_t>(record.data(), 288), 3u);
  EXPECT_EQ(managed_.TableWord(1288), 0u);
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "0|[CefBridge] C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll could not be loaded; the overlay stays off."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0|[CorvaleMp] on_unreal_init completed"), lines.end());
}

TEST_F(OverlayThroughPlugin, ALibraryWithoutAnEntryLeavesTheOverlayOff) {
  if (GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll")) != nullptr) {
    GTEST_SKIP() << "an overlay library is loaded in this process already";
  }
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_PARTIAL_SO), kOverlay);
  Load();
  loader_.Tick(0.1f);
  const auto record = SavedRecord();
  EXPECT_EQ(At<std::uint64_t>(record.data(), 280), 0u);
  EXPECT_EQ(At<std::uint32_t>(record.data(), 288), 4u);
  EXPECT_EQ(managed_.TableWord(1288), 0u);
  const auto partial = Lines();
  EXPECT_NE(std::find(partial.begin(), partial.end(),
                      "0|[CefBridge] HalyardCef.dll has no entry HalyardCefDebug_SetResizeDelay; the overlay stays off."),
            partial.end());
  EXPECT_EQ(GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"HalyardCef.dll")), nullptr) << "an unusable library is let go";
}

// A present running on the render thread when the engine exits: Destroy waits for it, and no
// present reaches the overlay afterwards.
TEST(OverlayBridge, DestroyWaitsForARunningPresent) {
  hly::test::Sandbox sandbox;
  sandbox.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Seal();
  HalyardCefBridge bridge(0, HalyardCefStatus_RuntimeNotInstalled);
  const UnrealEngineSettings layout = HalyardCefBridge::MakeEngineSettings();
  ASSERT_EQ(bridge.Create(&layout, &HalyardCefBridge::WidgetSettings()), 0);
  FakeOverlayState* fake = FakeOf(bridge.Handle());
  ASSERT_NE(fake, nullptr);
  {
    std::lock_guard g(fake->lock);
    fake->calls.clear();
    fake->results["HalyardCefUnreal_OnRhiPresent.ms"] = 150;
  }
  std::thread render([&] { bridge.OnRhiPresent(nullptr, nullptr, nullptr); });
  const auto started = [&] {
    const auto names = fake->CallNames();
    return std::find(names.begin(), names.end(), "HalyardCefUnreal_OnRhiPresent") != names.end();
  };
  while (!started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bridge.Destroy();
  render.join();
  bridge.OnRhiPresent(nullptr, nullptr, nullptr);
  bridge.OnGameThreadTick();
  EXPECT_EQ(fake->CallNames(), (std::vector<std::string>{"HalyardCefUnreal_OnRhiPresent",
                                                         "HalyardCefUnreal_OnRhiPresent.end",
                                                         "HalyardCefUnreal_Destroy"}));
  EXPECT_EQ(bridge.Handle(), 0u);
  EXPECT_EQ(bridge.Status(), 2);
  std::lock_guard g(fake->lock);
  fake->results.clear();
}

// Only a ready overlay gets ticks, presents and gameplay changes; a created one that is not ready
// still hands out its binding, and a hot start with a handle creates nothing.
TEST(OverlayBridge, OnlyAReadyOverlayIsForwarded) {
  hly::test::Sandbox sandbox;
  sandbox.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kOverlay);
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  image.Seal();
  const UnrealEngineSettings layout = HalyardCefBridge::MakeEngineSettings();
  HalyardCefBridge ready(0, HalyardCefStatus_RuntimeNotInstalled);
  ASSERT_EQ(ready.Create(&layout, &HalyardCefBridge::WidgetSettings()), 0);
  FakeOverlayState* fake = FakeOf(ready.Handle());
  ASSERT_NE(fake, nullptr);
  {
    std::lock_guard g(fake->lock);
    fake->calls.clear();
    fake->createStatus = HalyardCefStatus_LayoutUnusable;
  }
  HalyardCefBridge unusable(0, HalyardCefStatus_RuntimeNotInstalled);
  EXPECT_EQ(unusable.Create(&layout, &HalyardCefBridge::WidgetSettings()), 1);
  unusable.OnGameThreadTick();
  unusable.OnRhiPresent(nullptr, nullptr, nullptr);
  unusable.OnEnteredGameplay(nullptr);
  unusable.OnLeavingGameplay();
  EXPECT_NE(unusable.GetNativeBinding(), nullptr);
  EXPECT_EQ(fake->CallNames(), (std::vector<std::string>{"HalyardCefUnreal_Create", "HalyardCefUnreal_GetNativeBinding"}));

  {
    std::lock_guard g(fake->lock);
    fake->calls.clear();
    fake->createStatus = 0;
  }
  HalyardCefBridge hot(ready.Handle(), HalyardCefStatus_Ok);
  EXPECT_EQ(hot.Create(&layout, &HalyardCefBridge::WidgetSettings()), 0);
  hot.OnGameThreadTick();
  hot.OnRhiPresent(reinterpret_cast<void*>(1), reinterpret_cast<void*>(2), reinterpret_cast<void*>(3));
  hot.OnEnteredGameplay(reinterpret_cast<void*>(4));
  hot.OnLeavingGameplay();
  const std::uint64_t h = ready.Handle();
  EXPECT_EQ(fake->Calls(), (std::vector<hly::test::FakeOverlayCall>{
                               {"HalyardCefUnreal_OnGameThreadTick", {h}},
                               {"HalyardCefUnreal_OnRhiPresent", {h, 1, 2, 3}},
                               {"HalyardCefUnreal_OnEnteredGameplay", {h, 4}},
                               {"HalyardCefUnreal_OnLeavingGameplay", {h}}}));
}

}  // namespace
