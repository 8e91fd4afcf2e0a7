// The save partition an entity belongs to. Saved, never replicated: clients have no use for it, and
// the save system files each entity under its layer (the world, a player, an area or a cell).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace Halyard::Core {
class JsonWriter;
class JsonElement;
}  // namespace Halyard::Core

namespace Halyard::Api::ECS::Components {

enum class SaveLayer : std::int32_t { Global = 0, Player = 1, Area = 2, Cell = 3 };

struct SaveLayerComponent {
  SaveLayer Layer = SaveLayer::Global;

  static constexpr std::string_view ComponentName = "SaveLayerComponent";
  static constexpr bool IsNetworked = false;
  static constexpr std::string_view SaveName() noexcept { return "SaveLayerComponent"; }
  static constexpr std::uint16_t SaveVersion() noexcept { return 1; }

  // {"Layer": number}
  void WriteSave(Core::JsonWriter& writer) const;
  // An absent "Layer" keeps the current layer; the value is taken as it is, like any enumeration.
  void ReadSave(const Core::JsonElement& reader);

  friend bool operator==(const SaveLayerComponent&, const SaveLayerComponent&) = default;
};

static_assert(sizeof(SaveLayerComponent) == 4);
static_assert(std::is_trivially_copyable_v<SaveLayerComponent> && std::is_standard_layout_v<SaveLayerComponent>);

}  // namespace Halyard::Api::ECS::Components
