// Keeps the master of every area and cell (the Master field of its scope component) on one of the
// players listed there: the first to arrive, then the earliest remaining one; rotates cell masters
// on request.
#pragma once

#include <cstdint>

#include "server/core/logging/logger.hpp"
#include "server/relay/server_state_view.hpp"

namespace Halyard::Relay {

class ServerMasterClientManager {
 public:
  ServerMasterClientManager(IServerStateView& state, Core::Logger logger);
  ~ServerMasterClientManager() { Dispose(); }
  ServerMasterClientManager(const ServerMasterClientManager&) = delete;
  ServerMasterClientManager& operator=(const ServerMasterClientManager&) = delete;
  void Dispose();

  // Moves the master of every cell the requester has active to the next player in activation order.
  void RotateCellMasters(PlayerId requester);

 private:
  void onJoinedArea(PlayerId player, const AreaId& area);
  void onLeftArea(PlayerId player, const AreaId& area);
  void onActivatedCell(PlayerId player, const FullCellId& cell);
  void onDeactivatedCell(PlayerId player, const FullCellId& cell);

  IServerStateView* state_;
  Core::Logger logger_;
  std::uint64_t tokens_[4] = {};
};

}  // namespace Halyard::Relay
