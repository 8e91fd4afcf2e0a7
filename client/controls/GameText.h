// The game's own text for a text key, through the engine's text system.
#pragma once

#include <string>

namespace Keel::Control {

// The display text (UTF-8) for a game text key: empty for a null or empty key; the key itself while
// the game module is not known or when the game has no text for it; empty when the found text has
// no characters. std::runtime_error "WideCharToMultiByte failed" when the text cannot be converted.
// Game thread.
std::string ResolveGameText(const char* key);

}  // namespace Keel::Control
