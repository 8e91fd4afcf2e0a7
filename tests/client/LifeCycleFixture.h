// The plug-in's life cycle through the loader: the built `main` loaded by the engine's scripting
// layer's mod loader over a fake game image, with the managed fake behind NativeHost.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <Mod/CppUserModBase.hpp>
#include <UE4SSProgram.hpp>

#include "client/engine/game/GameOffsets.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/win32.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/FakeScriptLookup.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
namespace ue = hly::standin::ue;
using hly::test::FakeManagedClient;
using hly::test::GameImageBuilder;
using hly::test::ManagedContext;

using hly::test::kDir;
using hly::test::kDll;

void GAME_CALL FrameCallee(void*, void*, void*, void*) {}
std::uint64_t GAME_CALL ActorSetAv(void*, std::uint32_t, float, void*) { return 1; }

using hly::test::FreshNativeHost;

void* GAME_CALL NoGameEventBus() { return nullptr; }

class LifeCycle : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    CheckLines();
    ExpectUnplacedSingleDetours();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    image_.emplace(GameImageBuilder::DefaultPlacement());
    const std::uint64_t site = Keel::Game::Offsets::KsrFrameCallSite;
    image_->FrameFunction(site - 4, site, 0x65D4000);
    image_->Function(0x65D4000, reinterpret_cast<const void*>(&FrameCallee));
    hly::test::FakeConsole::Install(*image_);
    hly::test::FakeScriptLookup::Install(*image_);
    // The game's event bus: none yet at start-up in this image.
    image_->Function(0x4590590, reinterpret_cast<const void*>(&NoGameEventBus));
    image_->Function(Keel::Game::Offsets::ActorSetAV_Impl, reinterpret_cast<const void*>(&ActorSetAv));
    PlaceInImage(*image_);
    // What the menu freeze control reads every frame: no console manager, no player yet.
    image_->Global<void*>(Keel::Game::Offsets::ConsoleManager, nullptr);
    image_->Global<void*>(Keel::Game::Offsets::PlayerCharacter, nullptr);
    // The engine's object array in the image: the sync systems ask it whether a mapped actor lives.
    // Moved there before any object exists, whatever an earlier test left.
    ue::Reset();
    image_->ObjectArrayBlock();
    image_->Seal();
    for (int slot = 0; slot < 8; ++slot) managed_.SetContext(static_cast<ManagedContext>(slot), &contexts_[slot]);
    // The game's culture function, on its library's default object.
    ue::WorldBuilder build;
    auto* library = build.Class(build.Package(u"/Script/Engine"), u"KismetInternationalizationLibrary", nullptr);
    build.Function(library, u"GetCurrentCulture", {{u"ReturnValue", ue::PropertyKind::Str}},
                   [](RC::Unreal::UObject*, void* parms) { *static_cast<RC::Unreal::FString*>(parms) = RC::Unreal::FString(STR("en")); },
                   u"ReturnValue");
  }
  void TearDown() override {
    if (loader_.Loaded()) {
      EXPECT_TRUE(loader_.Stop());
    }
    if (image_) {  // none when the set-up stopped early
      EXPECT_TRUE(image_->VerifyRestored().empty());
    }
    RemoveFromImage();
    image_.reset();
    nh::Reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  // What a fixture adds to the image before it is sealed, and takes away before it goes.
  virtual void PlaceInImage(GameImageBuilder&) {}
  virtual void RemoveFromImage() {}
  void Load() {
    ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
    ASSERT_NE(loader_.Start(), nullptr);
  }
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(loader_.Symbol(name));
  }
  // Lines without the build text, which carries the revision.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (std::string line : Lines()) {
      if (line.rfind("0|[CorvaleMp] Mod loaded", 0) == 0) line = line.substr(0, line.find(". build ") + 7);
      out.push_back(line);
    }
    return out;
  }
  // A line the test checks for is one it expects.
  bool Logged(const std::string& line) {
    if (const auto bar = line.find('|'); bar != std::string::npos) ExpectLine(line.substr(bar + 1));
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  FreshNativeHost fresh_;
  FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  std::optional<GameImageBuilder> image_;
  ue::ModLoader loader_;
  int contexts_[8] = {};
};

}  // namespace
