// The relay the send benchmarks hand their systems: the benchmark lays out the scopes and their
// players; sends are counted, not made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/replication/sync/send_context.hpp"

namespace Halyard::Relay::Bench {

// Ids, scopes and members sit in parallel vectors, one slot per area or cell, and the two maps
// lead from an id to its slot. Areas and cells therefore have to come in through AddArea and
// AddCell; players and playerScopes are filled directly and must be kept in step by the caller.
class CountingRelay final : public IReplicationRelay, public INetworkTime {
 public:
  std::vector<PlayerId> players;
  std::vector<Ecs::Entity> playerScopes;
  std::vector<AreaId> areas;
  std::vector<Ecs::Entity> areaScopes;
  std::vector<FullCellId> cells;
  std::vector<Ecs::Entity> cellScopes;
  // The packet limit of unreliable sends; none, no limit.
  std::optional<std::int32_t> unreliableLimit;
  // Running totals that nothing in the class clears; a benchmark that wants the figure of one step
  // resets it itself.
  std::size_t bytes = 0, packets = 0;

  void AddArea(const AreaId& area, Ecs::Entity scope, std::vector<PlayerId> members) {
    // The size is read before the push, so it is the slot the entry is about to take. For an area
    // added twice emplace keeps the first slot while the vectors still grow, and lookups go on
    // finding the first entry.
    areaIndex_.emplace(area, areas.size());
    areas.push_back(area);
    areaScopes.push_back(scope);
    areaMembers_.push_back(std::move(members));
  }
  void AddCell(const FullCellId& cell, Ecs::Entity scope, std::vector<PlayerId> members) {
    cellIndex_.emplace(cell, cells.size());
    cells.push_back(cell);
    cellScopes.push_back(scope);
    cellMembers_.push_back(std::move(members));
  }

  std::uint32_t GetCurrentTime() const override { return 1; }
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod d) const override {
    return d == DeliveryMethod::Unreliable ? unreliableLimit : std::nullopt;
  }
  std::span<const PlayerId> ConnectedPlayers() const override { return players; }
  // Needs ids from 1 to playerScopes.size(), pushed in order: id 1 is at index 0, and operator[]
  // does not check the index.
  Ecs::Entity PlayerScope(PlayerId p) const override { return playerScopes[p.value() - 1u]; }
  std::span<const AreaId> AreaOrder() const override { return areas; }
  // Throws std::out_of_range for an area that was never added.
  Ecs::Entity AreaScope(const AreaId& a) const override { return areaScopes[areaIndex_.at(a)]; }
  std::span<const PlayerId> AreaPlayers(const AreaId& a) const override { return areaMembers_[areaIndex_.at(a)]; }
  std::span<const FullCellId> CellOrder() const override { return cells; }
  Ecs::Entity CellScope(const FullCellId& c) const override { return cellScopes[cellIndex_.at(c)]; }
  std::span<const PlayerId> CellPlayers(const FullCellId& c) const override { return cellMembers_[cellIndex_.at(c)]; }
  void FlushInternedStrings() override {}
  void SendToOne(PlayerId, std::span<const std::uint8_t> b, DeliveryMethod) override { count(b); }
  // Counts one packet a call, however many players are listed.
  void SendToAllExcept(std::span<const PlayerId>, PlayerId, std::span<const std::uint8_t> b, DeliveryMethod) override {
    count(b);
  }
  void SendToGlobalOthers(PlayerId, std::span<const std::uint8_t> b, DeliveryMethod) override { count(b); }

 private:
  void count(std::span<const std::uint8_t> b) {
    bytes += b.size();
    ++packets;
  }

  // Scope lookups by id, as the server state keeps them.
  std::unordered_map<AreaId, std::size_t> areaIndex_;
  std::unordered_map<FullCellId, std::size_t> cellIndex_;
  std::vector<std::vector<PlayerId>> areaMembers_;
  std::vector<std::vector<PlayerId>> cellMembers_;
};

}  // namespace Halyard::Relay::Bench
