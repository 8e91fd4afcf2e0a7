/*
 * Turns an actor type into a static name by table index, so the names must keep the enum's order.
 */
#include "client/contracts/ControlTypes.h"

#include <iterator>

namespace Keel::Control {

const char* ActorTypeName(ActorTypeId type) {
  static constexpr const char* kNames[] = {"None", "MainCharacter", "DroppedItem", "Furniture", "Npc", "Container", "Flora"};
  const auto index = static_cast<std::size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

}  // namespace Keel::Control
