// What player entity providers, templates and the server state's subscribers are handed for one
// connecting player.
#pragma once

#include <string>

#include "native/errors.hpp"
#include "server/core/guid.hpp"
#include "server/replication/network_id.hpp"
#include "server/store/ecs/entity.hpp"

namespace Halyard::Relay {

struct PlayerConnectContext {
  PlayerId Player;
  Core::Guid UserGuid;
  Ecs::Entity ServerScope;

  friend bool operator==(const PlayerConnectContext&, const PlayerConnectContext&) = default;
  // "PlayerConnectContext { Player = …, UserGuid = …, ServerScope = … }".
  std::string ToString() const {
    return "PlayerConnectContext { Player = " + Player.ToString() + ", UserGuid = " + UserGuid.toString('D') +
           ", ServerScope = " + ServerScope.ToString() + " }";
  }
};

// Raised while a player's entities are made when the player cannot be admitted now (its save exists
// but cannot be read at the moment): the connection is refused rather than given a new player.
class PlayerAdmissionRefusedException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace Halyard::Relay
