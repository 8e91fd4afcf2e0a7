// The field descriptor tables of the game components: every table has one descriptor per field, in
// declaration order, with bit index k, the field's value type, and a changed-from-API test that
// reads bit k of the component's own API mask in its full width.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {
namespace {

using Api::Idents::AreaId;
using Api::Idents::FullCellId;
using Api::Mapping::Data::Field;
using Quenby::Native::Container::ByteHash;
using Quenby::Native::Container::NativeDictionary;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NativeStringHash256;
using Quenby::Native::Container::UIntHash;
using Testing::FakeChangeTrackingStore;
using Values::WorldFlagEntry;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;
using PlayerId = Api::Idents::PlayerId;

// A descriptor with the value type the table lists; another type fails to compile.
template <class TValue, class C, class X>
constexpr const Field<C, X>& typed(const Field<C, X>& descriptor) {
  // Requires the exact type, not a convertible one: std::int32_t listed for a std::uint32_t field
  // is an error. The caller names TValue; C and X are deduced from the descriptor, which is
  // returned by reference so that the call can stand inside expectTable.
  static_assert(std::is_same_v<TValue, X>, "value type of the descriptor");
  return descriptor;
}

// Takes the mask type from the component, since the width differs between components: some have
// more than 32 fields and need 64 bits.
template <class C>
using MaskOf = decltype(C::_apiMask);

// The checks gather plain results first and assert once per component, so that the many
// descriptors instantiate only small functions.
struct Probe {
  // The index the descriptor reports for itself, compared later with its place in the list.
  int bitIndex;
  bool ownBit;     // the test with only its bit set
  bool otherBits;  // the test with every other bit set
};

// Runs the descriptor's test twice on a blank component: with bit k alone, then with the inverse
// mask. For k = 2 in an eight-bit mask these are 0x04 and 0xFB. k is the place in the list, not
// the reported index, so a wrong BitIndex and a test that reads the wrong bit show up as separate
// failures.
template <class C>
Probe probe(bool (*isChangedFromApi)(const C&), int bitIndex, int k) {
  C c{};
  // Shifts in the mask's own type, because a plain int 1 could not reach bit 47. Types narrower
  // than int are promoted by the shift, hence the cast back.
  c._apiMask = static_cast<MaskOf<C>>(MaskOf<C>{1} << k);
  const bool own = isChangedFromApi(c);
  // The complement of a narrow mask is an int with high bits set; the cast trims it to the mask's
  // width.
  c._apiMask = static_cast<MaskOf<C>>(~c._apiMask);
  return {bitIndex, own, isChangedFromApi(c)};
}

// The loop runs to count, the real length of the array, and not to fieldCount, so a mismatch is
// reported without reading past the end. A field added to a component but not to its table here
// fails the first check.
void expectProbes(std::string_view component, int fieldCount, const Probe* probes, int count) {
  EXPECT_EQ(count, fieldCount) << component;
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(probes[k].bitIndex, k) << component;
    EXPECT_TRUE(probes[k].ownBit) << component << " bit " << k;
    EXPECT_FALSE(probes[k].otherBits) << component << " bit " << k;
  }
}

// Count, bit indexes in order, and each test against a mask holding only its bit and against one
// holding every other bit, in the mask's full width.
template <class C, class... X>
void expectTable(const Field<C, X>&... descriptors) {
  // The fold applies the check to each descriptor type in the pack.
  static_assert((std::is_trivially_copyable_v<Field<C, X>> && ...), "descriptors are plain values");
  int k = 0;
  // Elements of a braced list are evaluated left to right, so k++ gives the first descriptor 0,
  // the second 1 and so on. As plain function arguments their order would be unspecified and the
  // places could be mixed up.
  const Probe probes[] = {probe<C>(descriptors.IsChangedFromApi, descriptors.BitIndex, k++)...};
  expectProbes(C::ComponentName, C::FieldCountValue, probes, static_cast<int>(sizeof...(X)));
}

struct ContainerProbe {
  std::string_view component;
  int bitIndex;
  bool readUncreated;
  // An entry stays empty when the setter does not throw, which then fails the comparison with the
  // expected message.
  std::string errors[2];  // plain setter, setter from API
  bool masksClear;
  bool ownCreated;
  // Starts at -1, so a container that was not created cannot be mistaken for an empty one.
  int ownCount;
};

// A container never created reads as an uncreated handle without error; writing one fails with
// the component's error, marks nothing, and leaves the component's own container created, empty.
template <class C, class V>
ContainerProbe probeUncreated(const Field<C, V>& descriptor) {
  ContainerProbe p{C::ComponentName, descriptor.BitIndex, false, {}, false, false, -1};
  // Init is not called, so the container field is still an uncreated handle.
  C c{};
  p.readUncreated = !descriptor.Getter(c).IsCreated();
  const V never{};
  // Both setters run on the same component, plain first. The second one therefore meets the state
  // that the first refusal left behind and has to refuse in the same way.
  for (int fromApi = 0; fromApi < 2; ++fromApi) {
    try {
      if (fromApi != 0) {
        // No write context is open here, so the entity id 1 is just a filler.
        descriptor.SetterFromApi(c, never, 1);
      } else {
        descriptor.Setter(c, never);
      }
    } catch (const InvalidOperationException& e) {
      // Other exception types are not caught; they escape and fail the calling test.
      p.errors[fromApi] = e.what();
    }
  }
  // Read after both attempts, so a mark left by either setter is seen.
  p.masksClear = c._dirtyMask == 0 && c._apiMask == 0;
  // A copy of the handle, not of the elements. Dispose through it frees the container that the
  // refused write created; c still holds the same handle and must not be used afterwards.
  V own = descriptor.Getter(c);
  p.ownCreated = own.IsCreated();
  if (p.ownCreated) {
    p.ownCount = own.Count();
    own.Dispose();
  }
  return p;
}

// The message is a parameter because lists and dictionaries name themselves differently in the
// error. Component and bit are printed since many probes pass through the same lines.
void expectUncreated(const ContainerProbe& p, std::string_view message) {
  EXPECT_TRUE(p.readUncreated) << p.component << " bit " << p.bitIndex;
  EXPECT_EQ(p.errors[0], message) << p.component << " bit " << p.bitIndex;
  EXPECT_EQ(p.errors[1], message) << p.component << " bit " << p.bitIndex;
  EXPECT_TRUE(p.masksClear) << p.component << " bit " << p.bitIndex;
  EXPECT_TRUE(p.ownCreated) << p.component << " bit " << p.bitIndex;
  EXPECT_EQ(p.ownCount, 0) << p.component << " bit " << p.bitIndex;
}

// In these tables the place in the list is the expected bit, starting at 0. A new field has to go
// in at the same place as in the component; put elsewhere, it shifts the fields between. Types
// alone would not catch a swap of two neighbours that are both float or bool, but the bit index
// check does.
TEST(FieldDescriptorTables, AiIntentToAnimationState) {
  {
    using F = AiIntentComponent::Fields;
    // The smallest list case: bit 0 is the sequence number and bit 1 the queue. The element type
    // belongs to the list type, so a list of another record would not compile.
    expectTable(typed<std::uint16_t>(F::LastSeq), typed<NativeList<Values::AiIntentEntry>>(F::Queue));
  }
  {
    using F = AiStateComponent::Fields;
    expectTable(typed<std::uint16_t>(F::ReportedSeq), typed<Values::AiIntentOutcome>(F::ReportedOutcome),
                typed<std::uint32_t>(F::PackageFormId), typed<Values::AiPackageType>(F::PackageType),
                typed<Values::AiProcedure>(F::Procedure), typed<std::int32_t>(F::ProcedureIndex),
                typed<bool>(F::Overridden));
  }
  {
    using F = AlchemyFormComponent::Fields;
    // The three texts have the same type, so only their bit indexes tell them apart.
    expectTable(typed<std::uint32_t>(F::Value), typed<float>(F::Weight), typed<std::uint8_t>(F::Flags),
                typed<NativeString256>(F::Name), typed<NativeString256>(F::ModelPath),
                typed<NativeString256>(F::IconPath), typed<NativeList<Values::MagicEffectEntry>>(F::Effects));
  }
  {
    using F = AnimationMovementComponent::Fields;
    // 33 fields, bits 0 to 32. The last one lies just outside a 32-bit mask, so this table fails
    // if the mask or the test is narrowed to 32 bits.
    expectTable(typed<float>(F::ActorRotation), typed<float>(F::ControlRotation),
                typed<Vector2>(F::DirectionalAxis), typed<float>(F::DirectionalAxisLength),
                typed<Vector3>(F::ControlInputVector), typed<Vector3>(F::LastControlInputVector),
                typed<float>(F::TurnInPlaceAngleThreshold), typed<float>(F::ActorForwardPoseOffset),
                typed<Vector3>(F::LookAtPoint), typed<float>(F::YawRotationDelta), typed<float>(F::RotationRate),
                typed<float>(F::AnalogInputModifier), typed<Vector3>(F::Velocity), typed<Vector3>(F::Acceleration),
                typed<float>(F::CurrentOrientationAngle), typed<float>(F::StartPoseAlpha),
                typed<float>(F::LeanPoseAlpha), typed<float>(F::LeanVertical), typed<float>(F::LeanHorizontal),
                typed<float>(F::UpperBodyAngle), typed<float>(F::HorizontalSpeed), typed<float>(F::VerticalSpeed),
                typed<float>(F::StrideScale), typed<float>(F::ClampedAxis), typed<float>(F::MinMaxForwardAngle),
                typed<float>(F::MinMaxBackwardAngle), typed<float>(F::CombatLeanVertical),
                typed<float>(F::CombatLeanHorizontal), typed<Vector3>(F::StrideDirection),
                typed<float>(F::StandingLocomotionPlayRate), typed<float>(F::StandingLocomotionSpeed),
                typed<float>(F::SneakingLocomotionPlayRate), typed<float>(F::SneakingLocomotionSpeed));
  }
  {
    using F = AnimationStateComponent::Fields;
    // The longest table, 48 fields with MontagePosition at bit 47. Long runs of bool and
    // NativeString256 make the order checks matter more here than the types.
    expectTable(typed<bool>(F::InCombatStance), typed<std::uint8_t>(F::CurrentAnimAction),
                typed<NativeList<Values::SequencedSample>>(F::AnimActionSamples),
                typed<std::int32_t>(F::ComboHitIndex), typed<bool>(F::WeaponDrawn),
                typed<bool>(F::CompWeaponDrawn), typed<Values::CharacterStateFlags>(F::CharacterStateFlags),
                typed<bool>(F::WantsToRun), typed<bool>(F::UseControllerRotationYaw),
                typed<bool>(F::UseRotationSpeedCurve), typed<NativeList<NativeString256>>(F::GameplayTags),
                typed<NativeList<NativeString256>>(F::AnimTags),
                typed<NativeList<NativeString256>>(F::LastAnimTags), typed<bool>(F::OrientRotationToMovement),
                typed<bool>(F::UseControllerDesiredRotation), typed<NativeString256>(F::CurrentGait),
                typed<bool>(F::IsMoving), typed<bool>(F::CanUseOrientationWarping),
                typed<bool>(F::IsStartCompleted), typed<bool>(F::CanFootLock),
                typed<NativeList<NativeString256>>(F::AttackingTags),
                typed<NativeList<NativeString256>>(F::BlockingTags),
                typed<NativeList<NativeString256>>(F::EquipUnequipTags), typed<bool>(F::AttackingRequest),
                typed<bool>(F::CastingRequest),
                typed<NativeList<Values::SequencedSample>>(F::CastingRequestSamples),
                typed<bool>(F::RecoilingRequest), typed<bool>(F::DodgingRequest), typed<bool>(F::AnimIsStaggered),
                typed<bool>(F::CanExitBlock), typed<bool>(F::CanExitAttack), typed<bool>(F::IsUsingFullBody),
                typed<bool>(F::ForceExitEquip), typed<NativeString256>(F::SpellCastAnimLayerClassName),
                typed<NativeString256>(F::BlockAnimLayerClassName),
                typed<NativeString256>(F::RecoilAnimLayerClassName),
                typed<NativeString256>(F::StaggerAnimLayerClassName),
                typed<NativeString256>(F::DodgeAnimLayerClassName),
                typed<NativeString256>(F::GetUpAnimLayerClassName),
                typed<NativeString256>(F::InAirAnimLayerClassName),
                typed<NativeString256>(F::TorchAnimLayerClassName),
                typed<NativeString256>(F::ShieldHandPoseAnimLayerClassName), typed<bool>(F::HasMeleeWeapon),
                typed<NativeString256>(F::MeleeSequenceName), typed<float>(F::MeleePlayRate),
                typed<NativeList<Values::SequencedSample>>(F::MeleeMontageSamples),
                typed<NativeString256>(F::MontageName), typed<float>(F::MontagePosition));
  }
}

TEST(FieldDescriptorTables, AppearanceToEnchantedItemForm) {
  {
    using F = AppearanceComponent::Fields;
    // 22 fields; the dictionaries fill bits 16 to 21. Key, value and hash are all part of the
    // type, so HairColor with its byte keys needs ByteHash while the others use
    // NativeStringHash256.
    expectTable(typed<Values::CharacterSex>(F::Sex), typed<NativeString256>(F::RacePath),
                typed<NativeString256>(F::EyeMaterialPath), typed<NativeString256>(F::FaceMorphsSourcePath),
                typed<NativeString256>(F::FaceBaseMeshPath),
                typed<NativeString256>(F::SkinParameterDefinitionsPath), typed<NativeString256>(F::HairPath),
                typed<NativeString256>(F::EyebrowsPath), typed<NativeString256>(F::MustachePath),
                typed<NativeString256>(F::BeardPath), typed<std::int32_t>(F::SenescenceLevel),
                typed<std::int32_t>(F::CustomisationEyeMaterialIndex),
                typed<std::int32_t>(F::CustomisationHairIndex), typed<std::int32_t>(F::CustomisationEyebrowsIndex),
                typed<std::int32_t>(F::CustomisationMustacheIndex),
                typed<std::int32_t>(F::CustomisationBeardIndex),
                typed<NativeDictionary<NativeString256, float, NativeStringHash256>>(F::FaceMorph),
                typed<NativeDictionary<NativeString256, float, NativeStringHash256>>(F::SkinParam),
                typed<NativeDictionary<NativeString256, Vector4, NativeStringHash256>>(F::SkinColor),
                typed<NativeDictionary<NativeString256, float, NativeStringHash256>>(F::BoneScaling),
                typed<NativeDictionary<NativeString256, NativeString256, NativeStringHash256>>(F::FaceMatOverride),
                typed<NativeDictionary<std::uint8_t, Vector4, ByteHash>>(F::HairColor));
  }
  {
    using F = BaseIdComponent::Fields;
    // A one-field table still checks something: the inverse mask sets all bits but bit 0, and the
    // test must then be false.
    expectTable(typed<Values::NetworkFormId>(F::BaseId));
  }
  {
    using F = CellDiscoveryComponent::Fields;
    expectTable(typed<bool>(F::IsDiscovered));
  }
  {
    using F = CellHandoffTargetComponent::Fields;
    expectTable(typed<FullCellId>(F::Cell));
  }
  {
    using F = CellSeedingComponent::Fields;
    expectTable(typed<bool>(F::IsSeeded), typed<float>(F::RespawnedAtGameHours));
  }
  {
    using F = CharacterIdentityComponent::Fields;
    // IsFemale is third, bit 2. The flag byte test further down relies on this when it expects a
    // dirty mask of 4.
    expectTable(typed<NativeString256>(F::Name), typed<FormId>(F::Race), typed<bool>(F::IsFemale),
                typed<FormId>(F::Class), typed<FormId>(F::Birthsign));
  }
  {
    using F = CombatTargetComponent::Fields;
    expectTable(typed<NetworkId>(F::Target));
  }
  {
    using F = ContainerItemsComponent::Fields;
    expectTable(typed<NativeList<Values::InventoryEntry>>(F::Items));
  }
  {
    using F = ContainerTemplateComponent::Fields;
    // The three flags come first and the item list last, at bit 5. The flags are bool to the
    // caller, whatever the component stores.
    expectTable(typed<bool>(F::IsOwnedByMerchant), typed<bool>(F::Respawns), typed<bool>(F::IsRollPending),
                typed<std::uint32_t>(F::MerchantRefId), typed<std::int32_t>(F::BarterGold),
                typed<NativeList<Values::BaseContainerItem>>(F::Items));
  }
  {
    using F = DialogueComponent::Fields;
    expectTable(typed<NativeList<Values::DialogueTopic>>(F::Topics),
                typed<NativeList<Values::DialogueResponse>>(F::Responses));
  }
  {
    using F = DifficultyComponent::Fields;
    expectTable(typed<Values::DifficultyTier>(F::DamageDealt), typed<Values::DifficultyTier>(F::DamageTaken));
  }
  {
    using F = DoorFollowComponent::Fields;
    expectTable(typed<Values::DoorFollowResult>(F::Result), typed<PlayerId>(F::FollowedPlayer));
  }
  {
    using F = DroppedItemExtraDataComponent::Fields;
    expectTable(typed<float>(F::Durability), typed<float>(F::Charge));
  }
  {
    using F = EffectsAttributesComponent::Fields;
    expectTable(typed<NativeDictionary<std::uint8_t, float, ByteHash>>(F::Attribute));
  }
  {
    using F = EnchantedItemFormComponent::Fields;
    // 35 fields, bits 0 to 34. EnchantmentCharge falls on bit 31, EnchantmentCost on 32 and
    // Effects on 34, and the wide mask test below uses these three because they lie on both sides
    // of the 32-bit border.
    expectTable(typed<std::uint8_t>(F::ItemFormType), typed<NativeString256>(F::Name),
                typed<std::uint16_t>(F::MaxCharge), typed<std::int32_t>(F::Value), typed<float>(F::Weight),
                typed<std::uint32_t>(F::ScriptFormId), typed<std::uint32_t>(F::Health),
                typed<std::uint16_t>(F::AttackDamage), typed<std::uint16_t>(F::ArmorRating),
                typed<std::uint32_t>(F::WeaponType), typed<float>(F::WeaponSpeed), typed<float>(F::WeaponReach),
                typed<std::uint32_t>(F::WeaponFlags), typed<NativeString256>(F::ModelPath),
                typed<float>(F::ModelBound), typed<NativeString256>(F::IconPath),
                typed<std::uint16_t>(F::BipedSlots), typed<std::uint8_t>(F::BipedFlags),
                typed<NativeString256>(F::MaleBipedModelPath), typed<float>(F::MaleBipedModelBound),
                typed<NativeString256>(F::FemaleBipedModelPath), typed<float>(F::FemaleBipedModelBound),
                typed<NativeString256>(F::MaleGroundModelPath), typed<float>(F::MaleGroundModelBound),
                typed<NativeString256>(F::FemaleGroundModelPath), typed<float>(F::FemaleGroundModelBound),
                typed<NativeString256>(F::MaleIconPath), typed<NativeString256>(F::FemaleIconPath),
                typed<NativeString256>(F::BlueprintClassPath), typed<NativeString256>(F::BodyPartActorClassPath),
                typed<Values::EnchantmentType>(F::EnchantmentType), typed<std::int32_t>(F::EnchantmentCharge),
                typed<std::int32_t>(F::EnchantmentCost), typed<std::uint8_t>(F::EnchantmentFlags),
                typed<NativeList<Values::MagicEffectEntry>>(F::Effects));
  }
}

TEST(FieldDescriptorTables, EquipmentToWorldState) {
  {
    using F = EquipmentComponent::Fields;
    expectTable(typed<NativeList<Values::InventoryEntry>>(F::Items),
                typed<Values::NetworkFormId>(F::CurrentPoison), typed<bool>(F::IsServerSeeded));
  }
  {
    using F = FloraComponent::Fields;
    expectTable(typed<bool>(F::IsHarvested), typed<PlayerId>(F::HarvestedBy));
  }
  {
    using F = ItemValuesComponent::Fields;
    // Keyed by a 32-bit id, so the hash is UIntHash and not the ByteHash of the attribute
    // dictionaries.
    expectTable(typed<NativeDictionary<std::uint32_t, Values::ItemValue, UIntHash>>(F::Values));
  }
  {
    using F = JournalComponent::Fields;
    expectTable(typed<NativeList<Values::QuestEntry>>(F::Quests),
                typed<NativeList<Values::QuestCompassTarget>>(F::CompassTargets));
  }
  {
    using F = LevelComponent::Fields;
    expectTable(typed<std::uint16_t>(F::Level));
  }
  {
    using F = LeveledListTemplateComponent::Fields;
    // Both calculation flags have a bit of their own here, whereas the leveled list payload packs
    // them into one flags byte.
    expectTable(typed<FormId>(F::Id), typed<std::uint8_t>(F::ChanceNone), typed<bool>(F::CalcAllLevels),
                typed<bool>(F::CalcEachCount), typed<FormId>(F::CreatureTemplate),
                typed<NativeList<Values::LeveledListItem>>(F::Entries));
  }
  {
    using F = MainCharacterComponent::Fields;
    // F::PlayerId is the descriptor and the bare PlayerId is the value type; the qualifier keeps
    // the two names apart.
    expectTable(typed<PlayerId>(F::PlayerId));
  }
  {
    using F = NicknameComponent::Fields;
    expectTable(typed<NativeString256>(F::Nickname));
  }
  {
    using F = NpcTemplateComponent::Fields;
    expectTable(typed<FormId>(F::Id), typed<std::int32_t>(F::Level), typed<bool>(F::PcLevelOffset),
                typed<std::uint16_t>(F::CalcMin), typed<std::uint16_t>(F::CalcMax),
                typed<NativeList<Values::BaseContainerItem>>(F::Items));
  }
  {
    using F = ParentCellComponent::Fields;
    expectTable(typed<Values::ParentCellKind>(F::Kind), typed<std::int32_t>(F::X), typed<std::int32_t>(F::Y));
  }
  {
    using F = PlayerActivityComponent::Fields;
    // InDialogue is bit 1, which a later test sees as a dirty mask of 2.
    expectTable(typed<bool>(F::InCombat), typed<bool>(F::InDialogue), typed<bool>(F::DetectedByOtherPlayer));
  }
  {
    using F = PresenceComponent::Fields;
    expectTable(typed<bool>(F::IsDisabled));
  }
  {
    using F = QuiverComponent::Fields;
    expectTable(typed<bool>(F::HasQuiver), typed<std::int32_t>(F::ArrowCount));
  }
  {
    using F = RefIdComponent::Fields;
    expectTable(typed<std::uint32_t>(F::RefId));
  }
  {
    using F = ScalingComponent::Fields;
    expectTable(typed<Values::ScalingPolicy>(F::Policy), typed<float>(F::LevelBlend));
  }
  {
    using F = SeedOriginComponent::Fields;
    expectTable(typed<std::int32_t>(F::SeededCount), typed<bool>(F::IsPersistent));
  }
  {
    using F = ServerRefIdsComponent::Fields;
    expectTable(typed<std::uint32_t>(F::NextServerRefId));
  }
  {
    using F = SkillAttributesComponent::Fields;
    expectTable(typed<NativeDictionary<std::uint8_t, float, ByteHash>>(F::Attribute));
  }
  {
    using F = SocialAttributesComponent::Fields;
    expectTable(typed<NativeDictionary<std::uint8_t, float, ByteHash>>(F::Attribute));
  }
  {
    using F = SpawnOriginComponent::Fields;
    expectTable(typed<std::uint32_t>(F::SpawnerRefId));
  }
  {
    using F = SpawnerStateComponent::Fields;
    expectTable(typed<AreaId>(F::Area), typed<std::int32_t>(F::LevelOffset), typed<Values::SpawnState>(F::State));
  }
  {
    using F = SpellFormComponent::Fields;
    expectTable(typed<std::uint32_t>(F::MagickaCost), typed<Values::SpellType>(F::SpellType),
                typed<std::uint8_t>(F::Flags), typed<NativeList<Values::MagicEffectEntry>>(F::Effects));
  }
  {
    using F = SpokenTopicsComponent::Fields;
    expectTable(typed<NativeList<Values::SpokenTopicEntry>>(F::Topics));
  }
  {
    using F = StackCountComponent::Fields;
    expectTable(typed<std::int32_t>(F::Count));
  }
  {
    using F = SummonedByComponent::Fields;
    // Expires is the fifth field, bit 4, hence the mask 16 in the setter test. ExpiresAtMs is the
    // one 64-bit integer in these tables; a 32-bit type would not compile.
    expectTable(typed<PlayerId>(F::Requester), typed<PlayerId>(F::MasterPlayer),
                typed<std::uint32_t>(F::MasterRefId), typed<std::uint32_t>(F::RequestId), typed<bool>(F::Expires),
                typed<std::int64_t>(F::ExpiresAtMs));
  }
  {
    using F = TimeComponent::Fields;
    expectTable(typed<float>(F::GameHour), typed<float>(F::GameDaysPassed), typed<float>(F::TimeScale));
  }
  {
    using F = TransformComponent::Fields;
    // The rotation is listed as plain float. Its wrap-around comparison lives in the setter and
    // does not show in the type.
    expectTable(typed<Vector3>(F::Position), typed<float>(F::Rotation));
  }
  {
    using F = VitalsComponent::Fields;
    // FatigueBase is the last of six, bit 5, and so gives the mask 32 used below.
    expectTable(typed<float>(F::Hp), typed<float>(F::Magicka), typed<float>(F::Fatigue), typed<float>(F::HpBase),
                typed<float>(F::MagickaBase), typed<float>(F::FatigueBase));
  }
  {
    using F = WeatherComponent::Fields;
    expectTable(typed<FormId>(F::WeatherFormId), typed<float>(F::TransitionRatio));
  }
  {
    using F = WorldStateComponent::Fields;
    expectTable(typed<NativeList<Values::WorldFlagEntry>>(F::Flags));
  }
}
// ---------------------------------------------------------------------------------------------
// What a write through a descriptor does is what the component's own members do.

TEST(FieldDescriptorBehaviour, SettersFollowTheComponentsChangeTests) {
  // The reference is bound once and used with any component of that type: a descriptor holds
  // functions and an index, not a value.
  const auto& fatigueBase = VitalsComponent::Fields::FatigueBase;
  VitalsComponent v;
  // Writes the field directly, past the setter, to get a start value without setting a bit.
  v._fatigueBase = 50;
  // A difference of 0.05 counts as no change, so the bit stays clear; the step to 60 further down
  // is large enough.
  fatigueBase.Setter(v, 50.05f);
  EXPECT_EQ(v._dirtyMask, 0) << "within the float threshold";
  EXPECT_FALSE(fatigueBase.IsChangedFromApi(v));
  fatigueBase.Setter(v, 60);
  EXPECT_EQ(v._dirtyMask, 32);
  EXPECT_EQ(v._apiMask, 0) << "a plain write marks the API bit only under a tracking context";
  // Unlike the plain setter, this one marks the API bit without an open context. The dirty mask
  // stays 32 because bit 5 was already set.
  fatigueBase.SetterFromApi(v, 70, 1);
  EXPECT_EQ(v._dirtyMask, 32);
  EXPECT_EQ(v._apiMask, 32);
  EXPECT_TRUE(fatigueBase.IsChangedFromApi(v));
  EXPECT_EQ(fatigueBase.Getter(v), 70.0f);

  // The angle keeps float as its value type and its own threshold.
  const auto& rotation = TransformComponent::Fields::Rotation;
  TransformComponent t;
  // 359.95 and 0 are 0.05 degrees apart on the circle. A plain float comparison would see a
  // difference of 359.95 and mark the field.
  t._rotation = 359.95f;
  rotation.Setter(t, 0);
  EXPECT_EQ(t._dirtyMask, 0);
  rotation.Setter(t, 90);
  EXPECT_EQ(rotation.Getter(t), 90.0f);
  EXPECT_EQ(t._dirtyMask, 2);

  const auto& expires = SummonedByComponent::Fields::Expires;
  SummonedByComponent s;
  expires.Setter(s, true);
  EXPECT_EQ(s._expires, 1);
  EXPECT_EQ(s._dirtyMask, 16);
  // Clears the first write's mark, so that zero after the second write proves that an equal flag
  // is no change.
  s.ClearDirty();
  expires.Setter(s, true);
  EXPECT_EQ(s._dirtyMask, 0);
}

TEST(FieldDescriptorBehaviour, ApiSetterStampsTheEntitysTickEvenWithoutChange) {
  FakeChangeTrackingStore store;
  // Registers the change record of entity 42, the same id that the setter is given below. The
  // reference lets the test read the stamps afterwards.
  auto& ticks = store.add<WeatherComponent::ChangeComponent>(42);
  WeatherComponent w;
  w._weatherFormId = FormId(9);
  {
    // The value stamped is the second argument, 77, not the 100. The scope object needs a name,
    // because an unnamed temporary would end at the semicolon, before the write.
    auto scope = ComponentWriteContext::EnterServerApplyDelta(100, 77, &store);
    WeatherComponent::Fields::WeatherFormId.SetterFromApi(w, FormId(9), 42);
  }
  // The value was already FormId(9), so neither mask is marked and the stamp is the only trace of
  // the write.
  EXPECT_EQ(w._dirtyMask, 0);
  EXPECT_EQ(w._apiMask, 0);
  EXPECT_EQ(ticks.WeatherFormIdLastChanged, 77u);
  // The other field of the same component keeps its zero: a stamp belongs to one field.
  EXPECT_EQ(ticks.TransitionRatioLastChanged, 0u);
}

TEST(FieldDescriptorBehaviour, ListDescriptorSharesTheStoredHandle) {
  const auto& flags = WorldStateComponent::Fields::Flags;
  WorldStateComponent never{};
  const NativeList<WorldFlagEntry> handle = flags.Getter(never);
  EXPECT_FALSE(handle.IsCreated()) << "no check, no error";

  NativeList<WorldFlagEntry> uncreated;
  WorldStateComponent c{};
  // Gives the component a list of its own, so that the refused writes below have contents they
  // could damage.
  c.Init(AllocatorKind::Cpp);
  WorldFlagEntry entry;
  entry.Value = 3;
  c.AddFlags(entry);
  // Drops the mark that AddFlags may have left; the later checks for zero need a clean start.
  c.ClearDirty();
  // A try block instead of EXPECT_THROW, because the message is checked too. ADD_FAILURE reports a
  // setter that returns without throwing.
  try {
    flags.Setter(c, uncreated);
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
  try {
    flags.SetterFromApi(c, uncreated, 1);
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
  EXPECT_EQ(c.FlagsCount(), 1) << "the stored list keeps its contents";
  EXPECT_EQ(c._dirtyMask, 0);
  EXPECT_EQ(c._apiMask, 0);

  // Getter returns a handle by value, yet it points at the same elements. Changes made through
  // such a handle would go past the setter and its masks.
  const NativeList<WorldFlagEntry> shared = flags.Getter(c);
  EXPECT_EQ(shared.Data(), c._flags.Data()) << "the elements are not copied";
  // Source and target are the same storage. A setter that emptied the target before copying would
  // wipe its own source, so this case has to be recognised as no change.
  flags.Setter(c, shared);
  EXPECT_EQ(c._dirtyMask, 0) << "the component's own list";
  // Frees the storage that shared points to as well, so neither may be used after this line.
  c.Dispose();
}

TEST(FieldDescriptorBehaviour, ContainerDescriptorsNeedCreatedSources) {
  // Holds each NativeList field of the tables above. Nothing forces a new list field to be added
  // here, so whoever extends a table has to add a line. The probes run while the array is built
  // and the checks follow in one loop.
  const ContainerProbe lists[] = {
      probeUncreated(AiIntentComponent::Fields::Queue),
      probeUncreated(AlchemyFormComponent::Fields::Effects),
      probeUncreated(AnimationStateComponent::Fields::AnimActionSamples),
      probeUncreated(AnimationStateComponent::Fields::GameplayTags),
      probeUncreated(AnimationStateComponent::Fields::AnimTags),
      probeUncreated(AnimationStateComponent::Fields::LastAnimTags),
      probeUncreated(AnimationStateComponent::Fields::AttackingTags),
      probeUncreated(AnimationStateComponent::Fields::BlockingTags),
      probeUncreated(AnimationStateComponent::Fields::EquipUnequipTags),
      probeUncreated(AnimationStateComponent::Fields::CastingRequestSamples),
      probeUncreated(AnimationStateComponent::Fields::MeleeMontageSamples),
      probeUncreated(ContainerItemsComponent::Fields::Items),
      probeUncreated(ContainerTemplateComponent::Fields::Items),
      probeUncreated(DialogueComponent::Fields::Topics),
      probeUncreated(DialogueComponent::Fields::Responses),
      probeUncreated(EnchantedItemFormComponent::Fields::Effects),
      probeUncreated(EquipmentComponent::Fields::Items),
      probeUncreated(JournalComponent::Fields::Quests),
      probeUncreated(JournalComponent::Fields::CompassTargets),
      probeUncreated(LeveledListTemplateComponent::Fields::Entries),
      probeUncreated(NpcTemplateComponent::Fields::Items),
      probeUncreated(SpellFormComponent::Fields::Effects),
      probeUncreated(SpokenTopicsComponent::Fields::Topics),
      probeUncreated(WorldStateComponent::Fields::Flags),
  };
  for (const ContainerProbe& p : lists) expectUncreated(p, "NativeList is not created");
  // The same for the dictionary fields, ten in all, six of them from the appearance component.
  const ContainerProbe dictionaries[] = {
      probeUncreated(AppearanceComponent::Fields::FaceMorph),
      probeUncreated(AppearanceComponent::Fields::SkinParam),
      probeUncreated(AppearanceComponent::Fields::SkinColor),
      probeUncreated(AppearanceComponent::Fields::BoneScaling),
      probeUncreated(AppearanceComponent::Fields::FaceMatOverride),
      probeUncreated(AppearanceComponent::Fields::HairColor),
      probeUncreated(EffectsAttributesComponent::Fields::Attribute),
      probeUncreated(ItemValuesComponent::Fields::Values),
      probeUncreated(SkillAttributesComponent::Fields::Attribute),
      probeUncreated(SocialAttributesComponent::Fields::Attribute),
  };
  for (const ContainerProbe& p : dictionaries) expectUncreated(p, "NativeDictionary is not created");
}

TEST(FieldDescriptorBehaviour, WideMasksAreTestedInFullWidth) {
  using E = EnchantedItemFormComponent::Fields;
  EnchantedItemFormComponent e{};
  // Bit 31 is the sign bit of a 32-bit int. If the mask were built from a signed 32-bit shift and
  // then widened, the sign would fill bits 32 to 63, and EnchantmentCost and Effects would read as
  // changed too. The two checks for false below guard against that.
  E::EnchantmentCharge.SetterFromApi(e, 25, 1);
  EXPECT_EQ(e._dirtyMask, std::uint64_t{1} << 31);
  EXPECT_EQ(e._apiMask, std::uint64_t{1} << 31);
  EXPECT_TRUE(E::EnchantmentCharge.IsChangedFromApi(e));
  EXPECT_FALSE(E::EnchantmentCost.IsChangedFromApi(e));
  EXPECT_FALSE(E::Effects.IsChangedFromApi(e));

  NativeList<Values::MagicEffectEntry> effects(0, AllocatorKind::Cpp);
  effects.Add(Values::MagicEffectEntry{});
  // The component's own list has not been created yet; the setter has to create it and copy the
  // element in.
  E::Effects.Setter(e, effects);
  // The plain write adds bit 34 to bit 31 from before, so marks pile up until they are cleared.
  EXPECT_EQ(e._dirtyMask, (std::uint64_t{1} << 31) | (std::uint64_t{1} << 34));
  EXPECT_EQ(E::Effects.Getter(e).Count(), 1);
  // The component's list and the source are separate storage after the copy, so both have to be
  // released.
  E::Effects.Getter(e).Dispose();
  effects.Dispose();

  AnimationStateComponent a{};
  // Sets the mask by hand to test the reading side alone. Bit 31 is IsUsingFullBody; its neighbour
  // at 32 and the last field at 47 must stay false.
  a._apiMask = std::uint64_t{1} << 31;
  EXPECT_TRUE(AnimationStateComponent::Fields::IsUsingFullBody.IsChangedFromApi(a));
  EXPECT_FALSE(AnimationStateComponent::Fields::ForceExitEquip.IsChangedFromApi(a));
  EXPECT_FALSE(AnimationStateComponent::Fields::MontagePosition.IsChangedFromApi(a));
  // These three pin the highest index of their tables as literals, independent of the counting in
  // expectTable.
  EXPECT_EQ(AnimationStateComponent::Fields::MontagePosition.BitIndex, 47);
  EXPECT_EQ(AnimationMovementComponent::Fields::SneakingLocomotionSpeed.BitIndex, 32);
  EXPECT_EQ(AppearanceComponent::Fields::HairColor.BitIndex, 21);
}

TEST(FieldDescriptorBehaviour, FlagBytesAndTrailingMasks) {
  AiStateComponent state{};
  // A stored byte of 2 reads as true here, while the payload decoder takes a 2 on the wire as
  // false. The stored flag is tested for nonzero.
  state._overridden = 2;
  EXPECT_TRUE(AiStateComponent::Fields::Overridden.Getter(state));

  const auto& isFemale = CharacterIdentityComponent::Fields::IsFemale;
  CharacterIdentityComponent id{};
  isFemale.Setter(id, true);
  // The setter stores exactly 1 for true. The mask 4 is bit 2, and with no tracking context open
  // the API mask stays zero.
  EXPECT_EQ(id._isFemale, 1);
  EXPECT_EQ(id._dirtyMask, 4);
  EXPECT_EQ(id._apiMask, 0);
  FakeChangeTrackingStore store;
  auto& ticks = store.add<CharacterIdentityComponent::ChangeComponent>(5);
  {
    // Entity 5 is registered in this store, and the stamp is again the second argument, here 40.
    auto scope = ComponentWriteContext::EnterServerApplyDelta(50, 40, &store);
    isFemale.SetterFromApi(id, true, 5);
  }
  EXPECT_EQ(ticks.IsFemaleLastChanged, 40u) << "stamped although the value was already true";
  EXPECT_EQ(id._apiMask, 0);

  const auto& inDialogue = PlayerActivityComponent::Fields::InDialogue;
  PlayerActivityComponent activity{};
  // A value-initialised flag is already false, so writing false is no change.
  inDialogue.Setter(activity, false);
  EXPECT_EQ(activity._dirtyMask, 0);
  inDialogue.Setter(activity, true);
  EXPECT_EQ(activity._dirtyMask, 2);

  const auto& nickname = NicknameComponent::Fields::Nickname;
  NicknameComponent n{};
  EXPECT_FALSE(nickname.IsChangedFromApi(n));
  // No context is open, yet the API bit is set, as with FatigueBase above.
  nickname.SetterFromApi(n, NativeString256("Arrow", false), 9);
  EXPECT_TRUE(nickname.IsChangedFromApi(n));
  // Clears the mask and leaves the name in place, so the test for the API bit and the stored text
  // can be told apart.
  n.ClearApiFlag();
  EXPECT_FALSE(nickname.IsChangedFromApi(n)) << "read from the mask, not from the name's first byte";
  EXPECT_EQ(nickname.Getter(n).ToString(), "Arrow");

  const auto& durability = DroppedItemExtraDataComponent::Fields::Durability;
  DroppedItemExtraDataComponent d{};
  d._durability = 0.5f;
  // 0.5 to 0.58 differs by 0.08 and is ignored.
  durability.Setter(d, 0.58f);
  EXPECT_EQ(d._dirtyMask, 0);
  d._durability = 0.05f;
  // 0.05 to 0 is a smaller step than the ignored one, yet it is stored and marked: reaching
  // exactly zero counts as a change. Without this rule an item could stay just above zero for
  // good.
  durability.Setter(d, 0);
  EXPECT_EQ(d._durability, 0.0f);
  EXPECT_EQ(d._dirtyMask, 1);
}

TEST(FieldDescriptorBehaviour, EqualContainersMarkNothing) {
  ContainerItemsComponent items{};
  items.Init(AllocatorKind::Cpp);
  Values::InventoryEntry entry{};
  entry.Count = 3;
  items.AddItems(entry);
  items.ClearDirty();
  // A second list with equal contents in its own storage, so the setter has to compare elements
  // and cannot rely on the handles being the same.
  NativeList<Values::InventoryEntry> same(0, AllocatorKind::Cpp);
  same.Add(entry);
  ContainerItemsComponent::Fields::Items.Setter(items, same);
  EXPECT_EQ(items._dirtyMask, 0);
  same.Dispose();
  items.Dispose();

  // NaN is unequal to itself, so a plain comparison of the colours would mark the field on each
  // write of the same data.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using SkinColors = NativeDictionary<NativeString256, Vector4, NativeStringHash256>;
  AppearanceComponent look{};
  SkinColors stored(0, AllocatorKind::Cpp);
  stored.TryAdd(NativeString256("cheek", false), Vector4{1, nan, 0, 1});
  // The first write goes from no dictionary to one entry and marks bit 18, the place of SkinColor
  // in its table. It proves that the later zero is not due to a setter that does nothing.
  AppearanceComponent::Fields::SkinColor.Setter(look, stored);
  EXPECT_EQ(look._dirtyMask, std::uint32_t{1} << 18);
  look.ClearDirty();
  SkinColors equal(0, AllocatorKind::Cpp);
  equal.TryAdd(NativeString256("cheek", false), Vector4{1, nan, 0, 1});
  AppearanceComponent::Fields::SkinColor.Setter(look, equal);
  EXPECT_EQ(look._dirtyMask, 0u) << "NaN on both sides counts as equal";
  // Three dictionaries exist by now: the component's own copy and the two sources. The setter took
  // neither source over, so each is released separately.
  AppearanceComponent::Fields::SkinColor.Getter(look).Dispose();
  stored.Dispose();
  equal.Dispose();
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
