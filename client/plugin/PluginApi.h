// Exports of `main` (C linkage). The list in client/exports.txt must match.
#pragma once

#include <cstdint>

#include "hly/platform.h"

// Writes `text` (zero-terminated UTF-16) to every default output device of the loader; level 2 is
// discarded, a null text ignored, no line end added.
HLY_EXPORT void LogMessage(std::int32_t level, const hly_wchar* text);

// Sets (non-empty name) or removes (null or empty) the display name of player `key`'s puppets.
HLY_EXPORT void SetPlayerNickname(std::int32_t key, const char* name);
