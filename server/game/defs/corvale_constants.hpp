// Fixed ids, ranges and values of the host game that server and clients share.
#pragma once

#include <cstdint>
#include <string_view>

namespace Halyard::Relay::Common::Corvale {

struct CorvaleFormIds {
  static constexpr std::uint32_t Gold = 15;
  // Top byte (mod index) 0xFF marks a form created at run time.
  static constexpr std::uint32_t RuntimeModIndex = 0xFF000000u;

  static constexpr bool IsDynamic(std::uint32_t formId) noexcept {
    return (formId & RuntimeModIndex) == RuntimeModIndex;
  }
};

struct CorvaleRefIds {
  // The first reference id the server hands out; every such id is also dynamic.
  static constexpr std::uint32_t ServerAssignedFirst = 0xFFF00000u;

  static constexpr bool IsServerAssigned(std::uint32_t refId) noexcept { return refId >= ServerAssignedFirst; }
};

struct CorvaleVitals {
  static constexpr float KillHealth = 1.0f;
};

}  // namespace Halyard::Relay::Common::Corvale
