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

SendSystemGroup::SendSystemGroup(Ecs::EntityStore& store, Core::Logger logger)
    : store_(&store), logger_(std::move(logger)), commands_(store.GetCommandBuffer()) {
  commands_->ReuseBuffer = true;
}

SendSystemGroup::~SendSystemGroup() = default;

void SendSystemGroup::Update() {
  for (auto& system : systems_) {
    try {
      system->OnUpdate(*commands_);
    } catch (const std::exception& ex) {
      logger_.error(ex, "A send system failed; the group goes on");
    }
  }
  try {
    if (commands_->HasCommands()) commands_->Playback();
  } catch (const std::exception& ex) {
    logger_.error(ex, "Playing back the send group's commands failed");
  }
}

}  // namespace Halyard::Relay
