// What one admitted client may make the server create, hold and queue. Bound from the "Server"
// section (ServerOptions) and handed to the relay and its entity world; the defaults leave room
// for the game's real use several times over.
#pragma once

#include <cstdint>

namespace Halyard::Relay {

struct ClientLimits {
  // Cells one active-cells request may name (the game loads a grid of about 25).
  std::int32_t MaxActiveCellsPerRequest = 128;
  // Areas a player may open that nobody is in, per minute.
  std::int32_t MaxNewAreasPerMinute = 30;
  // Area joins of a player per minute, of areas new or not: each one sends the player the area's
  // snapshot and tells the area's players (the game changes area every few seconds at most).
  std::int32_t MaxAreaJoinsPerMinute = 60;
  // Cells a player may newly activate per minute (a crossing of the grid activates 5 to 25).
  std::int32_t MaxNewCellsPerMinute = 1'200;
  // Live entities of a player's own creation (its network ids) the world keeps at once.
  std::int32_t MaxEntitiesPerPlayer = 20'000;
  // Bytes of reliable messages queued for a peer and not yet sent; a peer past it is disconnected
  // as a slow consumer. Above the largest message a client may send (16 MiB).
  std::int64_t MaxQueuedBytesPerPeer = 32LL * 1024 * 1024;
  // Bytes a player's client events may put on the wire per second, counted once per recipient; a
  // message is relayed while the player has budget left (so one large message passes and the next
  // waits), else dropped with a warning. One player cannot take the relay from the others.
  std::int64_t MaxRelayedBytesPerSecond = 16LL * 1024 * 1024;
  // Messages of one peer waiting for the loop; past it the peer's messages are dropped with a
  // warning, and a peer that stays past it is disconnected.
  std::int32_t MaxQueuedMessagesPerPeer = 4'096;
};

}  // namespace Halyard::Relay
