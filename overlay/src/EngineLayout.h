// The overlay's checks and readers over its copy of the engine address book.
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <cstdint>
#include <string_view>

namespace Halyard::Cef::Unreal {

// 0, or 1 (LayoutUnusable) when the texture accessors or the three texture offsets are unusable.
HalyardCefStatus Validate(const UnrealEngineSettings& layout);
// "[ADDR] <label> = exe+0x..@0x.. (abs 0x..)" for an address inside the game image, else the
// "(not in module)" form.
void LogAddress(const UnrealEngineSettings& layout, std::string_view label, std::uint64_t address);

}  // namespace Halyard::Cef::Unreal
