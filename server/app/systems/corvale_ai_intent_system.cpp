#include "server/app/systems/corvale_ai_intent_system.hpp"

#include <iterator>
#include <string>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Values::AiIntentOutcome;
using Common::Corvale::ECS::Values::AiIntentSequence;
using Common::Corvale::ECS::Values::AiPackageType;

namespace {

// Package kinds by name, as the logs show them; unnamed values print as their number.
std::string packageName(AiPackageType type) {
  static constexpr const char* kNames[] = {
      "ExploreTravel", "ExploreWander", "ExploreActivate", "ExploreAquire", "Sleep", "Eat", "FollowWithEscort",
      "FollowWithoutEscort", "EscortActor", "EscortObject", "Dialogue", "Alarm", "Combat", "Activate", "Greet",
      "ObserveCombat", "ObserveDialogue", "TalkToDead", "CombatNotInHigh", "Flee", "Trespass", "GetUp", "ExploreNpc",
      "MountHorse", "DismountHorse", "DoNothing", "ExploreAquireGeneric", "CastTargetSpell", "CastTouchSpell",
      "Accompany", "UseItemAt", "Feed", "Ambush", "Surface", "Casting", "FleeNonCombat", "Search",
      "ClearMountPosition", "SummonCreatureDefend", "MovementBlocked"};
  const auto value = static_cast<std::int32_t>(type);
  if (value == -1) return "None";
  if (value >= 0 && value < static_cast<std::int32_t>(std::size(kNames))) return kNames[value];
  return std::to_string(value);
}

}  // namespace

void CorvaleAiIntentSystem::Run() {
  auto& query = Query();
  if (query.GetEntityCount() == 0) return;
  query.ForEachEntity([&](MetadataComponent& meta, AiIntentComponent& intents, AiStateComponent& state, Ecs::Entity) {
    const AiIntentOutcome reported = state.ReportedOutcome();
    if (reported == AiIntentOutcome::None || !intents._queue.IsCreated()) return;
    const std::uint16_t reportedSeq = state.ReportedSeq();
    while (intents.QueueCount() > 0) {
      const auto head = intents.GetQueue(0);
      if (!AiIntentSequence::Reached(reportedSeq, head.Seq)) break;
      intents.RemoveAtQueue(0);
      const AiIntentOutcome outcome = head.Seq == reportedSeq ? reported : AiIntentOutcome::Completed;
      if (outcome == AiIntentOutcome::Completed) {
        logger_.debug("Npc {NetId} completed intent {Seq} {PackageType}", logText(meta.NetId), head.Seq,
                      Core::LogValue::scalar(packageName(head.PackageType)));
      } else if (outcome == AiIntentOutcome::Failed) {
        logger_.information("Npc {NetId} dropped intent {Seq} {PackageType}, its owner {Owner} could not finish it",
                            logText(meta.NetId), head.Seq, Core::LogValue::scalar(packageName(head.PackageType)), logText(meta.Owner));
      } else {
        // Only a client writing an undefined outcome gets here; the intent is gone, the rest waits.
        logger_.warning("An intent leaves the queue only with a reported outcome. Npc {NetId} intent {Seq} reported "
                        "outcome {Outcome} (parameter 'outcome')",
                        logText(meta.NetId), head.Seq, static_cast<int>(reported));
        return;
      }
    }
  });
}

}  // namespace Halyard::Relay
