/*
 * Looks up item form ids by editor id through one constant table per category. itemsOf selects the
 * table, findItem scans it, and Items::Find tries the categories in turn. With the tables empty,
 * every lookup returns nullopt.
 */
#include "server/game/defs/items.hpp"

#include <array>

namespace Halyard::Relay::Common::Corvale::Items {

namespace {

// One table per category, {editor id, form id} in catalogue order. The game's data is not part of
// this repository, so the tables stay empty until it is supplied.
constexpr std::array<ItemEntry, 0> kAmmunition{};
constexpr std::array<ItemEntry, 0> kArmors{};
constexpr std::array<ItemEntry, 0> kBooks{};
constexpr std::array<ItemEntry, 0> kClothes{};
constexpr std::array<ItemEntry, 0> kIngredients{};
constexpr std::array<ItemEntry, 0> kKeys{};
constexpr std::array<ItemEntry, 0> kPotions{};
constexpr std::array<ItemEntry, 0> kScrolls{};
constexpr std::array<ItemEntry, 0> kSoulGems{};
constexpr std::array<ItemEntry, 0> kWeapons{};

}  // namespace

// The spans point at static tables and stay valid for the whole run. A new category needs an enum
// value, a table, a case here and a higher ItemCategoryCount.
std::span<const ItemEntry> itemsOf(ItemCategory category) noexcept {
  switch (category) {
    case ItemCategory::Ammunition: return kAmmunition;
    case ItemCategory::Armors: return kArmors;
    case ItemCategory::Books: return kBooks;
    case ItemCategory::Clothes: return kClothes;
    case ItemCategory::Ingredients: return kIngredients;
    case ItemCategory::Keys: return kKeys;
    case ItemCategory::Potions: return kPotions;
    case ItemCategory::Scrolls: return kScrolls;
    case ItemCategory::SoulGems: return kSoulGems;
    case ItemCategory::Weapons: return kWeapons;
  }
  // Reached for a value outside the enum, which then acts as an empty category.
  return {};
}

// Compares exactly, including case; the first of duplicate ids wins.
std::optional<FormId> findItem(ItemCategory category, std::string_view editorId) noexcept {
  for (const ItemEntry& e : itemsOf(category))
    if (e.EditorId == editorId) return e.Form;
  return std::nullopt;
}

// An id present in two categories resolves to the lower-numbered one.
std::optional<FormId> Items::Find(std::string_view editorId) noexcept {
  for (int c = 0; c < ItemCategoryCount; ++c)
    if (auto found = findItem(static_cast<ItemCategory>(c), editorId)) return found;
  return std::nullopt;
}

}  // namespace Halyard::Relay::Common::Corvale::Items
