/*
 * Keeps the set of reference ids simulated here and deletes leveled creatures that came from a
 * save. The constructor hooks both jobs up: a starting load clears the set, and each discovery not
 * yet cancelled queues a deletion check on the gate.
 */
#include "client/engine/gameplay/NpcFreeze.h"

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Gameplay {

namespace {
constexpr std::uint32_t kFirstRuntimeRefId = 0xFF000000;
constexpr std::size_t kActorFlags = 0x9E;
constexpr std::uint8_t kFromLeveledList = 0x20;
constexpr std::size_t kDeleteSlot = 0x118 / 8;

const Game::GameFn<void(void*)> kReferenceDisable{Game::Offsets::ReferenceDisable};
}  // namespace

NpcFreeze::NpcFreeze(Control::Contract::SpawnControl& spawns, Control::Contract::GameFlowControl& gameFlow,
                     Control::Contract::ScalingControl& scaling, Core::KsrThreadGate& gate)
    : scaling_(scaling) {
  gameFlow.RegisterLoadStartedOnKsrThread([this] { Clear(); });
  // The callbacks capture this object, and the filter also the gate by reference, so both must
  // outlive the registrations. The id is copied into the job, which looks the actor up afresh when
  // it runs.
  spawns.AddDiscoveryFilter([this, &gate](Control::UObject*, std::uint32_t refId, std::uint8_t, bool& cancel) {
    if (!cancel) gate.Enqueue([this, refId] { KsrDeleteRestoredLeveledCreature(refId); });
  });
}

void NpcFreeze::SetSimulatedHere(std::uint32_t refId, bool simulatedHere) {
  if (simulatedHere) {
    simulated_.insert(refId);
  } else {
    simulated_.erase(refId);
  }
}

bool NpcFreeze::KsrDeleteRestoredLeveledCreature(std::uint32_t refId) {
  // Ids from 0xFF000000 upward pass; 0x0002AF42, for example, stops here.
  if (refId < kFirstRuntimeRefId || !scaling_.ReadActiveFlag() || Core::g_GameBase == 0) return false;
  void* actor = Game::KsrActorByRefId(refId);
  if (actor == nullptr || (Game::Field<std::uint8_t>{kActorFlags}.Read(actor) & kFromLeveledList) == 0) return false;
  // Read before the delete call, since the log line needs it afterwards.
  const std::uint32_t baseId = Game::FormIdOrZero(Game::BaseFormOf(actor));
  Game::VCall<void>(actor, kDeleteSlot, std::uint8_t{1});
  kReferenceDisable(actor);
  Core::Log(Core::kLogDefault, "[Scaling] Leveled creature {:08X} (base {:08X}) restored from the save deleted, the server owns spawns",
            refId, baseId);
  return true;
}

}  // namespace Keel::Gameplay
