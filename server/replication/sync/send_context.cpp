#include "server/replication/sync/send_context.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {

const Ecs::Entity& SendContext::RequireScope() const {
  if (!Scope) throw InvalidOperationException("Nullable object must have a value.");
  return *Scope;
}

void forEachSendContext(const IReplicationRelay& relay, const std::function<void(const SendContext&)>& visit,
                        const std::function<void(const std::exception&)>& onError) {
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

void SendSystemAdapter::OnUpdateGroup() {
  try {
    Ecs::SystemGroup* group = ParentGroup();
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
