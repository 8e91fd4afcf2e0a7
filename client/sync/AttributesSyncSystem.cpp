/*
 * Carries three groups of actor values, each held as an id-to-value dictionary in its own
 * component, between an entity and the game actor mapped to it. One update runs the same step for
 * effects, skills and social values in turn, and each step gives RunStandardOrder one callback
 * that writes the game and one that reads it. Both callbacks prefer the control's whole-table
 * calls and otherwise go id by id. The three steps share a single lookup of the actor's movement
 * entry.
 */
#include "client/sync/AttributesSyncSystem.h"

#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Hly::ECS::Systems {

using namespace Components;
using RC::Unreal::UObject;

namespace {
// Health, magicka and fatigue (8 to 10) are the vitals'; 11, 40 and 46 to 48 are not synchronised.
constexpr std::uint8_t kEffectIds[] = {41, 42, 43, 44, 45, 49, 50, 51, 52, 53, 54, 55, 56, 57,
                                       58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71};
constexpr std::uint8_t kSkillIds[] = {0,  1,  2,  3,  4,  5,  6,  7,  12, 13, 14, 15, 16, 17, 18,
                                      19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint8_t kSocialIds[] = {33, 34, 35, 36, 37, 38, 39};
static_assert(std::size(kEffectIds) == 28 && std::size(kSkillIds) == 29 && std::size(kSocialIds) == 7);
// Sizes the stack arrays in Step, so it must be at least the length of the longest id table, here
// the 29 skill ids.
constexpr std::size_t kMaxTableIds = 29;

template <class T>
std::uint32_t TypeIdOf() {
  return static_cast<std::uint32_t>(Registry::NativeComponentTypeId<T>);
}
}  // namespace

std::span<const std::uint8_t> AttributesSyncSystem::EffectIds() { return kEffectIds; }
std::span<const std::uint8_t> AttributesSyncSystem::SkillIds() { return kSkillIds; }
std::span<const std::uint8_t> AttributesSyncSystem::SocialIds() { return kSocialIds; }

// tables_ is the same object as attributes_ seen through a second interface. The pointer cast
// gives null when the control does not implement it, and Step then makes one call per id.
AttributesSyncSystem::AttributesSyncSystem(Keel::Control::Contract::CorvaleAttributeControl& attributes,
                                           Keel::Control::Contract::MovementControl& movement,
                                           MappingPolicySlot& policy)
    : NativeQuerySystem(this),
      attributes_(attributes),
      tables_(dynamic_cast<Keel::Control::ActorValueTables*>(&attributes)),
      movement_(movement),
      policy_(policy) {}

void AttributesSyncSystem::Update(MetadataComponent* metadata, MappingComponent* mapping,
                                  EffectsAttributesComponent* effects, SkillAttributesComponent* skills,
                                  SocialAttributesComponent* social, EntityHandle) {
  UpdateEntity(metadata, mapping, effects, skills, social);
}

void AttributesSyncSystem::UpdateEntity(MetadataComponent*, MappingComponent* mapping,
                                        EffectsAttributesComponent* effects, SkillAttributesComponent* skills,
                                        SocialAttributesComponent* social) {
  UObject* actor = mapping->Actor;
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor)) return;
  // Lives for this one call, so the steps share the lookup but no later update sees an old entry.
  EntryLookup entry;
  Step(actor, TypeIdOf<EffectsAttributesComponent>(), *effects, kEffectIds, entry);
  Step(actor, TypeIdOf<SkillAttributesComponent>(), *skills, kSkillIds, entry);
  Step(actor, TypeIdOf<SocialAttributesComponent>(), *social, kSocialIds, entry);
}

void AttributesSyncSystem::Step(UObject* actor, std::uint32_t typeId, AttributeDictionaryComponent& component,
                                std::span<const std::uint8_t> ids, EntryLookup& entry) {
  auto& values = component._attribute;
  RunStandardOrder(
      *policy_, typeId, actor, component._apiMask, SyncShape::Exclusive,
      [&](ToGameFlavour flavour) {
        const bool fromApi = flavour == ToGameFlavour::Api;
        if (tables_ != nullptr) {
          // Both arrays run parallel to ids: with the skill table, index 8 is id 12 in each. An id
          // the dictionary lacks keeps its slot with present false, which sets it apart from a
          // stored 0.
          float wanted[kMaxTableIds];
          bool present[kMaxTableIds];
          for (std::size_t i = 0; i < ids.size(); ++i) {
            wanted[i] = 0;
            present[i] = values.TryGetValue(ids[i], wanted[i]);
          }
          tables_->SetAttributeValues(actor, ids, wanted, present, fromApi);
          return;
        }
        for (const std::uint8_t id : ids) {
          float value = 0;
          if (values.TryGetValue(id, value)) {
            attributes_.SetAttributeValue(actor, id, value, fromApi);
          } else {
            attributes_.ResetActorValue(actor, id);  // removed from the data: the game's own value
          }
        }
      },
      [&] {
        // A ragdolled actor (after a death event) reads nothing until it is resurrected.
        if (!entry.Done) entry = {true, movement_.FindEntry(actor)};
        // Leaving here keeps the dictionary's last values and sets no dirty bit. An actor without
        // a movement entry is still read.
        if (entry.Entry != nullptr && entry.Entry->Dead != 0) return;
        bool changed = false;
        // An uncreated dictionary refuses the first store, so it reads one value as the per-id walk did.
        if (tables_ != nullptr && values.IsCreated()) {
          float read[kMaxTableIds];
          tables_->GetFloatModifiedActorValues(actor, ids, read);
          // The |= evaluates its right side even when changed is already true, so one changed
          // value does not stop the rest from being stored.
          for (std::size_t i = 0; i < ids.size(); ++i) changed |= values.SetIfChanged(ids[i], read[i]);
        } else {
          for (const std::uint8_t id : ids) changed |= values.SetIfChanged(id, attributes_.GetFloatModifiedActorValue(actor, id));
        }
        // One bit covers the whole dictionary, however many of its values changed.
        if (changed) MarkDirty(component._dirtyMask, 0);
      });
}

}  // namespace Hly::ECS::Systems
