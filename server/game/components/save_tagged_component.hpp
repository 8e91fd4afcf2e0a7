// The marker of components that carry a save key beside their save name. Nothing on the server reads
// the key; it is part of the component definitions shared with mods and the client.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

namespace Halyard::Relay::Common::Corvale::ECS::Components {

// T implements it by deriving from it and declaring `static constexpr std::string_view SaveKey`.
template <class T>
struct ISaveTaggedComponent {};

template <class T>
concept SaveTaggedComponent = std::is_base_of_v<ISaveTaggedComponent<T>, T> && requires {
  { T::SaveKey } -> std::convertible_to<std::string_view>;
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
