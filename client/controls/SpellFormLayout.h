// The older engine's spell form and engine-list layout, shared by materialization and publishing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/engine/game/GameAccess.h"

namespace Keel::Control::SpellLayout {

inline constexpr Game::Field<std::uint32_t> kFormId{0x10};
inline constexpr std::size_t kEffectList = 0x48;       // the engine list the materializer appends to
inline constexpr std::size_t kFirstEffectNode = 0x50;  // that list's embedded first node
inline constexpr Game::Field<std::int32_t> kSpellType{0x90};
inline constexpr Game::Field<std::uint32_t> kMagickaCost{0x94};
inline constexpr Game::Field<std::uint8_t> kFlags{0x9C};

}  // namespace Keel::Control::SpellLayout
