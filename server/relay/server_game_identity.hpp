// Which game this server runs: the "game" field of every master-server report.
#pragma once

#include <cstdint>
#include <string>

namespace Halyard::Relay {

// Names the games a server can run and wraps one choice in a small value for comparing and
// printing. The hash is the enumerator's number, so equal identities hash alike: the default,
// Corvale, gives 2.
enum class SupportedGame : std::int32_t { Pellam = 1, Corvale = 2 };

inline const char* toString(SupportedGame game) {
  switch (game) {
    case SupportedGame::Pellam: return "Pellam";
    case SupportedGame::Corvale: return "Corvale";
  }
  // Reached by a value cast from outside the enumerators, such as 3.
  return "Unknown";
}

struct ServerGameIdentity {
  SupportedGame Game = SupportedGame::Corvale;

  friend bool operator==(const ServerGameIdentity&, const ServerGameIdentity&) = default;
  std::int32_t GetHashCode() const noexcept { return static_cast<std::int32_t>(Game); }
  std::string ToString() const { return std::string("ServerGameIdentity { Game = ") + toString(Game) + " }"; }
};

}  // namespace Halyard::Relay
