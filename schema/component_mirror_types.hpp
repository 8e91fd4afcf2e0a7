// Plain stand-ins for the server's id types inside the client mirrors of generated components:
// the same bytes, none of the server's behaviour.
#pragma once

#include <cstdint>

#include "native/native_string.hpp"

namespace Hly::ECS::Components::Types {

// A 16-bit player number, little-endian, byte-aligned.
struct PlayerIdValue {
  std::uint8_t bytes[2]{};
};

// The 32-bit counter, then the creating player; six byte-aligned bytes.
struct NetworkIdValue {
  std::uint8_t id[4]{};
  PlayerIdValue creator{};
};

struct FullCellIdValue {
  Quenby::Native::Container::NativeString256 area{};
  Quenby::Native::Container::NativeString256 cell{};
};

// Networked component ids 0 to 255, one bit each.
struct ComponentMaskValue {
  std::uint64_t words[4]{};
};

static_assert(sizeof(PlayerIdValue) == 2 && alignof(PlayerIdValue) == 1);
static_assert(sizeof(NetworkIdValue) == 6 && alignof(NetworkIdValue) == 1);
static_assert(sizeof(FullCellIdValue) == 512 && alignof(FullCellIdValue) == 1);
static_assert(sizeof(ComponentMaskValue) == 32 && alignof(ComponentMaskValue) == 8);

}  // namespace Hly::ECS::Components::Types
