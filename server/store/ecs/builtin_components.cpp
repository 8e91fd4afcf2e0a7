/*
 * Builds display text for unresolved data: a component as its key and JSON, and Unresolved as
 * lists of keys and tags.
 */
#include "server/store/ecs/builtin_components.hpp"

namespace Halyard::Relay::Ecs {

std::string UnresolvedComponent::ToString() const {
  const std::string json = data.empty() ? "null" : std::string(data.begin(), data.end());
  return "\"" + key + "\": " + json;
}

std::string Unresolved::ToString() const {
  std::string text = "unresolved";
  if (!components.empty()) {
    text += " components: ";
    for (const auto& component : components) text += "\"" + component.key + "\", ";
    // Drops the trailing comma and blank, which exist because the list is not empty.
    text.resize(text.size() - 2);
  }
  if (!tags.empty()) {
    text += " tags: ";
    for (const auto& tag : tags) text += "\"" + tag + "\", ";
    text.resize(text.size() - 2);
  }
  return text;
}

}  // namespace Halyard::Relay::Ecs
