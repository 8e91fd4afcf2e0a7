/*
 * Prepares the session block, hands out the addresses of its fields and turns its contents into a
 * player list. Create has to run before the lists are used, and the block must stay in place while
 * a binding is in use.
 */
#include "client/ecs/SessionState.h"

#include <cstring>

namespace Hly {

using Quenby::Native::LowLevel::AllocatorKind;

void SessionStateBlock::Create() {
  // Must precede the placement news: clearing afterwards would wipe the lists just built.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  new (&PlayerIds) Quenby::Native::Container::NativeList<std::uint16_t>(16, AllocatorKind::Cpp);
  new (&ManagedValues) Quenby::Native::Container::NativeList<std::uint64_t>(16, AllocatorKind::Cpp);
}

void SessionStateBlock::Dispose() {
  if (PlayerIds.IsCreated()) PlayerIds.Dispose();
  if (ManagedValues.IsCreated()) ManagedValues.Dispose();
}

void SessionStateBlock::GetNativeBinding(NativeBinding& out) noexcept {
  out.LocalPlayerId = &LocalPlayerId;
  out.ManagedValue = &ManagedValue;
  out.PlayerIds = &PlayerIds;
  out.ManagedValues = &ManagedValues;
}

bool IsConnected(const SessionStateBlock& block) { return block.LocalPlayerId != 0; }

std::vector<SessionPlayer> ReadPlayers(const SessionStateBlock& block) {
  std::vector<SessionPlayer> players;
  const std::uint16_t local = block.LocalPlayerId;
  bool localListed = false;
  for (std::int32_t i = 0, n = block.PlayerIds.Count(); i < n; ++i) {
    const std::uint16_t id = block.PlayerIds[i];
    if (id == 0) continue;
    players.push_back({id, local != 0 && id == local});
    localListed = localListed || (local != 0 && id == local);
  }
  // With local id 3, the list {0, 5, 3} gives 5 and 3 (local); {5} gives 5, then 3 added here.
  if (local != 0 && !localListed) players.push_back({local, true});
  return players;
}

}  // namespace Hly
