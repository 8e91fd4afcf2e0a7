// The game's pairing of older-engine references with Unreal actors, as far as the plug-in sees it:
// for a reference it spawns an actor whose pairing feature holds a reference component
// ("FormIDInstance", "KSRForm" with "m_formID" and "GetFormType") and runs the feature's
// InitializeFeaturePairing through ProcessEvent on the calling (game) thread. Reflection in the
// engine's layouts through the UE4SS stand-in; no client header.
#pragma once

#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <functional>

namespace hly::test {

class PairingBridge {
 public:
  // Builds the classes once per world (after the stand-in's world was reset). The actors are of
  // `actorClass` when given (a pawn class of the test's), else of "/Script/Engine.Actor".
  explicit PairingBridge(RC::Unreal::UClass* actorClass = nullptr);
  // Runs on every spawned actor before its pairing (the game gives a pawn its controller then).
  std::function<void(RC::Unreal::UObject* actor)> OnSpawned;

  struct Paired {
    RC::Unreal::UObject* actor;
    RC::Unreal::UObject* component;
  };
  // Spawns the actor of reference `refId` (base form id and type as the older engine has them) and
  // runs its pairing. Game thread.
  Paired Pair(std::uint32_t refId, std::uint32_t baseFormId, std::uint8_t formType);
  // An actor whose component reports the given reference id, without running the pairing.
  Paired Spawn(std::uint32_t refId, std::uint32_t baseFormId, std::uint8_t formType);
  void RunPairing(const Paired& paired);

 private:
  RC::Unreal::UClass* actorClass_;
  RC::Unreal::UClass* featureClass_;
  RC::Unreal::UClass* componentClass_;
  RC::Unreal::UClass* formClass_;
  RC::Unreal::UFunction* initialize_;
  int serial_ = 0;
};

}  // namespace hly::test
