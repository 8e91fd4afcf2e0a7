// Every target of the character hook group (12): tests place their own fakes for the targets they
// call and a stub for the rest, so that the whole group installs.
#pragma once

#include <cstdint>

#include "client/engine/game/GameOffsets.h"

namespace hly::test {

namespace character_group {
namespace O = Keel::Game::Offsets;
inline constexpr std::uint64_t kTargets[] = {
    O::PickpocketResolve, O::DialoguePairing, O::BuildSpokenResponses, O::SetDynamicIdle, O::NpcActivate,
    O::ContainerMenuTransfer, O::ContainerMenuClose, O::PlayerAdvanceSkill, O::PuppetRemoveItem, O::DoRagdoll,
    O::ShowLoadMenu, O::KillActor, O::ActorAddItemNotify, O::UpdateActorValueCached, O::ActorAITick, O::ApplyInvisibilityProfiles,
    O::ActorAIFillEquipment, O::ActorAICombatUpdate, O::ActorInitiateAlarm, O::KsrObjectRefDisable,
    O::KsrObjectRefEnable, O::ActorOnHitBy, O::MoveRefToNewSpace, O::ActorMoveToLow, O::ActorMoveToMiddleHigh,
    O::ActorMoveToMiddleLow, O::MeleeLayerOnAttackEnter, O::MeleeLayerPickRightAttackAny,
    O::MeleeLayerPickRightAttackOrSecondList, O::MeleeLayerPickRightAttackOrFixed, O::MeleeLayerPickLeftAttack,
    O::MeleeLayerPickLeftAttackAny, O::MeleeLayerPickLeftAttackOrFixed, O::ActorApplyDamageAVMod,
    O::ActorApplyDamageAVModInt, O::PlayerApplyDamageAVMod, O::PlayerApplyDamageAVModInt, O::AiPackagePublish,
    O::AiProcedureAdvance, O::ScopedMovementUpdateDtor, O::SendRequestDocking};
}  // namespace character_group
inline constexpr const auto& kCharacterGroupTargets = character_group::kTargets;

}  // namespace hly::test
