/*
 * Provides the checks and lookups that the slots share, together with the time, player and server
 * event slots. Each slot here passes its work as a lambda to guarded or guardedVoid under its own
 * name, so the slot bodies hold no error handling. Component ids are turned into registry entries
 * by entry, and structIndexes uses that to translate whole lists. The RPC handlers still held in
 * rpc_ are taken back from the relay when the table is destroyed.
 */
#include "server/mods/host/mod_host_functions.hpp"

#include <algorithm>

#include "server/mods/host/mod_host_slot_guards.hpp"
#include "server/mods/host/mod_player_events.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/replication/sync/unified_component_registry.hpp"

namespace Halyard::Relay::Server::Mods::Host {

ModHostFunctions::ModHostFunctions(ModHostFunctionsDeps deps) : deps_(std::move(deps)) {
  // The registry is sealed before the table exists; slots look entries up by id on every call.
  if (deps_.registry) {
    // The clamp to 0 matters because a negative count cast to size_t would ask for a huge vector.
    entries_.resize(static_cast<std::size_t>(std::max(deps_.registry->Count(), 0)));
    for (std::int32_t id = 0; id < deps_.registry->Count(); ++id) entries_[static_cast<std::size_t>(id)] = deps_.registry->ById(id);
  }
}

ModHostFunctions::~ModHostFunctions() {
  // Registrations at the relay end with the table.
  std::lock_guard lock(rpcMutex_);
  for (const auto& [key, wrapper] : rpc_) {
    // The try sits inside the loop so that one failed removal doesn't skip the remaining handlers,
    // and so that no exception from the relay leaves the destructor, which would end the process.
    try {
      deps_.relay->RemoveServerRpcMessageHandler(static_cast<RelayMessageCode>(key.first), wrapper);
    } catch (...) {
    }
  }
}

void ModHostFunctions::report(const char* slot, const std::string& text) noexcept {
  try {
    {
      std::lock_guard lock(reportedMutex_);
      // emplace reports false for a pair already in the set, so a repeat returns before logging.
      // The inner block ends the lock first, which keeps the logger call outside it.
      if (!reported_.emplace(slot, text).second) return;
    }
    deps_.logger.error("Server-side mod call {Slot} failed; the mod gets a neutral result: {Reason}",
                       std::string(slot), text);
  } catch (...) {
  }
}

void ModHostFunctions::requireLoopThread() const { deps_.world->UpdateLoop().Scheduler().EnsureThread(); }

Ecs::EntityStore& ModHostFunctions::entities() const { return deps_.world->Store().GetEntityStore(); }

// Id 0 and ids past the node array count as dead, as does a node without an archetype. With node 5
// at revision 2, a caller holding revision 1 gets false when matchRevision is set and true when it
// isn't.
bool ModHostFunctions::live(std::int32_t id, std::int16_t revision, bool matchRevision) const noexcept {
  const auto nodes = deps_.world->Store().GetEntityStore().Nodes();
  if (id <= 0 || static_cast<std::size_t>(id) >= nodes.size()) return false;
  const auto& node = nodes[static_cast<std::size_t>(id)];
  return node.archetype != nullptr && (!matchRevision || node.revision == revision);
}

// An id outside the cache, or one cached as null, goes on to the registry's Require.
const UnifiedComponentEntry& ModHostFunctions::entry(std::int32_t id) const {
  if (id >= 0 && static_cast<std::size_t>(id) < entries_.size() && entries_[static_cast<std::size_t>(id)]) {
    return *entries_[static_cast<std::size_t>(id)];
  }
  return deps_.registry->Require(id);
}

// Keeps the order of ids and any duplicates. The output is cleared even when the result is false,
// and n = 0 succeeds with a null ids pointer.
bool ModHostFunctions::structIndexes(const std::int32_t* ids, std::int32_t n, std::vector<std::int32_t>& out) const {
  out.clear();
  if (n < 0 || n > deps_.registry->Count() || (n > 0 && !ids)) return false;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) out.push_back(entry(ids[i]).structIndex);
  return true;
}

// ---- 0: time

std::uint32_t ModHostFunctions::GetCurrentTime() noexcept {
  return guarded("GetCurrentTime", std::uint32_t{0}, [&] { return deps_.world->NetworkTime().GetCurrentTime(); });
}

// ---- players and events

void ModHostFunctions::AddPlayerEventHandler(Sdk::PlayerEventHandlerDelegate handler) noexcept {
  guardedVoid("AddPlayerEventHandler", [&] { deps_.players->AddHandler(handler); });
}

void ModHostFunctions::RemovePlayerEventHandler(Sdk::PlayerEventHandlerDelegate handler) noexcept {
  guardedVoid("RemovePlayerEventHandler", [&] { deps_.players->RemoveHandler(handler); });
}

void ModHostFunctions::KickPlayer(Mp::PlayerIdValue player) noexcept {
  guardedVoid("KickPlayer", [&] { deps_.players->Kick(PlayerId(player)); });
}

// A player without a known Guid gives the same default Guid as a failed call, so the caller can't
// tell the two apart.
Core::Guid ModHostFunctions::GetHalyardId(Mp::PlayerIdValue player) noexcept {
  return guarded("GetHalyardId", Core::Guid{}, [&] { return deps_.peers->TryGetUserGuid(PlayerId(player)).value_or(Core::Guid{}); });
}

void ModHostFunctions::RotateCellMasters(Mp::PlayerIdValue requester) noexcept {
  guardedVoid("RotateCellMasters", [&] { onLoop([&] { deps_.players->RotateCellMasters(PlayerId(requester)); return 0; }); });
}

void ModHostFunctions::SubscribeServerEvents(Mp::ServerEventHandlerDelegate handler) noexcept {
  guardedVoid("SubscribeServerEvents", [&] { deps_.forwarder->Subscribe(handler); });
}

void ModHostFunctions::UnsubscribeServerEvents(Mp::ServerEventHandlerDelegate handler) noexcept {
  guardedVoid("UnsubscribeServerEvents", [&] { deps_.forwarder->Unsubscribe(handler); });
}

}  // namespace Halyard::Relay::Server::Mods::Host
