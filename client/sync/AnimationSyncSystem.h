// How a character moves and acts, between its two animation components and the parameters of its
// movement entry: forced on the game where the data drives the actor, read back into the components
// where the actor is the source. Game thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "client/controls/MovementControl.h"
#include "client/ecs/Components.h"
#include "client/engine/ue/UClassCache.h"
#include "client/managed/EntityDeleteHooks.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"
#include "client/sync/AnimationComponents.h"
#include "client/sync/GameplayTagSync.h"

namespace Hly::ECS::Systems {

// The base's type list decides which components an entity is queried for, and Update receives them
// in that order. The system holds scratch storage that is overwritten from one entity to the next,
// so calls must not overlap.
class AnimationSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent,
                               Components::LocalInterpolationComponent<Components::AnimationMovementComponent>,
                               Components::AnimationMovementComponent, Components::AnimationStateComponent,
                               Components::LocalAnimationComponent> {
 public:
  static constexpr const char* kName = "AnimationSyncSystem";
  using Interpolation = Components::LocalInterpolationComponent<Components::AnimationMovementComponent>;
  using Entry = Keel::Control::MovementControl::ActorControlEntry;
  using TagList = Quenby::Native::Container::NativeList<Quenby::Native::Container::NativeString256>;

  AnimationSyncSystem(Brig::Unreal::UClassCache& classes, Keel::Control::MovementControl& movement,
                      MappingPolicySlot& policy);
  ~AnimationSyncSystem() override;

  // Entry point of the query; the parameters follow the base's list, with the entity handle last.
  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping, Interpolation* interpolation,
              Components::AnimationMovementComponent* movement, Components::AnimationStateComponent* state,
              Components::LocalAnimationComponent* local, EntityHandle entity);
  // Does the work for one entity and may return early without touching either component.
  void UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping, Interpolation* interpolation,
                    Components::AnimationMovementComponent* movement, Components::AnimationStateComponent* state);
  // With api true the values are marked to be forced once; otherwise they are forced without that
  // mark.
  void CopyAnimationToGame(const Interpolation& interpolation, const Components::AnimationStateComponent& state,
                           Entry& entry, bool api);
  // Changes only fields that differ from the game and adds their bits to the two dirty masks,
  // leaving bits already set.
  void CopyAnimationToData(Entry& entry, Components::AnimationMovementComponent& movement,
                           Components::AnimationStateComponent& state);

 private:
  template <class TagParam>
  void TagsToData(TagParam& tags, TagList& field, int scratch, Components::AnimationStateComponent& state,
                  unsigned bit);

  Brig::Unreal::UClassCache& classes_;
  // Entries are looked up by actor on each update and never kept, so a removed entry leaves no
  // stale pointer here.
  Keel::Control::MovementControl& movement_;
  MappingPolicySlot& policy_;
  // One list per synced tag field, created in the constructor and disposed in the destructor.
  TagList tagScratch_[6];
};

}  // namespace Hly::ECS::Systems
