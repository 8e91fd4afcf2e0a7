// Replays other clients' spells on their pawns: the older engine's actor casts on the KSR thread,
// then the pawn plays its cast on the game thread; releases run the pawn's script function while
// the cast flag is up, which the release hook checks.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "client/contracts/ControlContracts.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control {

class MagicControl final : public Contract::MagicControl {
 public:
  MagicControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
               Contract::SpawnControl& spawns, Core::KsrThreadGate& gate);
  MagicControl(const MagicControl&) = delete;
  MagicControl& operator=(const MagicControl&) = delete;

  // Game thread. A spell id of 0 plays the pawn's cast at once.
  void CastSpellOnActor(UObject* pawn, std::uint32_t spellFormId) override;
  std::uint32_t GetCastFlag() override { return castFlag_ ? 1u : 0u; }
  std::uint32_t GetCurrentSpellFormId(UObject* pawn) override;
  void SendSpellReleaseCast(UObject* pawn, bool flag) override;

  bool IsPawnRegistered(UObject* pawn);
  void ResolveActorRefId(UObject* pawn);
  // KSR thread.
  bool KsrCastSpell(UObject* pawn, std::uint32_t spellFormId);
  // Game thread: the cast animation of the pawn's casting tag from its spell-cast layer's animation
  // set; null when the layer is of neither cast layer class or no casting tag matches.
  UObject* ResolveCastSequence(UObject* pawn, UObject* spellCastLayer);
  // The two layer classes are looked up once per process; a test that rebuilds the world has them
  // looked up again.
  static void ForgetCastLayerClassesForTesting();

 private:
  struct MagicPawn {
    PinnedObject Pawn;
    std::uint32_t RefId = 0;
    std::uint64_t Registration = 0;  // which registration of the address this record is
  };
  // The record's registration, 0 when the pawn has none.
  std::uint64_t RegistrationOf(UObject* pawn);
  void OnPawnAdded(UObject* pawn);
  void OnPawnRemoved(UObject* pawn);
  std::uint32_t RefIdOf(UObject* pawn);
  void PlayCast(UObject* pawn);

  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  Core::KsrThreadGate& gate_;
  std::unordered_map<UObject*, MagicPawn> pawns_;
  std::shared_mutex lock_;
  bool castFlag_ = false;
  std::uint64_t nextRegistration_ = 1;
};

}  // namespace Keel::Control
