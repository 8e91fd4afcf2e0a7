// The three systems that give every replicated potion, spell and enchanted item entity one engine
// form on this client: their component mirrors and the copy of a component into its control's params.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/controls/FormMaterialization.h"
#include "native/native_list.hpp"
#include "native/native_string.hpp"

namespace Hly::ECS {

using FormText = Quenby::Native::Container::NativeString256;
using FormEffects = Quenby::Native::Container::NativeList<Keel::Control::MagicEffectEntry>;

// Mirror of a component that BuildParams reads through an untyped pointer, so member order, types
// and sizes form a layout shared with whoever fills it. Seven data fields follow the two masks,
// few enough for an 8-bit mask to give each its own bit.
struct AlchemyFormComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint32_t _value;
  float _weight;
  std::uint8_t _flags;
  // A text record takes 256 bytes and has no alignment need, so it starts right behind the flags
  // byte: 12 + 1 = 13.
  FormText _name;
  FormText _modelPath;
  FormText _iconPath;
  FormEffects _effects;
};
// A shifted member would be read from the wrong bytes without any error at run time, so the build
// fails instead. Two texts after 13 put _iconPath at 13 + 512 = 525; it ends at 781, padding
// brings the list to 784, and its 24 bytes make 808.
static_assert(sizeof(AlchemyFormComponent) == 808 && offsetof(AlchemyFormComponent, _name) == 13 &&
              offsetof(AlchemyFormComponent, _iconPath) == 525 && offsetof(AlchemyFormComponent, _effects) == 784);

// Follows the same layout rule as the alchemy mirror, but holds no texts, so nearly all of its
// size is the effect list.
struct SpellFormComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint32_t _magickaCost;
  std::int32_t _spellType;
  std::uint8_t _flags;
  FormEffects _effects;
};
// Two mask bytes, two padding bytes and two 4-byte fields put _flags at 12. Three more padding
// bytes bring the list to 16, and 16 + 24 = 40.
static_assert(sizeof(SpellFormComponent) == 40 && offsetof(SpellFormComponent, _flags) == 12 &&
              offsetof(SpellFormComponent, _effects) == 16);

// Holds 35 data fields, more than a 32-bit mask could mark one by one. The masks are 64 bits wide
// here, so the first data field starts at 16, not at 4 as in the two mirrors above.
struct EnchantedItemFormComponent {
  std::uint64_t _dirtyMask;
  std::uint64_t _apiMask;
  std::uint8_t _itemFormType;
  FormText _name;
  // _name ends at 17 + 256 = 273, so one padding byte precedes this 2-byte field at 274.
  std::uint16_t _maxCharge;
  std::int32_t _value;
  float _weight;
  std::uint32_t _scriptFormId;
  std::uint32_t _health;
  std::uint16_t _attackDamage;
  std::uint16_t _armorRating;
  std::uint32_t _weaponType;
  float _weaponSpeed;
  float _weaponReach;
  std::uint32_t _weaponFlags;
  FormText _modelPath;
  float _modelBound;
  FormText _iconPath;
  std::uint16_t _bipedSlots;
  std::uint8_t _bipedFlags;
  FormText _maleBipedModelPath;
  // The path before it starts at the odd offset 831 and ends at 1087; one padding byte aligns the
  // float to 1088.
  float _maleBipedModelBound;
  FormText _femaleBipedModelPath;
  float _femaleBipedModelBound;
  FormText _maleGroundModelPath;
  float _maleGroundModelBound;
  FormText _femaleGroundModelPath;
  float _femaleGroundModelBound;
  FormText _maleIconPath;
  FormText _femaleIconPath;
  FormText _blueprintClassPath;
  FormText _bodyPartActorClassPath;
  std::int32_t _enchantmentType;
  std::int32_t _enchantmentCharge;
  std::int32_t _enchantmentCost;
  std::uint8_t _enchantmentFlags;
  FormEffects _effects;
};
// The checked members are spread over the struct, so an inserted or resized field breaks the build
// instead of moving everything behind it unnoticed. At the end, _enchantmentFlags at 2908 is
// followed by three padding bytes, and 2912 + 24 = 2936.
static_assert(sizeof(EnchantedItemFormComponent) == 2936 && offsetof(EnchantedItemFormComponent, _name) == 17 &&
              offsetof(EnchantedItemFormComponent, _maxCharge) == 274 &&
              offsetof(EnchantedItemFormComponent, _modelPath) == 312 &&
              offsetof(EnchantedItemFormComponent, _bipedFlags) == 830 &&
              offsetof(EnchantedItemFormComponent, _maleBipedModelBound) == 1088 &&
              offsetof(EnchantedItemFormComponent, _femaleGroundModelBound) == 1868 &&
              offsetof(EnchantedItemFormComponent, _bodyPartActorClassPath) == 2640 &&
              offsetof(EnchantedItemFormComponent, _enchantmentType) == 2896 &&
              offsetof(EnchantedItemFormComponent, _enchantmentFlags) == 2908 &&
              offsetof(EnchantedItemFormComponent, _effects) == 2912);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

// The payload bytes as they are; the encoding byte is not looked at.
inline std::string FormTextBytes(const FormText& text) {
  // The size is passed along, so a zero byte inside the text does not cut it and no terminator is
  // needed. The returned string owns its bytes and does not depend on the component afterwards.
  const auto bytes = text.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Throws the list's own error for a list the managed side left unusable.
inline std::vector<Keel::Control::MagicEffectEntry> FormEffectList(const FormEffects& effects) {
  // Copies the entries into a vector of its own; an empty list gives an empty vector.
  return {effects.begin(), effects.end()};
}

// Adds to the shared base just what is specific to alchemy forms: the copy from component to
// params and a name. The base's template argument, the control and the return type of BuildParams
// have to agree on the params type.
class AlchemyFormMaterializationSystem final
    : public Keel::Control::FormMaterializationSystemBase<Keel::Control::AlchemyFormMaterializationParams> {
 public:
  explicit AlchemyFormMaterializationSystem(Keel::Control::AlchemyFormMaterializationControl& control)
      : FormMaterializationSystemBase(control, nullptr) {}
  Keel::Control::AlchemyFormMaterializationParams BuildParams(const void* formComponent) override {
    // Nothing checks this cast; the caller has to pass an AlchemyFormComponent. The two masks are
    // not carried into the params.
    const auto& c = *static_cast<const AlchemyFormComponent*>(formComponent);
    Keel::Control::AlchemyFormMaterializationParams p;
    p.value = c._value;
    p.weight = c._weight;
    p.flags = c._flags;
    p.name = FormTextBytes(c._name);
    p.modelPath = FormTextBytes(c._modelPath);
    p.iconPath = FormTextBytes(c._iconPath);
    // This copy can throw on an unusable list. The params are still a local then, so the caller
    // never receives a half-filled set.
    p.effects = FormEffectList(c._effects);
    return p;
  }
  const char* SystemName() const override { return "AlchemyFormMaterializationSystem"; }
};

class SpellFormMaterializationSystem final
    : public Keel::Control::FormMaterializationSystemBase<Keel::Control::SpellFormMaterializationParams> {
 public:
  explicit SpellFormMaterializationSystem(Keel::Control::SpellFormMaterializationControl& control)
      : FormMaterializationSystemBase(control, nullptr) {}
  Keel::Control::SpellFormMaterializationParams BuildParams(const void* formComponent) override {
    // The pointer has to refer to a SpellFormComponent; another mirror would be read at the wrong
    // offsets.
    const auto& c = *static_cast<const SpellFormComponent*>(formComponent);
    Keel::Control::SpellFormMaterializationParams p;
    p.magickaCost = c._magickaCost;
    p.spellType = c._spellType;
    p.flags = c._flags;
    p.effects = FormEffectList(c._effects);
    return p;
  }
  const char* SystemName() const override { return "SpellFormMaterializationSystem"; }
};

class EnchantedItemFormMaterializationSystem final
    : public Keel::Control::FormMaterializationSystemBase<Keel::Control::EnchantedItemFormMaterializationParams> {
 public:
  explicit EnchantedItemFormMaterializationSystem(Keel::Control::EnchantedItemFormMaterializationControl& control)
      : FormMaterializationSystemBase(control, nullptr) {}
  Keel::Control::EnchantedItemFormMaterializationParams BuildParams(const void* formComponent) override {
    const auto& c = *static_cast<const EnchantedItemFormComponent*>(formComponent);
    Keel::Control::EnchantedItemFormMaterializationParams p;
    // Fields are copied one by one in the order of the mirror, which makes a gap easy to spot. A
    // new field needs a line here besides its place in the struct and the layout check.
    p.itemFormType = c._itemFormType;
    p.name = FormTextBytes(c._name);
    p.maxCharge = c._maxCharge;
    p.value = c._value;
    p.weight = c._weight;
    p.scriptFormId = c._scriptFormId;
    p.health = c._health;
    p.attackDamage = c._attackDamage;
    p.armorRating = c._armorRating;
    p.weaponType = c._weaponType;
    p.weaponSpeed = c._weaponSpeed;
    p.weaponReach = c._weaponReach;
    p.weaponFlags = c._weaponFlags;
    p.modelPath = FormTextBytes(c._modelPath);
    p.modelBound = c._modelBound;
    p.iconPath = FormTextBytes(c._iconPath);
    p.bipedSlots = c._bipedSlots;
    p.bipedFlags = c._bipedFlags;
    p.maleBipedModelPath = FormTextBytes(c._maleBipedModelPath);
    p.maleBipedModelBound = c._maleBipedModelBound;
    p.femaleBipedModelPath = FormTextBytes(c._femaleBipedModelPath);
    p.femaleBipedModelBound = c._femaleBipedModelBound;
    p.maleGroundModelPath = FormTextBytes(c._maleGroundModelPath);
    p.maleGroundModelBound = c._maleGroundModelBound;
    p.femaleGroundModelPath = FormTextBytes(c._femaleGroundModelPath);
    p.femaleGroundModelBound = c._femaleGroundModelBound;
    p.maleIconPath = FormTextBytes(c._maleIconPath);
    p.femaleIconPath = FormTextBytes(c._femaleIconPath);
    p.blueprintClassPath = FormTextBytes(c._blueprintClassPath);
    p.bodyPartActorClassPath = FormTextBytes(c._bodyPartActorClassPath);
    p.enchantmentType = c._enchantmentType;
    p.enchantmentCharge = c._enchantmentCharge;
    p.enchantmentCost = c._enchantmentCost;
    p.enchantmentFlags = c._enchantmentFlags;
    p.effects = FormEffectList(c._effects);
    return p;
  }
  const char* SystemName() const override { return "EnchantedItemFormMaterializationSystem"; }
};

}  // namespace Hly::ECS::Systems
