// The older engine's potion, enchantment and item part layouts, shared by materialization and
// publishing of created items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/engine/game/GameAccess.h"

namespace Keel::Control::ItemLayout {

inline constexpr Game::Field<std::uint8_t> kFormType{0x08};
inline constexpr Game::Field<std::uint8_t> kFormFlags{0x0D};
inline constexpr std::uint8_t kFlagBeforeDestroy = 0x40;  // cleared before the plug-in destroys a form
inline constexpr Game::Field<std::uint32_t> kFormId{0x10};

inline constexpr std::uint8_t kTypeEnchantment = 15;
inline constexpr std::uint8_t kTypeArmor = 20;
inline constexpr std::uint8_t kTypeBook = 21;
inline constexpr std::uint8_t kTypeClothing = 22;
inline constexpr std::uint8_t kTypeWeapon = 33;
inline constexpr std::uint8_t kTypeScript = 13;
inline constexpr std::uint8_t kTypePotion = 40;
inline constexpr bool IsEnchantableItemType(std::uint8_t type) {
  return type == kTypeArmor || type == kTypeClothing || type == kTypeWeapon;
}

// Potion form.
inline constexpr std::size_t kPotionEffectList = 0x60;  // the list the materializer appends to
inline constexpr std::size_t kPotionFirstEffectNode = 0x68;
inline constexpr std::size_t kPotionModelPath = 0xB0;  // engine string (C string pointer)
inline constexpr std::size_t kPotionIconPath = 0xE0;
inline constexpr Game::Field<float> kPotionWeight{0x110};
inline constexpr Game::Field<std::uint32_t> kPotionValue{0x118};
inline constexpr Game::Field<std::uint8_t> kPotionFlags{0x11C};

// Enchantment form.
inline constexpr std::size_t kEnchantmentEffectList = 0x48;
inline constexpr std::size_t kEnchantmentFirstEffectNode = 0x50;
inline constexpr Game::Field<std::int32_t> kEnchantmentType{0x90};
inline constexpr Game::Field<std::int32_t> kEnchantmentCharge{0x94};
inline constexpr Game::Field<std::int32_t> kEnchantmentCost{0x98};
inline constexpr Game::Field<std::uint8_t> kEnchantmentFlags{0x9C};

// Parts of an item, reached by the engine's checked cast.
inline constexpr Game::Field<void*> kEnchantableEnchantment{0x08};
inline constexpr Game::Field<std::uint16_t> kEnchantableCharge{0x10};
inline constexpr Game::Field<std::int32_t> kValue{0x08};
inline constexpr Game::Field<float> kWeight{0x08};
inline constexpr Game::Field<void*> kScript{0x08};
inline constexpr Game::Field<std::uint32_t> kHealth{0x08};
inline constexpr Game::Field<std::uint16_t> kAttackDamage{0x08};
inline constexpr Game::Field<std::uint16_t> kArmorRating{0x1C0};
inline constexpr Game::Field<std::uint32_t> kWeaponType{0x118};
inline constexpr Game::Field<float> kWeaponSpeed{0x11C};
inline constexpr Game::Field<float> kWeaponReach{0x120};
inline constexpr Game::Field<std::uint32_t> kWeaponFlags{0x124};
inline constexpr std::size_t kModelPath = 0x08;
inline constexpr Game::Field<float> kModelBound{0x18};
inline constexpr std::size_t kIconPath = 0x08;
inline constexpr Game::Field<std::uint16_t> kBipedSlots{0x08};
inline constexpr Game::Field<std::uint8_t> kBipedFlags{0x0A};
// The biped part's four models {path, bound} and two icons, in the order male biped, female biped,
// male ground, female ground.
inline constexpr std::size_t kBipedModelPaths[4] = {0x18, 0x48, 0x78, 0xA8};
inline constexpr std::size_t kBipedModelBounds[4] = {0x28, 0x58, 0x88, 0xB8};
inline constexpr std::size_t kBipedIconPaths[2] = {0xD8, 0xF0};

// Engine text fields hold a C string pointer; null reads as empty.
inline const char* TextAt(const void* object, std::size_t offset) {
  return Game::Field<const char*>{offset}.Read(object);
}

}  // namespace Keel::Control::ItemLayout
