// The three single detours around the game's pairing and spawning of actors: the last
// "Spawn_Paired_Actor" command kept for a replay, respawned references told to the spawn control,
// and the string parameter logged.
#pragma once

#include <cstdint>

#include "hly/platform.h"

namespace Keel::Control::Contract {
class SpawnControl;
}

namespace Keel::Hooks {

// The arguments of the last "Spawn_Paired_Actor" command.
struct SpawnPairedActorCapture {
  std::uint64_t First;
  const char* Name;
  std::uint64_t Third;
  std::int32_t Values[10];
  std::uint64_t Value64;
  std::int32_t Value32;
  std::uint8_t Flag;
  std::uint8_t Byte;
  char NameText[32];
};

namespace SendCommandHook {
using Fn = std::uint64_t(GAME_CALL*)(std::uint64_t, const char*, std::uint64_t, std::int32_t*, std::int32_t*,
                                     std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
                                     std::int32_t*, std::int32_t*, std::int32_t*, std::uint64_t*, std::int32_t*,
                                     std::uint8_t*, std::uint8_t*);
void Install();
void Uninstall();
// False, leaving `out` untouched, before any capture.
bool CopyLastCapture(SpawnPairedActorCapture* out);
// The game's own function, past the detour; null while not installed.
Fn GetTrampoline();
}  // namespace SendCommandHook

namespace SpawnActorHook {
void Install(Control::Contract::SpawnControl& spawns);
void Uninstall();
}  // namespace SpawnActorHook

namespace StringParamHook {
void Install();
void Uninstall();
}  // namespace StringParamHook

}  // namespace Keel::Hooks
