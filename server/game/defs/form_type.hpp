// The host game's record kinds and the kinds that cell seeding looks at.
#pragma once

#include <array>
#include <cstdint>

namespace Halyard::Relay::Common::Corvale::ECS::Values {

// The numbers are the host game's own form-type codes; they travel on the wire and in saves as is.
enum class FormType : std::uint8_t {
  None = 0, KSR4, Group, GMST, Global, Class, Faction, Hair, Eyes, Race,
  Sound = 10, Skill, Effect, Script, LandTexture, Enchantment, Spell, BirthSign, Activator, Apparatus,
  Armor = 20, Book, Clothing, Container, Door, Ingredient, Light, Misc, Stat, Grass,
  Tree = 30, Flora, Furniture, Weapon, Ammo, NPC, Creature, LeveledCreature, SoulGem, Key,
  AlchemyItem = 40, SubSpace, SigilStone, LeveledItem, SNDG, Weather, Climate, Region, Cell, REFR,
  ACHR = 50, ACRE, PathGrid, WorldSpace, Land, TLOD, Road, Dialog, DialogInfo, Quest,
  Idle = 60, Package, CombatStyle, LoadScreen, LeveledSpell, ANIO, WaterForm, EffectShader, TOFT,
};

struct SeededFormTypes {
  static constexpr std::array<FormType, 16> All{
      FormType::Furniture, FormType::Container,   FormType::Flora, FormType::Weapon,
      FormType::Armor,     FormType::Clothing,    FormType::Misc,  FormType::Ingredient,
      FormType::Key,       FormType::Book,        FormType::AlchemyItem, FormType::Ammo,
      FormType::SoulGem,   FormType::SigilStone,  FormType::Apparatus,   FormType::Light,
  };

  static constexpr bool IsSeeded(FormType formType) noexcept {
    for (FormType t : All)
      if (t == formType) return true;
    return false;
  }
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values
