// A pawn's quiver arrow count, and bow attacks: recorded for pawns this client simulates, replayed
// through the pawn's script function for pawns another client drives. Game thread only.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "client/contracts/ControlContracts.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control {

class BowControl final : public Contract::BowControl {
 public:
  BowControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions)
      : properties_(properties), functions_(functions) {}

  BowState ReadState(UObject* pawn) override;
  // True when the quiver holds `count` afterwards; false without a quiver or when the change failed.
  bool ApplyArrowCount(UObject* pawn, std::int32_t count) override;

  // Up only while SendBowAttack runs the pawn's script function.
  std::uint32_t GetBowFlag() override { return bowFlag_ ? 1u : 0u; }
  void RecordBowAttack(UObject* pawn, float value, bool flag) override;
  void SendBowAttack(UObject* pawn, float value, bool flag) override;
  // Leaves the outputs untouched when the pawn never attacked; the entry stays.
  bool TryGetBowAttack(UObject* pawn, float* value, bool* flag) override;

  // Drops the attack of a pawn that is being released.
  void ForgetPawn(UObject* pawn) { bowAttacks_.erase(pawn); }

 private:
  struct BowAttack {
    float Value = 0;
    std::uint8_t Flag = 0;
  };
  UObject* QuiverOf(UObject* pawn);
  bool ReadArrowCount(UObject* quiver, std::int32_t& count);

  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  std::unordered_map<UObject*, BowAttack> bowAttacks_;
  bool bowFlag_ = false;
};

}  // namespace Keel::Control
