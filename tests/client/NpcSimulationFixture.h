// A client fixture with an NPC simulation control over the fake older engine and its AI side: tracked
// NPC pawns paired with their references, doubles of the spawn, puppet and movement controls, the
// real freeze set and area manager.
#pragma once

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/NpcSimulationControl.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/AreaManagers.h"
#include "tests/client/ActorAiFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace hly::test {

class NpcSimulationFixture : public ActorAiFixture {
 protected:
  void SetUp() override {
    ActorAiFixture::SetUp();
    Hly::State::ForgetLocalPlayerPawn();
    sandbox_.Write(std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(hly::test::kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {hly::test::kDir, std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                 u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    areas_ = std::make_unique<Hly::ECS::Managers::AreaManager>(*loader_, nullptr, nullptr);
    controls_.SpawnControl.OnLookupActor = [this](UObject* actor) {
      for (const auto& [pawn, type] : tracked_)
        if (pawn == actor) return SpawnLookup{type, 0, true};
      return SpawnLookup{};
    };
    controls_.PuppetConfigurator.OnSwapToPuppetController = [this](UObject* pawn) {
      calls_.push_back("swap " + Name(pawn));
      return swap_;
    };
    controls_.PuppetConfigurator.OnRestoreController = [this](UObject* pawn, ControllerSwap swap) {
      calls_.push_back("restore " + Name(pawn) + " " + Name(swap.originalController) + " " + Name(swap.puppetController));
    };
    controls_.PuppetConfigurator.OnGetPlayerController = [this](UObject* pawn) { return pawn == playerControlled_; };
    controls_.MovementControl.OnClearForcedParams = [this](UObject* pawn) { calls_.push_back("clear " + Name(pawn)); };
    freeze_.emplace(controls_.SpawnControl, controls_.GameFlowControl, controls_.ScalingControl, gate_);
    control_.emplace(controls_.SpawnControl, controls_.PuppetConfigurator, controls_.MovementControl, *freeze_, *areas_,
                     registry_, functions_, gate_);
    controllerClass_ = build_.Class(engine_, u"Controller", actorClass_);
    componentClass_ = build_.Class(engine_, u"VKSRObjectRefComponent", nullptr);
  }
  void TearDown() override {
    control_.reset();
    freeze_.reset();
    areas_.reset();
    loader_.reset();
    hly::standin::nativehost::Reset();
    ActorAiFixture::TearDown();
  }
  // Pending kill, as the engine marks a destroyed actor.
  static void Kill(UObject* object) {
    reinterpret_cast<std::uint8_t*>(object)[0xB] |= 0x20;
    hly::standin::ue::DestroyObject(object);
  }
  static std::string Name(const UObject* object) { return hly::U8(Keel::Control::GetObjectNameOrNull(object)); }
  // A tracked NPC pawn paired with its reference.
  UObject* TrackedNpc(const std::u16string& name, std::uint32_t refId) {
    UObject* pawn = Pawn(name);
    tracked_.push_back({pawn, ActorTypeId::Npc});
    Pair(refId, pawn);
    return pawn;
  }
  void Pair(std::uint32_t refId, UObject* pawn) {
    registry_.Register(refId, {pawn, build_.Object(componentClass_, u"Ref", pawn), 0x70, 35, {}});
  }
  bool Frozen(std::uint32_t refId) { return !freeze_->IsSimulatedHere(refId); }
  NpcSimulationControl::NativeBinding Binding() {
    NpcSimulationControl::NativeBinding block{};
    control_->GetNativeBinding(block);
    return block;
  }

  hly::test::FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  std::unique_ptr<Hly::ECS::Managers::AreaManager> areas_;
  hly::test::FakeControls controls_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  Keel::Corvale::KsrUeRegistry registry_{gate_, properties_, functions_};
  std::optional<Keel::Gameplay::NpcFreeze> freeze_;
  std::optional<NpcSimulationControl> control_;
  std::vector<std::pair<UObject*, ActorTypeId>> tracked_;
  std::vector<std::string> calls_;
  ControllerSwap swap_;
  UObject* playerControlled_ = nullptr;
  RC::Unreal::UClass* controllerClass_ = nullptr;
  RC::Unreal::UClass* componentClass_ = nullptr;
};

}  // namespace hly::test
