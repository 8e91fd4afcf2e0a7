// The fake overlay's own contract: what the plug-in's bridge and the managed side rely on.
#include <Windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "hly/standin/win32.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/overlay/FakeOverlay.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

constexpr char16_t kPath[] = u"C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll";

TEST(FakeOverlay, ExportsEveryImportAndRecordsCreateAndBinding) {
  hly::test::Sandbox sandbox;
  sandbox.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO), kPath);
  // The delay-load helper keeps the library loaded for the rest of the process once a test of this
  // program has used it; only the references taken here must go.
  const bool loadedBefore = GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"halyardcef.dll")) != nullptr;
  HMODULE module = LoadLibraryExW(reinterpret_cast<LPCWSTR>(kPath), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  // Same file, same module; the name finds it without a new reference.
  EXPECT_EQ(LoadLibraryExW(reinterpret_cast<LPCWSTR>(kPath), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), module);
  EXPECT_EQ(GetModuleHandleW(reinterpret_cast<LPCWSTR>(u"halyardcef.dll")), module);
  for (const std::string& name : hly::test::OverlayImports()) {
    EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
  }
  EXPECT_NE(GetProcAddress(module, "HalyardCefUnreal_IsAvailable"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "malloc"), nullptr);  // a dependency's symbol is no export

  auto* state = hly::test::LoadedFakeOverlay(kPath);
  ASSERT_NE(state, nullptr);
  state->createStatus = 1;
  std::uint8_t layout[152];
  for (int i = 0; i < 152; ++i) layout[i] = static_cast<std::uint8_t>(i);
  const char16_t* texts[3] = {u"/Game/W", u"/Game/T", u"BrowserTexture"};
  std::uint8_t settings[32] = {};
  std::memcpy(settings, texts, sizeof texts);
  using Create = void* (*)(const void*, const void*, std::int32_t*);
  std::int32_t status = -1;
  void* handle = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(module, "HalyardCefUnreal_Create")))(layout, settings, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(std::memcmp(state->layout, layout, 152), 0);
  EXPECT_EQ(state->settingsTexts[2], u"BrowserTexture");
  // The handle lies inside the library that issued it.
  HMODULE owner = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(handle), &owner));
  EXPECT_EQ(owner, module);

  using Bind = std::uint64_t* (*)(void*);
  auto bind = reinterpret_cast<Bind>(reinterpret_cast<void*>(GetProcAddress(module, "HalyardCefUnreal_GetNativeBinding")));
  EXPECT_EQ(bind(nullptr), nullptr);
  std::uint64_t* binding = bind(handle);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding[0], reinterpret_cast<std::uint64_t>(handle));
  state->results["Binding15"] = 9;
  auto place = reinterpret_cast<std::uint64_t (*)(void*, std::uint64_t)>(binding[15]);
  EXPECT_EQ(place(handle, 2), 9u);
  const auto last = state->Calls().back();  // the slot records six registers; two were passed
  EXPECT_EQ(last.name, "Binding15");
  EXPECT_EQ(last.args[0], reinterpret_cast<std::uint64_t>(handle));
  EXPECT_EQ(last.args[1], 2u);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(hly::test::LoadedFakeOverlay(kPath) != nullptr, loadedBefore);
}

}  // namespace
