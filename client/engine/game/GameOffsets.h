// Offsets from g_GameBase of one game build, named after their targets. They were never checked
// against a game executable; tests compare this table with an independent transcription.
#pragma once

#include <cstdint>
#include <string_view>

namespace Keel::Game::Offsets {

// Hand-installed hooks.
inline constexpr std::uint64_t ActorSetAV_Impl = 0x6606060;
// The older engine's per-frame loop: the CALL rel32 the tick probe redirects.
inline constexpr std::uint64_t KsrFrameCallSite = 0x65D3278;

struct Entry {
  std::string_view name;
  std::uint64_t offset;
};

// Every offset above, for the double-entry test.
inline constexpr Entry kAll[] = {
    {"ActorSetAV_Impl", ActorSetAV_Impl},
    {"KsrFrameCallSite", KsrFrameCallSite},
};

}  // namespace Keel::Game::Offsets
