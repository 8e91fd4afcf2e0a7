/*
 * Decides which scopes a send run visits and in what order, and contains the failures of the
 * systems that do the sending. A run either walks every scope the relay lists, or collects slots
 * with SlotOf and has resolve turn them into contexts sorted by send order. On the system side, an
 * adapter gives each send system its group's command buffer, and the groups log what still
 * escapes.
 */
#include "server/replication/sync/send_context.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {

const Ecs::Entity& SendContext::RequireScope() const {
  if (!Scope) throw InvalidOperationException("Nullable object must have a value.");
  return *Scope;
}

void forEachSendContext(const IReplicationRelay& relay, const std::function<void(const SendContext&)>& visit,
                        const std::function<void(const std::exception&)>& onError) {
  // The context is made inside the try, so a scope lookup that throws costs only that scope, just
  // as a failing visit does.
  const auto guarded = [&](auto&& makeContext) {
    try {
      visit(makeContext());
    } catch (const std::exception& ex) {
      onError(ex);
    }
  };
  guarded([] { return SendContext::Global(); });
  for (PlayerId player : relay.ConnectedPlayers())
    guarded([&] { return SendContext::FromPlayer(player, relay.PlayerScope(player)); });
  for (const AreaId& area : relay.AreaOrder()) guarded([&] { return SendContext::FromArea(area, relay.AreaScope(area)); });
  for (const FullCellId& cell : relay.CellOrder())
    guarded([&] { return SendContext::FromCell(cell, relay.CellScope(cell)); });
}

// Positions count from 1 through all three lists, matching or not: with two players listed, the
// second area gets 4.
std::optional<OrderedSendContext> IReplicationRelay::ContextOfScope(const Ecs::Entity& scope) const {
  std::uint64_t order = 0;
  for (PlayerId player : ConnectedPlayers()) {
    ++order;
    if (PlayerScope(player) == scope) return OrderedSendContext{SendContext::FromPlayer(player, scope), order};
  }
  for (const AreaId& area : AreaOrder()) {
    ++order;
    if (AreaScope(area) == scope) return OrderedSendContext{SendContext::FromArea(area, scope), order};
  }
  for (const FullCellId& cell : CellOrder()) {
    ++order;
    if (CellScope(cell) == scope) return OrderedSendContext{SendContext::FromCell(cell, scope), order};
  }
  return std::nullopt;
}

void ScopeSlots::Clear() {
  globalUsed_ = false;
  scopes_.clear();
  slotByKey_.clear();
}

std::uint32_t ScopeSlots::SlotOf(const Ecs::Entity& scope) {
  // The revision is part of the key, so a reused id counts as another scope: id 5, revision 2
  // gives 327682. The unsigned cast stops a negative revision from spreading its sign over the id
  // bits.
  const std::int64_t key = (static_cast<std::int64_t>(scope.Id) << 16) ^ static_cast<std::uint16_t>(scope.Revision);
  // The first scope gets slot 1, because slot 0 is the global context; a known scope keeps its
  // slot.
  const auto [it, added] = slotByKey_.try_emplace(key, static_cast<std::uint32_t>(scopes_.size() + 1));
  if (added) scopes_.push_back(scope);
  return it->second;
}

void ScopeSlots::resolve(const IReplicationRelay& relay, const std::function<void(const std::exception&)>& onError) {
  // Resizing does not clear old elements, so a slot that finds no context may still hold an
  // earlier run's. Only slots listed in sequence_ may be read.
  contexts_.resize(scopes_.size() + 1);
  ordered_.clear();
  // The global context goes first, as in every run before.
  if (globalUsed_) {
    contexts_[kGlobal] = SendContext::Global();
    ordered_.emplace_back(0, kGlobal);
  }
  for (std::size_t i = 0; i < scopes_.size(); ++i) {
    try {
      if (auto found = relay.ContextOfScope(scopes_[i])) {
        contexts_[i + 1] = std::move(found->Context);
        // The added 1 keeps order 0 for the global context, even if a relay numbers its scopes
        // from 0.
        ordered_.emplace_back(found->Order + 1, static_cast<std::uint32_t>(i + 1));
      }
    } catch (const std::exception& ex) {
      onError(ex);
    }
  }
  std::sort(ordered_.begin(), ordered_.end());
  sequence_.clear();
  for (const auto& [order, slot] : ordered_) sequence_.push_back(slot);
}

void SendSystemAdapter::OnUpdateGroup() {
  try {
    Ecs::SystemGroup* group = ParentGroup();
    // The throw is caught below, so an adapter without a usable group logs an error and its system
    // is not run.
    if (!group || group->CommandBuffers().empty())
      throw InvalidOperationException("A send system runs only inside a group attached to a store.");
    system_->OnUpdate(*group->CommandBuffers().front());
  } catch (const std::exception& ex) {
    logger_.error(ex, "A send system failed; the group goes on");
  }
}

void GuardedSystemGroup::OnUpdateGroup() {
  try {
    SystemGroup::OnUpdateGroup();
  } catch (const std::exception& ex) {
    logger_.error(ex, "System group {Group} failed; the loop goes on", Name());
  } catch (...) {
    // What lands here is not a std::exception and has no message to log, so only the group is
    // named.
    logger_.error("System group {Group} failed; the loop goes on", Name());
  }
}

void SendSystemGroup::Add(std::string name, std::unique_ptr<ISendSystem> system) {
  SystemGroup::Add(std::make_shared<SendSystemAdapter>(std::move(name), std::move(system), logger_));
}

void SendSystemGroup::OnUpdateGroup() {
  // The adapters catch their systems' errors: what reaches here is the playback's (or a member
  // that is no adapter), and the loop's pending actions must still run after it.
  try {
    SystemGroup::OnUpdateGroup();
  } catch (const std::exception& ex) {
    logger_.error(ex, "Playing back the send group's commands failed");
  }
}

}  // namespace Halyard::Relay
