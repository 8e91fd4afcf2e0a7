/*
 * Moves AI data between an entity's components and the AI control, one entity per call. The
 * mapping policy decides the direction: values set through the API go to the control first and end
 * that update. Otherwise the state published by the control is read once, compared with the local
 * intent list's revision to see whether the list must be handed over, and then copied into the
 * component with dirty bits. Until the control has published something, the component's own state
 * is written to it.
 */
#include "client/sync/AiSyncSystem.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Hly::ECS::Systems {

using namespace Components;
using Keel::Control::AiIntent;
using Keel::Control::AiState;
using RC::Unreal::UObject;

namespace {
// Outcomes run from 0 to 2; anything else throws before the control sees the state. The component
// has no revision field, so Revision is set to 0.
AiState AiStateFromComponent(const AiStateComponent& component) {
  if (component._reportedOutcome > 2) throw std::out_of_range("Unknown ai intent outcome");
  AiState state;
  state.PackageFormId = component._packageFormId;
  state.PackageType = component._packageType;
  state.ProcedureIndex = component._procedureIndex;
  state.Procedure = component._procedure;
  state.Overridden = component._overridden != 0;
  state.ReportedSeq = component._reportedSeq;
  state.ReportedOutcome = component._reportedOutcome;
  state.Revision = 0;
  return state;
}
}  // namespace

AiSyncSystem::AiSyncSystem(Keel::Control::AiControl& ai, MappingPolicySlot& policy)
    : NativeQuerySystem(this), ai_(ai), policy_(policy) {}

void AiSyncSystem::Update(MappingComponent* mapping, LocalRefIdComponent* refId, AiIntentComponent* intents,
                          LocalAiIntentComponent* local, AiStateComponent* state, EntityHandle) {
  UpdateEntity(mapping, refId, intents, local, state);
}

void AiSyncSystem::UpdateEntity(MappingComponent* mapping, LocalRefIdComponent* refIdComponent,
                                AiIntentComponent* intents, LocalAiIntentComponent* local, AiStateComponent* state) {
  UObject* actor = mapping->Actor;
  const std::uint32_t refId = refIdComponent->RefId;
  // The null test has to precede the liveness test, and reference id 0 counts as no reference.
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor) || refId == 0) return;
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<AiStateComponent>);
  const MappingPolicy& policy = *policy_;
  // Only the client that executes the NPC's AI gets this far.
  if (policy.ShouldEcsCopyToGame(typeId, actor)) return;
  // The mask is cleared after the write, so a throwing conversion leaves the request pending.
  // Returning here keeps the older published state from overwriting the new values in the same
  // update.
  if (policy.CanSetFromApi(typeId, actor) && state->_apiMask != 0) {
    ai_.WriteAiState(refId, AiStateFromComponent(*state));
    state->_apiMask = 0;
    return;
  }
  if (policy.CanSetFromApi(typeId, actor) && state->_apiMask != 0) return;
  if (!policy.ShouldGameCopyToEcs(typeId, actor)) return;
  AiState published;
  if (!ai_.TryReadAiState(refId, published)) {
    ai_.WriteAiState(refId, AiStateFromComponent(*state));  // until the control publishes one
    return;
  }
  WriteIntentsToGame(actor, refId, *intents, *local, published);
  CopyAiResultToData(*state, published);
}

void AiSyncSystem::WriteIntentsToGame(UObject* actor, std::uint32_t refId, AiIntentComponent& intents,
                                      const LocalAiIntentComponent& local, const AiState& published) {
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<AiIntentComponent>);
  const MappingPolicy& policy = *policy_;
  if (!policy.ShouldEcsCopyToGame(typeId, actor)) {
    if (!policy.CanSetFromApi(typeId, actor) || intents._apiMask == 0) return;
    intents._apiMask = 0;
  }
  // Nothing is remembered here: with local revision 4 and published revision 3 the list is sent
  // again on each permitted update, until the control publishes 4. The casts keep the bits, so -1
  // matches 0xFFFFFFFF.
  if (static_cast<std::int32_t>(published.Revision) == local.Revision) return;  // the control runs this list
  const std::int32_t count = local.Intents.Count();  // checks the list
  std::vector<AiIntent> records;
  records.reserve(static_cast<std::size_t>(count));
  for (const AiIntent& intent : local.Intents) {
    AiIntent copy = intent;
    // Only the always-run bit passes; other flag bits in the list stay on this side.
    copy.Flags = static_cast<std::uint8_t>(intent.Flags & Keel::Control::kAiIntentAlwaysRun);
    records.push_back(copy);
  }
  ai_.WriteAiIntents(refId, std::move(records), static_cast<std::uint32_t>(local.Revision));
}

// The last argument of each call is the field's dirty bit from the component's table, so the
// numbers must stay in step with that table, not with the order of the calls.
void AiSyncSystem::CopyAiResultToData(AiStateComponent& state, const AiState& published) {
  auto& dirty = state._dirtyMask;
  WriteIfChanged(state._packageFormId, published.PackageFormId, state._packageFormId != published.PackageFormId, dirty, 2);
  WriteIfChanged(state._packageType, published.PackageType, state._packageType != published.PackageType, dirty, 3);
  WriteIfChanged(state._procedure, published.Procedure, state._procedure != published.Procedure, dirty, 4);
  WriteIfChanged(state._procedureIndex, published.ProcedureIndex, state._procedureIndex != published.ProcedureIndex,
                 dirty, 5);
  const std::uint8_t overridden = published.Overridden ? 1 : 0;
  // Compared as booleans, so a stored byte of 2 equals true and does not count as a change.
  WriteIfChanged(state._overridden, overridden, (state._overridden != 0) != published.Overridden, dirty, 6);
  WriteIfChanged(state._reportedSeq, published.ReportedSeq, state._reportedSeq != published.ReportedSeq, dirty, 0);
  if (published.ReportedOutcome > 2) throw std::out_of_range("Unknown ai intent result");
  WriteIfChanged(state._reportedOutcome, published.ReportedOutcome, state._reportedOutcome != published.ReportedOutcome,
                 dirty, 1);
}

}  // namespace Hly::ECS::Systems
