// Makes puppet pawns copy one source actor: each known actor has a private record of the components
// the seven actor sync systems work on; a pass reads the sources into their records through those
// systems' own per-entity steps, copies the source record into every target record, keeps each
// target where it stands while giving it the source's rotation, drives the targets through the same
// steps and clears every record's dirty masks. Game thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/ecs/Components.h"
#include "client/managed/EntityDeleteHooks.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"
#include "client/sync/AnimationComponents.h"

namespace Brig::Unreal {
class UFunctionCaller;
}

namespace Hly::ECS::Systems {

class AppearanceSyncSystem;
class EquipmentSyncSystem;
class TransformSyncSystem;
class AnimationSyncSystem;
class AttributesSyncSystem;
class VitalsSyncSystem;
class QuiverSyncSystem;

// The player a main character belongs to (the mirror copies only this field).
struct MirrorMainCharacterComponent {
  std::uint16_t PlayerId;
};

// One actor's private components. Created with every list and dictionary made; destroying it frees
// them and releases the two pins its animation component holds.
struct MirrorEntry {
  MetadataComponent Metadata;
  MirrorMainCharacterComponent MainCharacter;
  Components::TransformComponent Transform;
  Components::LocalInterpolationComponent<Components::TransformComponent> TransformInterpolation;
  Components::LocalAnimationComponent LocalAnimation;
  Components::AnimationMovementComponent AnimationMovement;
  Components::AnimationStateComponent AnimationState;
  Components::LocalInterpolationComponent<Components::AnimationMovementComponent> AnimationInterpolation;
  Components::LocalAppearanceComponent LocalAppearance;
  Components::AppearanceComponent Appearance;
  Components::EquipmentComponent Equipment;
  Components::LocalEquipmentComponent LocalEquipment;
  Components::EffectsAttributesComponent Effects;
  Components::SkillAttributesComponent Skills;
  Components::SocialAttributesComponent Social;
  Components::VitalsComponent Vitals;
  Components::QuiverComponent Quiver;
  Components::MappingComponent Mapping;

  // All zero, then the containers created.
  static std::unique_ptr<MirrorEntry> Make(RC::Unreal::UObject* actor, const MetadataComponent& metadata);
  ~MirrorEntry();
};

class PuppetMirrorSystem final : public NativeBaseSystem {
 public:
  static constexpr const char* kName = "PuppetMirrorSystem";

  PuppetMirrorSystem(Keel::Control::Contract::SpawnControl& spawns, AppearanceSyncSystem& appearance,
                     EquipmentSyncSystem& equipment, TransformSyncSystem& transform, AnimationSyncSystem& animation,
                     AttributesSyncSystem& attributes, VitalsSyncSystem& vitals, QuiverSyncSystem& quiver,
                     Brig::Unreal::UFunctionCaller& functions);
  ~PuppetMirrorSystem() override;
  PuppetMirrorSystem(const PuppetMirrorSystem&) = delete;
  PuppetMirrorSystem& operator=(const PuppetMirrorSystem&) = delete;

  NativeBinding* GetNativeBinding(NativeBinding* out) override;

  void Update();
  void Start();
  void Reset();
  void Clear();
  void CopyToTargets(RC::Unreal::UObject* source, const std::vector<RC::Unreal::UObject*>& targets);

  // Registration: the actor gets a record (kept when it has one) and a place in Sources (and becomes
  // the source) or in Targets. Clear detaches every listed place once, so the caller tracks the actor
  // with the spawn control once for each call.
  void AddSource(RC::Unreal::UObject* actor, const MetadataComponent& metadata);
  void AddTarget(RC::Unreal::UObject* actor, const MetadataComponent& metadata);

  bool Active() const noexcept { return active_; }
  RC::Unreal::UObject* SourceActor() const noexcept { return sourceActor_; }
  const std::vector<RC::Unreal::UObject*>& Sources() const noexcept { return sources_; }
  const std::vector<RC::Unreal::UObject*>& Targets() const noexcept { return targets_; }
  // Null when the actor has no record.
  MirrorEntry* FindEntry(RC::Unreal::UObject* actor) const;
  // Drops one record and nothing else (a listed actor without a record makes the pass fail).
  void ForgetEntryForTesting(RC::Unreal::UObject* actor) { entries_.erase(actor); }

 private:
  MirrorEntry& At(RC::Unreal::UObject* actor) const;
  void StepPass(const std::vector<RC::Unreal::UObject*>& actors);
  void ClearDirtyMasks(const std::vector<RC::Unreal::UObject*>& actors);
  void CopyEntry(const MirrorEntry& from, MirrorEntry& to, RC::Unreal::UObject* targetActor);

  Keel::Control::Contract::SpawnControl& spawns_;
  AppearanceSyncSystem& appearance_;
  EquipmentSyncSystem& equipment_;
  TransformSyncSystem& transform_;
  AnimationSyncSystem& animation_;
  AttributesSyncSystem& attributes_;
  VitalsSyncSystem& vitals_;
  QuiverSyncSystem& quiver_;
  Brig::Unreal::UFunctionCaller& functions_;
  bool active_ = false;
  RC::Unreal::UObject* sourceActor_ = nullptr;
  std::vector<RC::Unreal::UObject*> sources_;
  std::vector<RC::Unreal::UObject*> targets_;
  std::unordered_map<RC::Unreal::UObject*, std::unique_ptr<MirrorEntry>> entries_;
};

// The change rules of the copy from one record into another; true when the field took the value.
namespace Mirror {
bool CopyTruth(std::uint8_t& to, std::uint8_t from) noexcept;
bool CopyTruth(bool& to, bool from) noexcept;
bool CopyPlain(float& to, float from) noexcept;
bool CopyHalf(float& to, float from) noexcept;
bool CopyAngle(float& to, float from) noexcept;
}  // namespace Mirror

}  // namespace Hly::ECS::Systems
