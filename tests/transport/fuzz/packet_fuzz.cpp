// Feeds datagrams from a connected client's address (and a stranger's) into an endpoint: the whole
// receive path runs — verification, merged packets, channels, acks, fragments, pings, MTU probes,
// disconnects. Input: repeated [u8 flags][u16 length][bytes]; flag bit 0 picks the stranger.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/transport/connection_request.hpp"
#include "server/transport/net_manager.hpp"

using namespace Halyard::Relay::Transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EventBasedNetListener listener;
  listener.ConnectionRequestEvent = [](ConnectionRequest& r) { r.Accept(); };
  NetManager manager(listener);
  const auto client = *NetAddress::parse("127.0.0.1", 4000);
  const auto stranger = *NetAddress::parse("::1", 4001);

  std::uint8_t address[28];
  const std::size_t addressSize = client.serialize(address);
  ConnectRequestPacket request;
  request.connectionTime = 1;
  request.targetAddress = {address, addressSize};
  auto hello = request.write();
  manager.injectDatagram(hello, client);

  std::vector<std::uint8_t> datagram;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t flags = data[pos];
    std::uint16_t len;
    std::memcpy(&len, data + pos + 1, 2);
    pos += 3;
    len = static_cast<std::uint16_t>(std::min<std::size_t>(len, size - pos));
    datagram.assign(data + pos, data + pos + len);
    pos += len;
    manager.injectDatagram(datagram, (flags & 1) ? stranger : client);
  }
  return 0;
}
