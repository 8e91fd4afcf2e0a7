// Offsets from g_GameBase of one game build, named after their targets. They were never checked
// against a game executable; tests compare this table with an independent transcription.
// The rows live in GameOffsets.inc: each one gives the named constant and its kAll entry.
#pragma once

#include <cstdint>
#include <string_view>

namespace Keel::Game::Offsets {

#define HLY_GAME_OFFSET(name, offset) inline constexpr std::uint64_t name = offset;
#include "client/engine/game/GameOffsets.inc"
#undef HLY_GAME_OFFSET

struct Entry {
  std::string_view name;
  std::uint64_t offset;
};

// Every offset, by name, for the double-entry test.
inline constexpr Entry kAll[] = {
#define HLY_GAME_OFFSET(name, offset) {#name, name},
#include "client/engine/game/GameOffsets.inc"
#undef HLY_GAME_OFFSET
};

}  // namespace Keel::Game::Offsets
