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
  // Only what the server sends itself counts: what the relay forwards for other players is bounded
  // below, so a slow player is never disconnected for what others send it.
  std::int64_t MaxQueuedBytesPerPeer = 32LL * 1024 * 1024;
  // Bytes of one sender's relayed client events that may wait in one recipient's queue (two
  // seconds of a sender's share). Past it, that sender's events to that recipient are refused (a
  // reliable one with a warning) while everyone else's still reach it, and the recipient keeps its
  // connection and hears what fits; the events of all senders together wait within
  // MaxQueuedBytesPerPeer the same way.
  std::int64_t MaxQueuedRelayBytesPerSender = 4LL * 1024 * 1024;
  // A player's share of what the relay fans out for its client events: two token buckets that
  // refill continuously and hold one second's worth, one of bytes and one of copies, both counted
  // once per recipient (a 100-byte event to 50 players costs 5,000 bytes and 50 copies). A message
  // that does not fit both is dropped for everyone with a warning, so no message may cost more than
  // one second's worth; a player that keeps asking for far more is disconnected as a flooder. The
  // shares are kept per player across reconnections. The game's client events are small payload
  // records (an item transfer is under 100 bytes, a cell's findings 28 bytes a spawner and 20 an
  // actor, a few kilobytes a cell, 5 to 25 cells a grid crossing): a crossing's findings to 60
  // players fit the bytes with room to spare, and the copies allow 40 events a second to 100 players.
  // A player's entity creations and deletions, relayed by the loop, draw on a second share of the
  // same size: while it is spent its entity messages wait their turn (see MaxMessagesPerPeerPerStep).
  std::int64_t MaxRelayedBytesPerSecond = 2LL * 1024 * 1024;
  std::int32_t MaxRelayedMessagesPerSecond = 4'096;
  // Messages of one peer waiting for the loop; past it the peer's messages are dropped with a
  // warning, and a peer that stays past it is disconnected.
  std::int32_t MaxQueuedMessagesPerPeer = 4'096;
  // Bytes of one peer's entity messages waiting for the loop, dropped past it the same way (a
  // message always gets into an empty queue, so the largest a client may send still passes): four
  // seconds of the share, where 4,096 messages of a delta touching 20,000 entities were gigabytes.
  std::int64_t MaxQueuedEntityBytesPerPeer = 8LL * 1024 * 1024;
  // Entity messages of one peer the loop handles per step (about 100 a second); the rest wait
  // their turn, so a flood of one peer never holds up the others' messages. The game sends a few a
  // step, and a burst of a few hundred drains within a few steps.
  std::int32_t MaxMessagesPerPeerPerStep = 32;
  // Transport packets a peer may send a second (each packet of a merged datagram counts), with a
  // burst of one second's worth; the rest are dropped on arrival, before they are read, with a
  // warning (a reliable packet dropped is not acknowledged and comes again). A peer that keeps far
  // past it (ten seconds' worth dropped beyond what time drained) is disconnected as a flooder. A
  // player sends a few hundred a second (its deltas, the acknowledgements of what it hears, pings),
  // and a large message's parts are paced by the reliable window.
  std::int32_t MaxPacketsPerPeerPerSecond = 4'096;
  // Connections one user may open a minute. Each connection and each departure is announced to
  // every player, so a client that reconnects in a loop would flood them all; a request past it is
  // refused before a player id is assigned (reason Unknown) and announces nothing. A player that
  // loses its connection comes back a few times at most.
  std::int32_t MaxConnectionsPerUserPerMinute = 30;
};

}  // namespace Halyard::Relay
