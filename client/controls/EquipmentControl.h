// Keeps the inventory and worn items of paired pawns in step with the replicated equipment: the
// sync system hands desired lists or reads the game's on the game thread; one recurring KSR job
// applies (item operations, unequip, equip, weapon poison) or reads every registered pawn.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/controls/ItemStacks.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ue/ObjectPins.h"

namespace Brig::Unreal {
class FPropertyAccessor;
}
namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

struct PawnEquipment {
  PinnedObject Pawn;
  std::uint32_t RefId = 0;
  std::uint8_t IsLocalPlayer = 0;
  std::uint8_t Mode = 0;  // 0 idle, 1 reading, 2 applying
  EquipmentSnapshot Read;
  EquipmentSnapshot Desired;
  std::unordered_set<std::uint32_t> ManagedForms;
  std::unordered_set<std::uint32_t> ApiUnequipped;
  std::uint32_t AppliedPoison = 0;
  std::uint32_t PoisonedWeapon = 0;
  std::uint8_t CannotResolveLogged = 0;
  std::uint8_t NoProcessLogged = 0;
  std::uint8_t ApiApply = 0;
  std::uint8_t Settled = 0;
  std::uint8_t Seeded = 0;
  std::uint8_t ReleasePending = 0;
};

struct BufferedEquipment {
  EquipmentSnapshot Desired;
  std::uint8_t ApiApply = 0;
};

class EquipmentControl final : public Contract::EquipmentControl {
 public:
  static constexpr std::int32_t kPawnBudget = 32;

  EquipmentControl(Brig::Unreal::FPropertyAccessor& properties, Contract::SpawnControl& spawns,
                   Contract::ContainerControl& containers, Core::KsrThreadGate& gate);
  ~EquipmentControl() override;
  EquipmentControl(const EquipmentControl&) = delete;
  EquipmentControl& operator=(const EquipmentControl&) = delete;

  // Game thread.
  void SetDesiredEquipment(UObject* pawn, const EquipmentSnapshot& snapshot, bool apiApply) override;
  void ReadEquipment(UObject* pawn, EquipmentSnapshot& out) override;
  bool IsEquipmentSeeded(UObject* pawn) override;
  void RegisterPawn(UObject* pawn, std::uint32_t refId, bool isLocalPlayer);
  void UnregisterPawn(UObject* pawn);

  // KSR thread. While above zero, the enchantment detour makes the game's equip quiet.
  std::uint32_t EquipApplyDepth() override;
  void KsrTick();

 private:
  struct FormTotals {
    std::int32_t Count = 0;
    std::int32_t Worn = 0;
  };
  static void ResetApplied(PawnEquipment& entry);
  static void StoreDesired(PawnEquipment& entry, const EquipmentSnapshot& snapshot, bool apiApply);
  void* KsrResolveActor(PawnEquipment& entry);
  void KsrApplyEquipment(PawnEquipment& entry);
  void KsrReadEquipment(PawnEquipment& entry);
  void KsrApplyPoison(PawnEquipment& entry, void* actor);

  Brig::Unreal::FPropertyAccessor& properties_;
  Contract::SpawnControl& spawns_;
  Contract::ContainerControl& containers_;
  std::unordered_map<UObject*, PawnEquipment> pawns_;
  std::unordered_map<UObject*, BufferedEquipment> buffered_;
  std::mutex lock_;
  StackScratch scratch_;
  StackTable<std::int32_t> wornDesired_;       // by form id (health and charge -1)
  StackTable<std::uint8_t> unequippedThisPass_;  // by form id
  StackTable<FormTotals> presentForms_;          // the census by form id
  std::vector<std::uint32_t> formScratch_;
  Core::GateJobOwner<EquipmentControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
