// Catalogue of the host game's items by editor id, one table per item category. The tables are
// filled from the game's data when it is supplied; no server code reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/game/defs/corvale_constants.hpp"
#include "server/game/defs/form_id.hpp"

namespace Halyard::Relay::Common::Corvale::Items {

struct ItemEntry {
  std::string_view EditorId;
  FormId Form;
};

enum class ItemCategory : std::uint8_t {
  Ammunition, Armors, Books, Clothes, Ingredients, Keys, Potions, Scrolls, SoulGems, Weapons,
};

inline constexpr int ItemCategoryCount = 10;

// Entries of one category, in catalogue order.
std::span<const ItemEntry> itemsOf(ItemCategory category) noexcept;
std::optional<FormId> findItem(ItemCategory category, std::string_view editorId) noexcept;

template <ItemCategory C>
struct ItemTable {
  static constexpr ItemCategory Category = C;
  static std::span<const ItemEntry> All() noexcept { return itemsOf(C); }
  static std::optional<FormId> Find(std::string_view editorId) noexcept { return findItem(C, editorId); }
};

struct Items {
  static constexpr FormId Gold{CorvaleFormIds::Gold};

  struct Ammunition : ItemTable<ItemCategory::Ammunition> {};
  struct Armors : ItemTable<ItemCategory::Armors> {};
  struct Books : ItemTable<ItemCategory::Books> {};
  struct Clothes : ItemTable<ItemCategory::Clothes> {};
  struct Ingredients : ItemTable<ItemCategory::Ingredients> {};
  struct Keys : ItemTable<ItemCategory::Keys> {};
  struct Potions : ItemTable<ItemCategory::Potions> {};
  struct Scrolls : ItemTable<ItemCategory::Scrolls> {};
  struct SoulGems : ItemTable<ItemCategory::SoulGems> {};
  struct Weapons : ItemTable<ItemCategory::Weapons> {};

  // Looks an editor id up in every category, in category order (gold has no category entry).
  static std::optional<FormId> Find(std::string_view editorId) noexcept;
};

}  // namespace Halyard::Relay::Common::Corvale::Items
