/*
 * Walks the NPCs that have both an intent queue and a reported state and cuts the finished front
 * off each queue. The report is one sequence number with one outcome: the loop counts the entries
 * it covers, logs what became of them, and the queue is then rebuilt from the rest. An NPC with no
 * outcome reported, or whose report reaches nothing in its queue, is left untouched.
 */
#include "server/app/systems/corvale_ai_intent_system.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Values::AiIntentOutcome;
using Common::Corvale::ECS::Values::AiIntentSequence;
using Common::Corvale::ECS::Values::AiPackageType;

namespace {

// Package kinds by name, as the logs show them; unnamed values print as their number.
std::string packageName(AiPackageType type) {
  // Indexed by the enum's value, so the order must follow AiPackageType: value 4 prints as Sleep.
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
    // The reached intents form a prefix of the queue: find it, then remove it in one pass.
    const std::int32_t queued = intents.QueueCount();
    std::int32_t reached = 0;
    // With 5, 6 and 7 queued and 6 reported as Failed, 5 is logged as completed, 6 as dropped, and
    // 7 ends the loop with reached at 2.
    while (reached < queued) {
      const auto head = intents.GetQueue(reached);
      if (!AiIntentSequence::Reached(reportedSeq, head.Seq)) break;
      // Counted before the outcome is looked at, so an entry with an undefined outcome is removed
      // as well.
      ++reached;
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
        break;
      }
    }
    // The report is not cleared here, so a later run that finds the same one normally ends at this
    // point without touching the queue.
    if (reached == 0) return;
    // Removing the head one at a time would shift the rest once per entry.
    std::vector<decltype(intents.GetQueue(0))> rest;
    // The entries to keep are copied out before ClearQueue, which would otherwise lose them.
    rest.reserve(static_cast<std::size_t>(queued - reached));
    for (std::int32_t i = reached; i < queued; ++i) rest.push_back(intents.GetQueue(i));
    intents.ClearQueue();
    for (const auto& intent : rest) intents.AddQueue(intent);
  });
}

}  // namespace Halyard::Relay
