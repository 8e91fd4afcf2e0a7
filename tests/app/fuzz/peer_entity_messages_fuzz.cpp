// One admitted player's entity messages (EcsDelta, EcsCreateEntity, EcsDeleteEntity) into a real
// relay world with the game's components, in process and without sockets: the relay's receive path
// takes them as the network thread would, and the world's loop runs on this thread, step by step on
// a test clock. Another player in the same area and cell owns its player scope, its main character
// and an item it dropped; the oracle is that none of that player's entities changes in any way
// (alive, archetype, tags, the bytes of every component) whatever the first player sends.
// Input: repeated [u8 kind][u16 length][bytes]; kind % 3 picks the code (EcsDelta, EcsCreateEntity,
// EcsDeleteEntity) written before the bytes, kind bit 7 runs the loop after the message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app/module/corvale_configuration.hpp"
#include "server/app/module/corvale_entity_schema.hpp"
#include "server/app/module/corvale_player_templates.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/precise_periodic_timer.hpp"
#include "server/relay/published_networked_ownership.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/struct_heap.hpp"
#include "server/store/world/store.hpp"
#include "server/transport/connection_request.hpp"
#include "server/transport/net_manager.hpp"
#include "server/transport/net_packet.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
namespace T = Halyard::Relay::Transport;

namespace {

// Every pass is 10 ms later, so that each one runs the root group.
class StepClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override { return now; }
  void SleepMs(std::int64_t milliseconds) override { now += milliseconds * 1'000'000; }
  void SpinWait(int) override {}
  std::int64_t now = 1'000'000'000;
};

// A player's transport client as the relay sees it: its address and its reliable-ordered sequence.
struct Peer {
  T::NetAddress address;
  std::uint16_t sequence = 0;
};

// What another player's entities hold, entity by entity: alive, archetype, tags and component bytes.
using Picture = std::map<std::int32_t, std::vector<std::uint8_t>>;

struct Harness {
  Harness()
      : tickets(std::make_shared<ConnectionTicketStore>(logger)),
        peers(std::make_shared<PeerManager>(logger)),
        counters(std::make_shared<PublishedEntityCounters>()),
        ownership(std::make_shared<PublishedNetworkedOwnership>()),
        metrics(std::make_shared<NetworkMetricsCollector>()),
        server(0, counters, peers, tickets, ownership, metrics, logger, false) {
    RelayWorldOptions options;
    Core::Hosting::ServiceCollection services;
    // The game's archetypes, components, player scope and main character, as the game module
    // configures them; no saves (the world starts empty) and no server systems.
    CorvaleConfigurationExtensions::ConfigureCorvaleArchetypes(services, options);
    CorvaleConfigurationExtensions::ConfigureCorvaleComponents(services, options);
    provider = std::make_unique<Core::Hosting::ServiceProvider>(std::move(services));
    archetypes = provider->getRequired<ServerCorvaleArchetypeRegistration>();
    options.PlayerScopeTemplate = [](NetworkedEntityManager& entities, ArchetypeId playerArchetype) {
      return std::make_shared<CorvalePlayerScopeTemplate>(entities, playerArchetype);
    };
    options.PlayerTemplates.push_back(std::make_shared<CorvaleMainCharacterTemplate>(*archetypes));
    options.KeepEmptyScopes = true;
    options.Clock = &clock;
    options.Ownership = ownership;
    options.EntityCounters = counters;
    world = std::make_unique<RelayWorld>(server, metrics, logger, std::move(options));
    // The start the loop host makes, without the endpoint: this thread is the loop's and, for the
    // injected datagrams, the network thread's.
    server.Queue().BindOwnerThread();
    for (const auto& handler : server.OnServerStarting.Handlers()) {
      auto started = handler(server.Context(), {});
      if (started.valid()) started.get();
    }
    server.OnServerStarted.Raise(server.Context());
  }
  ~Harness() {
    server.Queue().UnbindOwnerThread();
    world.reset();
  }

  void pass(int times = 1) {
    for (int i = 0; i < times; ++i) {
      clock.now += 10'000'000;
      server.RunPass(nullptr);
    }
  }

  // Connects the player under its id through the relay's admission; whether the loop took it in.
  bool connect(Peer& peer, std::uint8_t user, PlayerId player) {
    std::array<std::uint8_t, 16> guid{};
    guid[0] = user;
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request, {tickets->Issue(Core::Guid(guid)), PlayerIdMode::ExactId, player});
    std::uint8_t address[28];
    const std::size_t addressSize = peer.address.serialize(address);
    T::ConnectRequestPacket hello;
    hello.connectionTime = 1;
    hello.targetAddress = {address, addressSize};
    hello.data = request.bytes();
    auto bytes = hello.write();
    server.Manager().injectDatagram(bytes, peer.address);
    pass(3);
    return world->State().Players().contains(player);
  }

  // One reliable-ordered message of the peer, as its next datagram on channel 0.
  void send(Peer& peer, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> datagram(T::NetConstants::ChanneledHeaderSize, 0);
    T::Packet::setProperty(datagram.data(), T::PacketProperty::Channeled);
    T::Packet::setSequence(datagram.data(), peer.sequence++);
    T::Packet::setChannelId(datagram.data(), static_cast<std::uint8_t>(T::DeliveryMethod::ReliableOrdered));
    datagram.insert(datagram.end(), message.begin(), message.end());
    server.Manager().injectDatagram(datagram, peer.address);
  }
  void joinAreaAndCell(Peer& peer, PlayerId player) {
    Core::ByteWriter join;
    RelayMessages::WriteRequestArea(join, player, kArea);
    send(peer, join.bytes());
    pass(2);
    Core::ByteWriter cells;
    const CellId active[] = {kCell};
    RelayMessages::WriteActiveCells(cells, player, active);
    send(peer, cells.bytes());
    pass(2);
  }

  // The player's entities as the store holds them.
  Picture pictureOf(PlayerId owner) {
    Picture picture;
    Ecs::EntityStore& store = world->Store().GetEntityStore();
    world->Store().Query<MetadataComponent>().ForEachEntity([&](MetadataComponent& meta, const Ecs::Entity& e) {
      if (meta.Owner != owner) return;
      std::vector<std::uint8_t>& bytes = picture[e.Id];
      const Ecs::EntityNode& node = store.Nodes()[e.Id];
      const Ecs::Archetype& archetype = *node.archetype;
      const auto put = [&](const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
      };
      put(&e.Revision, sizeof e.Revision);
      put(&archetype.archIndex, sizeof archetype.archIndex);
      for (const auto& heap : archetype.structHeaps) {
        const auto* column = dynamic_cast<Ecs::ComponentHeap*>(heap.get());
        put(&heap->structIndex, sizeof heap->structIndex);
        if (column) put(heap->GetComponentPointer(node.compIndex), static_cast<std::size_t>(column->Type().structSize));
      }
    });
    return picture;
  }

  static inline const AreaId kArea{"Harbor", false};
  static inline const CellId kCell{"3,-2", false};

  Core::Logger logger;  // silent
  StepClock clock;
  std::shared_ptr<ConnectionTicketStore> tickets;
  std::shared_ptr<PeerManager> peers;
  std::shared_ptr<PublishedEntityCounters> counters;
  std::shared_ptr<PublishedNetworkedOwnership> ownership;
  std::shared_ptr<NetworkMetricsCollector> metrics;
  RelayServer server;
  std::unique_ptr<Core::Hosting::ServiceProvider> provider;
  std::unique_ptr<RelayWorld> world;
  std::shared_ptr<ServerCorvaleArchetypeRegistration> archetypes;
};

[[noreturn]] void changed(const Picture& before, const Picture& after) {
  for (const auto& [id, bytes] : before) {
    const auto found = after.find(id);
    if (found == after.end())
      std::fprintf(stderr, "entity %d of the other player is gone\n", id);
    else if (found->second != bytes)
      std::fprintf(stderr, "entity %d of the other player changed\n", id);
  }
  for (const auto& [id, bytes] : after)
    if (!before.contains(id)) std::fprintf(stderr, "entity %d was made the other player's\n", id);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool schema = (InitializeCorvaleEntitySchema(), true);
  (void)schema;
  Harness h;
  Peer other{*T::NetAddress::parse("127.0.0.1", 4001)};
  Peer fuzzed{*T::NetAddress::parse("127.0.0.1", 4000)};

  // The other player: in the area and cell, with an item it dropped there.
  const PlayerId victim(7);
  if (!h.connect(other, 7, victim)) std::abort();
  h.joinAreaAndCell(other, victim);
  const auto cell = h.world->State().Cells().find(FullCellId(Harness::kArea, Harness::kCell));
  if (cell == h.world->State().Cells().end()) std::abort();
  {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    cell->second.NetId.Serialize(w);
    w.put<std::int32_t>(1);
    NetworkId(1, victim).Serialize(w);
    w.put(h.archetypes->DroppedItem.Value);
    PutPlayerId(w, victim);
    h.send(other, w.bytes());
  }
  const PlayerId player(8);
  if (!h.connect(fuzzed, 8, player)) std::abort();
  h.joinAreaAndCell(fuzzed, player);
  h.pass(3);
  std::optional<Ecs::Entity> item;
  if (!h.world->Entities().TryGetEntityByNetworkId(NetworkId(1, victim), item)) std::abort();
  const Picture before = h.pictureOf(victim);
  if (before.size() < 2) std::abort();  // its main character and the item at least

  static constexpr RelayMessageCode kCodes[] = {RelayMessageCode::EcsDelta, RelayMessageCode::EcsCreateEntity,
                                                RelayMessageCode::EcsDeleteEntity};
  std::vector<std::uint8_t> message;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t kind = data[pos];
    std::uint16_t len;
    std::memcpy(&len, data + pos + 1, 2);
    pos += 3;
    len = static_cast<std::uint16_t>(std::min<std::size_t>({len, size - pos, 2000}));
    message.assign(1, static_cast<std::uint8_t>(kCodes[(kind & 0x7F) % 3]));
    message.insert(message.end(), data + pos, data + pos + len);
    pos += len;
    h.send(fuzzed, message);
    if (kind & 0x80) h.pass();
  }
  h.pass(3);
  const Picture after = h.pictureOf(victim);
  if (after != before) changed(before, after);
  return 0;
}
