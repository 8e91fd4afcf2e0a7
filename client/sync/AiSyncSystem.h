// The AI of shared NPCs between the replicated components and the AI control, on the client that
// executes it: a new local intent list goes to the control, the state the control publishes comes
// back into AiStateComponent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/controls/AiControl.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS::Components {

// The replicated intent queue; only its API mask is read here.
struct alignas(8) AiIntentComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint16_t _lastSeq;
  std::uint8_t _queue[28];  // the managed client's
};
static_assert(sizeof(AiIntentComponent) == 32);

// Bits: 0 ReportedSeq, 1 ReportedOutcome, 2 PackageFormId, 3 PackageType, 4 Procedure,
// 5 ProcedureIndex, 6 Overridden.
struct AiStateComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint16_t _reportedSeq;
  std::uint8_t _reportedOutcome;
  std::uint32_t _packageFormId;
  std::int32_t _packageType;
  std::int32_t _procedure;
  std::int32_t _procedureIndex;
  std::uint8_t _overridden;
};
static_assert(sizeof(AiStateComponent) == 28 && offsetof(AiStateComponent, _reportedOutcome) == 4 &&
              offsetof(AiStateComponent, _packageFormId) == 8 && offsetof(AiStateComponent, _procedure) == 16 &&
              offsetof(AiStateComponent, _overridden) == 24);

// The client-only intent list with local reference ids, numbered by the managed client.
struct LocalAiIntentComponent {
  Quenby::Native::Container::NativeList<Keel::Control::AiIntent> Intents;
  std::int32_t Revision;
};
static_assert(sizeof(LocalAiIntentComponent) == 32 && offsetof(LocalAiIntentComponent, Revision) == 24);

}  // namespace Hly::ECS::Components

namespace Hly::ECS::Systems {

class AiSyncSystem final
    : public NativeQuerySystem<Components::MappingComponent, Components::LocalRefIdComponent,
                               Components::AiIntentComponent, Components::LocalAiIntentComponent,
                               Components::AiStateComponent> {
 public:
  static constexpr const char* kName = "AiSyncSystem";

  AiSyncSystem(Keel::Control::AiControl& ai, MappingPolicySlot& policy);

  void Update(Components::MappingComponent* mapping, Components::LocalRefIdComponent* refId,
              Components::AiIntentComponent* intents, Components::LocalAiIntentComponent* local,
              Components::AiStateComponent* state, EntityHandle entity);
  void UpdateEntity(Components::MappingComponent* mapping, Components::LocalRefIdComponent* refId,
                    Components::AiIntentComponent* intents, Components::LocalAiIntentComponent* local,
                    Components::AiStateComponent* state);

 private:
  void WriteIntentsToGame(RC::Unreal::UObject* actor, std::uint32_t refId, Components::AiIntentComponent& intents,
                          const Components::LocalAiIntentComponent& local, const Keel::Control::AiState& published);
  static void CopyAiResultToData(Components::AiStateComponent& state, const Keel::Control::AiState& published);

  Keel::Control::AiControl& ai_;
  MappingPolicySlot& policy_;
};

}  // namespace Hly::ECS::Systems
