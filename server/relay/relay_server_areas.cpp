// Area membership and active cells, kept in the network thread's tables.
#include <algorithm>
#include <unordered_set>

#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_context.hpp"
#include "server/replication/network_id.hpp"
#include "server/transport/net_manager.hpp"

namespace Halyard::Relay {

// Moves players in and out of areas and replaces their sets of active cells. A request has its
// claimed player id checked first; joins and newly activated cells are then held to per-minute
// budgets before the context's tables change, the sender gets an answer and an event is raised.
// Areas and AreaMembers list the areas, AreaMembership maps a player back to one of them, and
// joining and leaving keep the three in step. Leaving also empties the player's active cells.
RelayServer::ScopeWindow& RelayServer::scopeWindowOf(PlayerId player) {
  constexpr std::int64_t kMinuteUs = 60'000'000;
  ScopeWindow& window = scopeWindows_[player];
  const std::int64_t now = settings_.Clock->NowNs() / 1000;
  // The window is opened by a request, not by the wall clock: one started at 10 s serves requests
  // before 70 s, and a request at 70 s replaces it along with its counts.
  if (window.startUs == 0 || now - window.startUs >= kMinuteUs) window = ScopeWindow{now};
  return window;
}

// Both limits are tested before either count goes up, so a refused join costs the player nothing.
// With 4 of 5 joins used and the new-area limit reached, a join to an existing area passes and
// makes it 5, while one to a fresh area is refused and the 4 stands.
bool RelayServer::admitAreaJoin(const Transport::NetPeerPtr& peer, PlayerId player, bool fresh) {
  ScopeWindow& rates = scopeWindowOf(player);
  const ClientLimits& limits = settings_.Limits;
  if (fresh && rates.newAreas >= limits.MaxNewAreasPerMinute) {
    peerLog(peer).warning("Refused {Kind} request of player {PlayerId}: {Count} new, {Used} of {Limit} a minute used",
                          Core::LogValue::scalar("area"), logValue(player), 1, rates.newAreas,
                          limits.MaxNewAreasPerMinute);
    return false;
  }
  if (rates.areaJoins >= limits.MaxAreaJoinsPerMinute) {
    peerLog(peer).warning("Refused area request of player {PlayerId}: {Used} of {Limit} joins a minute used",
                          logValue(player), rates.areaJoins, limits.MaxAreaJoinsPerMinute);
    return false;
  }
  if (fresh) ++rates.newAreas;
  ++rates.areaJoins;
  return true;
}

// Takes count from the minute's budget as a whole or not at all. With a limit of 100 and 95 used,
// a request for 5 passes and one for 6 is refused with the 95 unchanged.
bool RelayServer::admitNewScopes(const Transport::NetPeerPtr& peer, PlayerId player, bool area, std::int32_t count) {
  if (count == 0) return true;
  ScopeWindow& rates = scopeWindowOf(player);
  std::int32_t& used = area ? rates.newAreas : rates.newCells;
  const std::int32_t limit = area ? settings_.Limits.MaxNewAreasPerMinute : settings_.Limits.MaxNewCellsPerMinute;
  if (count > limit - used) {
    peerLog(peer).warning("Refused {Kind} request of player {PlayerId}: {Count} new, {Used} of {Limit} a minute used",
                          Core::LogValue::scalar(area ? "area" : "active cells"), logValue(player), count, used, limit);
    return false;
  }
  used += count;
  return true;
}

// The player id a message claims has to equal sender. On a mismatch the peer is disconnected, so a
// caller that gets false must return without acting on the rest of the message.
bool RelayServer::checkRequestSender(const Transport::NetPeerPtr& peer, PlayerId sender, PlayerId claimed) {
  if (claimed == sender) return true;
  peerLog(peer).warning("Player {Id} sent invalid player ID, should be {SenderId}, got {ActualPlayerId} disconnecting...",
                  peer->Id(), logValue(sender), logValue(claimed));
  manager_->DisconnectPeer(peer);
  return false;
}

void RelayServer::handleAreaRequest(const Transport::NetPeerPtr& peer, PlayerId sender, Core::ByteReader& reader) {
  auto& ctx = *context_;
  const PlayerId claimed = GetPlayerId(reader);
  const std::uint8_t join = reader.get<std::uint8_t>();
  if (!checkRequestSender(peer, sender, claimed)) return;
  if (join != 1) {
    RemovePlayerFromArea(peer, sender);
    return;
  }
  const AreaId area = RelayMessages::ReadAreaId(reader);
  // Every join sends the area's snapshot and tells its players, and an area nobody is in gets a
  // scope the world may keep: each player joins, and opens, only so many a minute. A repeated join
  // of the area the player is in changes nothing and is not counted.
  const bool fresh = std::find(ctx.Areas.begin(), ctx.Areas.end(), area) == ctx.Areas.end();
  const auto membership = ctx.AreaMembership.find(sender);
  const bool already =
      membership != ctx.AreaMembership.end() && membership->second.InArea && membership->second.Area == area;
  if (!already && !admitAreaJoin(peer, sender, fresh)) return;

  // A player is in one area at a time: a join elsewhere leaves the current area first, so no area
  // keeps listing a player who moved on.
  if (const auto current = ctx.AreaMembership.find(sender);
      current != ctx.AreaMembership.end() && current->second.InArea && !(current->second.Area == area))
    RemovePlayerFromArea(peer, sender);

  if (std::find(ctx.Areas.begin(), ctx.Areas.end(), area) == ctx.Areas.end()) {
    ctx.Areas.push_back(area);
    ctx.AreaMembers[area];
  }
  auto& members = ctx.AreaMembers[area];
  if (std::find(members.begin(), members.end(), sender) != members.end()) {
    peerLog(peer).warning("Player {PlayerId} already in area {AreaId}, ignoring", peer->Id(), logValue(area));
    return;
  }
  // Both directions are written before the event, so handlers find the player as a member and the
  // list in the reply is built with the sender in it.
  ctx.AreaMembership[sender] = AreaMembershipEntry{true, area};
  members.push_back(sender);

  OnPlayerJoinedArea.Raise(ctx, sender, area);

  // Handlers run on this thread and never touch the tables, but look the list up again anyway.
  auto& list = ctx.AreaMembers[area];
  Core::ByteWriter joined(RelayMessages::kInitialWriterSize);
  RelayMessages::WriteAreaJoined(joined, sender, area, list);
  sendTo(peer, joined.bytes(), DeliveryMethod::ReliableOrdered);
  RecordEgress(joined.bytes(), 1);

  Core::ByteWriter notice(RelayMessages::kInitialWriterSize);
  RelayMessages::WriteOtherPlayerAreaEvent(notice, sender, true);
  std::int32_t reached = 0;
  // The index moves on only when the entry stays, because erasing shifts the next member into slot
  // i. With [A, B, C] and B gone from the peer table, i stays at 1 and meets C next.
  for (std::size_t i = 0; i < list.size();) {
    const PlayerId member = list[i];
    if (member == sender) {
      ++i;
      continue;
    }
    if (!peers_->TryGetPeerId(member)) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      logger_.error("Player {PlayerId} not connected, removing from {AreaId}", logValue(member), logValue(area));
      continue;
    }
    if (const auto memberPeer = ctx.peerOf(member)) {
      sendTo(memberPeer, notice.bytes(), DeliveryMethod::ReliableOrdered);
      ++reached;
    }
    ++i;
  }
  RecordEgress(notice.bytes(), reached);
}

// Serves a leave request, a join elsewhere and a disconnect. The caller must leave the
// AreaMembership entry in place, because the area to leave is looked up from it here.
void RelayServer::RemovePlayerFromArea(const Transport::NetPeerPtr& peer, PlayerId player) {
  auto& ctx = *context_;
  const auto entry = ctx.AreaMembership.find(player);
  if (entry == ctx.AreaMembership.end() || !entry->second.InArea) {
    peerLog(peer).warning("Player {PlayerId} tried to leave area, but is not in any area", logValue(player));
    return;
  }
  const AreaId area = entry->second.Area;
  const auto members = ctx.AreaMembers.find(area);
  if (members == ctx.AreaMembers.end() ||
      std::find(members->second.begin(), members->second.end(), player) == members->second.end()) {
    logger_.warning("Player {PlayerId} already not in area {AreaId}, ignoring", peer->Id(), logValue(area));
    return;
  }
  // Erased before the notice goes out, so the loop below addresses just those who stay.
  std::erase(members->second, player);

  Core::ByteWriter left(RelayMessages::kInitialWriterSize);
  RelayMessages::WriteAreaLeft(left, player);
  sendTo(peer, left.bytes(), DeliveryMethod::ReliableOrdered);
  RecordEgress(left.bytes(), 1);

  Core::ByteWriter notice(RelayMessages::kInitialWriterSize);
  RelayMessages::WriteOtherPlayerAreaEvent(notice, player, false);
  for (PlayerId member : members->second)
    if (const auto memberPeer = ctx.peerOf(member)) sendTo(memberPeer, notice.bytes(), DeliveryMethod::ReliableOrdered);
  RecordEgress(notice.bytes(), static_cast<std::int32_t>(members->second.size()));

  // Cells are given up before the area. The table is emptied first, then handlers get the old
  // cells against an empty set, which marks each old cell as dropped.
  if (auto cells = ctx.ActiveCells.find(player); cells != ctx.ActiveCells.end() && !cells->second.empty()) {
    const std::vector<CellId> previous = std::move(cells->second);
    cells->second.clear();
    OnActiveCellsChanged.Raise(ctx, player, std::span<const CellId>(previous), std::span<const CellId>());
  }
  OnPlayerLeftArea.Raise(ctx, player, area);
  // Reset after the events, so handlers still find the player's area in AreaMembership while they
  // run.
  ctx.AreaMembership[player] = AreaMembershipEntry{};

  // Looked up afresh after the events instead of reusing members. An emptied area leaves both
  // tables, so a later join to it counts as fresh again.
  const auto remaining = ctx.AreaMembers.find(area);
  if (remaining != ctx.AreaMembers.end() && remaining->second.empty()) {
    ctx.AreaMembers.erase(remaining);
    std::erase(ctx.Areas, area);
    logger_.warning("Removing area {AreaId} from netContext (count {Count})", logValue(area), ctx.Areas.size());
  }
}

bool RelayServer::admitActiveCellsCount(const Transport::NetPeerPtr& peer, PlayerId sender,
                                        const Core::ByteReader& reader) {
  if (reader.remaining() < 2) return true;
  // A copy of the reader, so the caller's position stays in front of the count, which
  // ReadActiveCells has yet to read.
  Core::ByteReader peek = reader;
  const auto declared = peek.get<std::uint16_t>();
  if (declared <= settings_.Limits.MaxActiveCellsPerRequest) return true;
  peerLog(peer).warning("Refused active cells request of player {PlayerId}: {Count} cells, at most {Limit}",
                        logValue(sender), static_cast<std::size_t>(declared), settings_.Limits.MaxActiveCellsPerRequest);
  return false;
}

void RelayServer::handleActiveCellsRequest(const Transport::NetPeerPtr& peer, PlayerId sender,
                                           Core::ByteReader& reader) {
  auto& ctx = *context_;
  const PlayerId claimed = GetPlayerId(reader);
  if (!checkRequestSender(peer, sender, claimed)) return;
  // Refused by the count it declares, before a cell is read.
  if (!admitActiveCellsCount(peer, sender, reader)) return;
  std::vector<CellId> cells = RelayMessages::ReadActiveCells(reader);
  // The cells newly activated count against the player's minute.
  auto& entry = ctx.ActiveCells[sender];
  {
    // A set difference, with repeats in the request collapsed. If B and C are active and the
    // request lists A, A, B and D, then A and D remain and 2 is charged. Going back to a cell
    // given up earlier counts again.
    std::unordered_set<CellId> fresh(cells.begin(), cells.end());
    for (const CellId& cell : entry) fresh.erase(cell);
    if (!admitNewScopes(peer, sender, false, static_cast<std::int32_t>(fresh.size()))) return;
  }
  const std::vector<CellId> previous = std::exchange(entry, cells);

  Core::ByteWriter echo(RelayMessages::kInitialWriterSize + cells.size() * 16);
  RelayMessages::WriteActiveCells(echo, sender, cells);
  sendTo(peer, echo.bytes(), DeliveryMethod::ReliableOrdered);
  RecordEgress(echo.bytes(), 1);

  OnActiveCellsChanged.Raise(ctx, sender, std::span<const CellId>(previous), std::span<const CellId>(cells));
}

}  // namespace Halyard::Relay
