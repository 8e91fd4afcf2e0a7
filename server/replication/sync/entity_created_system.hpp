// Announces entities created on this side (or moved into a replicated scope): per send context one
// EcsCreateEntity packet naming the scope, listing each tagged entity's identity, archetype and
// owner, followed by the snapshot sections of their networked components; the tag is removed when
// the group plays its commands back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/send_context.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {

class SendEntityCreatedSystemBase : public ISendSystem {
 public:
  using Query = Ecs::ArchetypeQuery<MetadataComponent>;

  SendEntityCreatedSystemBase(Ecs::EntityStore& store, NetworkedComponentJobRegistry& jobs);

  using ISendSystem::OnUpdate;
  // Announces the tagged entities of one context; nothing is written when there are none.
  void OnUpdate(const SendContext& context, Ecs::CommandBuffer& commands);
  // Announces them in every context of the relay that holds one, in send order.
  void OnUpdateScopes(const IReplicationRelay& relay, Ecs::CommandBuffer& commands,
                      const std::function<void(const std::exception&)>& onError);

 protected:
  // Receives the finished packet.
  virtual void Send(Core::ByteWriter& writer, const SendContext& context) = 0;
  // The entities of the packet Send receives, in its order.
  std::span<const std::int32_t> Announced() const noexcept { return announced_; }
  Ecs::EntityStore& Store() const noexcept { return *store_; }

 private:
  std::vector<std::int32_t> announced_;
  Ecs::EntityStore* store_;
  NetworkedComponentJobRegistry* jobs_;
  QueryCacheHelper<Query> queries_;
  Query tagged_;  // every tagged entity, whatever its scope
  ScopeSlots slots_;
};

// The server's announcer: every context of a run, each packet to the players of its scope.
class ServerSendEntityCreatedSystem final : public SendEntityCreatedSystemBase {
 public:
  ServerSendEntityCreatedSystem(Ecs::EntityStore& store, NetworkedComponentJobRegistry& jobs, IReplicationRelay& relay,
                                Core::Logger logger)
      : SendEntityCreatedSystemBase(store, jobs), relay_(&relay), logger_(std::move(logger)) {}
  using SendEntityCreatedSystemBase::OnUpdate;
  void OnUpdate(Ecs::CommandBuffer& commands) override;

 protected:
  void Send(Core::ByteWriter& writer, const SendContext& context) override;

 private:
  // Sends to the players, leaving out a reader far behind: the creation waits for it instead.
  void sendToAll(std::span<const PlayerId> players, const Core::ByteWriter& writer, const SendContext& context,
                 bool global);
  IReplicationRelay* relay_;
  std::vector<PlayerId> heard_;
  Core::Logger logger_;
};

}  // namespace Halyard::Relay
