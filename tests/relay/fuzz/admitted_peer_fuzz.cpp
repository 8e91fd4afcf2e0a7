// One admitted player's messages straight into the relay's receive path, in process and without
// sockets: the connection request with a valid ticket is answered, then every input chunk arrives
// as a reliable-ordered message of that peer (dispatch, areas, active cells, client events to every
// target kind) or, when the flag's bit 0 is set, as a raw datagram from its address (channels,
// fragments, acks). Input: repeated [u8 flags][u16 length][bytes].
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/transport/connection_request.hpp"
#include "server/transport/net_manager.hpp"
#include "server/transport/net_packet.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
namespace T = Halyard::Relay::Transport;

namespace {

class NoOwners final : public INetworkedOwnershipLookup {
 public:
  bool TryGetOwner(const NetworkId&, PlayerId& owner) const override {
    owner = PlayerId::Server;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Core::Logger logger;  // silent
  auto tickets = std::make_shared<ConnectionTicketStore>(logger);
  auto peers = std::make_shared<PeerManager>(logger);
  RelayServerSettings settings;
  RelayServer server(0, std::make_shared<PublishedEntityCounters>(), peers, tickets, std::make_shared<NoOwners>(),
                     std::make_shared<NetworkMetricsCollector>(), logger, false, std::move(settings));
  T::NetManager& manager = server.Manager();
  const auto client = *T::NetAddress::parse("127.0.0.1", 4000);

  std::array<std::uint8_t, 16> guid{};
  guid[0] = 7;
  const Core::Guid user(guid);
  Core::ByteWriter request;
  RelayMessages::WriteConnectionRequest(request, {tickets->Issue(user), PlayerIdMode::Auto, PlayerId(0)});
  std::uint8_t address[28];
  const std::size_t addressSize = client.serialize(address);
  T::ConnectRequestPacket hello;
  hello.connectionTime = 1;
  hello.targetAddress = {address, addressSize};
  hello.data = request.bytes();
  auto helloBytes = hello.write();
  manager.injectDatagram(helloBytes, client);

  // Reliable-ordered channel 0 of the peer, in sequence.
  const auto channel = static_cast<std::uint8_t>(T::DeliveryMethod::ReliableOrdered);
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> datagram;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t flags = data[pos];
    std::uint16_t len;
    std::memcpy(&len, data + pos + 1, 2);
    pos += 3;
    len = static_cast<std::uint16_t>(std::min<std::size_t>({len, size - pos, 1000}));
    if (flags & 1) {
      datagram.assign(data + pos, data + pos + len);
    } else {
      datagram.assign(T::NetConstants::ChanneledHeaderSize, 0);
      T::Packet::setProperty(datagram.data(), T::PacketProperty::Channeled);
      T::Packet::setSequence(datagram.data(), sequence++);
      T::Packet::setChannelId(datagram.data(), channel);
      datagram.insert(datagram.end(), data + pos, data + pos + len);
    }
    pos += len;
    manager.injectDatagram(datagram, client);
  }
  return 0;
}
