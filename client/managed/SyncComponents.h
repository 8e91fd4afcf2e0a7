// Client mirrors of the per-entity components every actor sync system reads, and the delete handler
// of the actor mapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/managed/EntityDeleteHooks.h"
#include "native/hash_policies.hpp"
#include "native/native_dictionary.hpp"
#include "native/native_list.hpp"
#include "native/float_encoding.hpp"
#include "native/native_string.hpp"
#include "client/contracts/ControlTypes.h"

namespace Hly::State {
class CorvaleMpEntityActorState;
}

namespace Hly::ECS::Components {

// The game actor shown for the entity (null when none).
struct MappingComponent {
  RC::Unreal::UObject* Actor;

  // Detaches (or despawns, or keeps for the server) the entity's actor unless it has none, then
  // clears the pointer.
  class NativeEntityDeleteImpl final : public NativeEntityDeleteImplGeneratedBase {
   public:
    explicit NativeEntityDeleteImpl(State::CorvaleMpEntityActorState& actors) : actors_(actors) {}
    void OnNativeEntityDelete(std::uint64_t entity, void* component) override;

   private:
    State::CorvaleMpEntityActorState& actors_;
  };
};
static_assert(sizeof(MappingComponent) == 8);

// The game reference id of the entity's object (0 when none).
struct LocalRefIdComponent {
  std::uint32_t RefId;
};
static_assert(sizeof(LocalRefIdComponent) == 4);

// Position (engine units, wire form 24-bit quantized over +-1048576, dirty bit 0) and yaw in degrees
// (wire form a 16-bit angle, dirty bit 1).
struct TransformComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  float Position[3];
  float Rotation;
};
static_assert(sizeof(TransformComponent) == 20 && offsetof(TransformComponent, Position) == 4 &&
              offsetof(TransformComponent, Rotation) == 16);

// The managed client's interpolation of a component (client only): the current interpolated value
// lies at a fixed place; nothing else of it is read here.
template <class T>
struct LocalInterpolationComponent;
template <>
struct LocalInterpolationComponent<TransformComponent> {
  std::uint8_t _interpolation[1200];
  TransformComponent Current;
  std::uint8_t _tail[4];
};
static_assert(sizeof(LocalInterpolationComponent<TransformComponent>) == 1224 &&
              offsetof(LocalInterpolationComponent<TransformComponent>, Current) == 1200);

// How invisible the engine makes the reference's character, in [0, 1] (client only).
struct LocalVisibilityComponent {
  float Visibility;
};
static_assert(sizeof(LocalVisibilityComponent) == 4);

// Health, magicka and fatigue, then their maximums; dirty bits 0x01 to 0x20 in that order.
struct VitalsComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  float _hp;
  float _magicka;
  float _fatigue;
  float _hpBase;
  float _magickaBase;
  float _fatigueBase;
};
static_assert(sizeof(VitalsComponent) == 28 && offsetof(VitalsComponent, _hp) == 4 &&
              offsetof(VitalsComponent, _fatigueBase) == 24);

// Actor values by one-byte id: the dictionary is the only field (dirty bit 0x01).
struct AttributeDictionaryComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  Quenby::Native::Container::NativeDictionary<std::uint8_t, float, Quenby::Native::Container::ByteHash> _attribute;
};
struct EffectsAttributesComponent : AttributeDictionaryComponent {};
struct SkillAttributesComponent : AttributeDictionaryComponent {};
struct SocialAttributesComponent : AttributeDictionaryComponent {};
static_assert(sizeof(EffectsAttributesComponent) == 56 && offsetof(AttributeDictionaryComponent, _attribute) == 8);

// The replicated equipment as far as the plug-in reads it: the API mask and the server-seeded flag
// (the items go through the client-only list).
struct alignas(8) EquipmentComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _replicatedItemsAndPoison[42];  // the managed client's
  std::uint8_t _isServerSeeded;
  std::uint8_t _tail[3];
};
static_assert(sizeof(EquipmentComponent) == 48 && offsetof(EquipmentComponent, _isServerSeeded) == 44);

// The client-only equipment with local form ids.
struct LocalEquipmentComponent {
  Quenby::Native::Container::NativeList<Keel::Control::EquipmentItem> Items;
  std::uint32_t CurrentPoison;
};
static_assert(sizeof(LocalEquipmentComponent) == 32 && offsetof(LocalEquipmentComponent, CurrentPoison) == 24);

// The local player's identity; dirty bits 0x01 name, 0x02 race, 0x04 sex, 0x08 class, 0x10 birthsign.
struct CharacterIdentityComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  Quenby::Native::Container::NativeString256 _name;
  std::uint32_t _race;
  std::uint8_t _isFemale;
  std::uint32_t _class;
  std::uint32_t _birthsign;
};
static_assert(sizeof(CharacterIdentityComponent) == 276 && offsetof(CharacterIdentityComponent, _race) == 260 &&
              offsetof(CharacterIdentityComponent, _isFemale) == 264 &&
              offsetof(CharacterIdentityComponent, _birthsign) == 272);

// Client-only: the first byte asks for the identity to be read from the game again.
struct LocalCharacterIdentityComponent {
  std::uint8_t RereadPending;
};

// Dirty bits 0x01 in combat, 0x02 in dialogue, 0x04 detected by another player.
struct PlayerActivityComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _inCombat;
  std::uint8_t _inDialogue;
  std::uint8_t _detectedByOtherPlayer;
};
static_assert(sizeof(PlayerActivityComponent) == 5);

// Dirty bits 0x01 has a quiver, 0x02 arrow count.
struct QuiverComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _hasQuiver;
  std::int32_t _arrowCount;
};
static_assert(sizeof(QuiverComponent) == 8 && offsetof(QuiverComponent, _arrowCount) == 4);

// A character's look; dirty and API bits 0 to 21 in field order.
using AppearanceFloatDictionary =
    Quenby::Native::Container::NativeDictionary<Quenby::Native::Container::NativeString256, float,
                                                Quenby::Native::Container::NativeStringHash256>;
using AppearanceColorDictionary =
    Quenby::Native::Container::NativeDictionary<Quenby::Native::Container::NativeString256, Halyard::Vector4,
                                                Quenby::Native::Container::NativeStringHash256>;
using AppearancePathDictionary =
    Quenby::Native::Container::NativeDictionary<Quenby::Native::Container::NativeString256,
                                                Quenby::Native::Container::NativeString256,
                                                Quenby::Native::Container::NativeStringHash256>;
using AppearanceHairColorDictionary =
    Quenby::Native::Container::NativeDictionary<std::uint8_t, Halyard::Vector4, Quenby::Native::Container::ByteHash>;
struct AppearanceComponent {
  std::uint32_t _dirtyMask;
  std::uint32_t _apiMask;
  std::uint8_t _sex;
  Quenby::Native::Container::NativeString256 _racePath;
  Quenby::Native::Container::NativeString256 _eyeMaterialPath;
  Quenby::Native::Container::NativeString256 _faceMorphsSourcePath;
  Quenby::Native::Container::NativeString256 _faceBaseMeshPath;
  Quenby::Native::Container::NativeString256 _skinParameterDefinitionsPath;
  Quenby::Native::Container::NativeString256 _hairPath;
  Quenby::Native::Container::NativeString256 _eyebrowsPath;
  Quenby::Native::Container::NativeString256 _mustachePath;
  Quenby::Native::Container::NativeString256 _beardPath;
  std::int32_t _senescenceLevel;
  std::int32_t _customisationEyeMaterialIndex;
  std::int32_t _customisationHairIndex;
  std::int32_t _customisationEyebrowsIndex;
  std::int32_t _customisationMustacheIndex;
  std::int32_t _customisationBeardIndex;
  AppearanceFloatDictionary _faceMorph;
  AppearanceFloatDictionary _skinParam;
  AppearanceColorDictionary _skinColor;
  AppearanceFloatDictionary _boneScaling;
  AppearancePathDictionary _faceMatOverride;
  AppearanceHairColorDictionary _hairColor;
};
static_assert(offsetof(AppearanceComponent, _racePath) == 9 && offsetof(AppearanceComponent, _senescenceLevel) == 2316 &&
              offsetof(AppearanceComponent, _faceMorph) == 2344 && sizeof(AppearanceComponent) == 2344 + 6 * 48);

// Client-only: whether the look was applied or read for the entity, and whether it is to be read again.
struct LocalAppearanceComponent {
  std::uint8_t Synced;
  std::uint8_t RecapturePending;
};
static_assert(sizeof(LocalAppearanceComponent) == 2);

}  // namespace Hly::ECS::Components
