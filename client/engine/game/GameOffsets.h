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
// The older engine's form lookup by id and its dynamic cast, with the type descriptors it takes.
inline constexpr std::uint64_t LookupFormById = 0x66114B0;
inline constexpr std::uint64_t GameDynamicCast = 0x6BFC4D6;
inline constexpr std::uint64_t FormTypeDescriptor = 0x8FE4BC8;
inline constexpr std::uint64_t ActorTypeDescriptor = 0x8FE4B18;
// The engine's object array: the chunk table pointer and the element count.
inline constexpr std::uint64_t ObjectArrayChunks = 0x9112A70;
inline constexpr std::uint64_t ObjectArrayNumElements = 0x9112A84;

struct Entry {
  std::string_view name;
  std::uint64_t offset;
};

// Every offset above, for the double-entry test.
inline constexpr Entry kAll[] = {
    {"ActorSetAV_Impl", ActorSetAV_Impl},
    {"KsrFrameCallSite", KsrFrameCallSite},
    {"LookupFormById", LookupFormById},
    {"GameDynamicCast", GameDynamicCast},
    {"FormTypeDescriptor", FormTypeDescriptor},
    {"ActorTypeDescriptor", ActorTypeDescriptor},
    {"ObjectArrayChunks", ObjectArrayChunks},
    {"ObjectArrayNumElements", ObjectArrayNumElements},
};

}  // namespace Keel::Game::Offsets
