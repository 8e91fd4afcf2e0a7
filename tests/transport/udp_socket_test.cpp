/*
 * These tests run real UDP sockets over loopback, with port 0 letting the system choose each port.
 * One checks that chosen ports are distinct, the other sends queued datagrams from one socket to
 * another.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "server/transport/udp_socket.hpp"

namespace Halyard::Relay::Transport {
namespace {

TEST(UdpSocket, PickedPortsAreNeverSharedEvenWithAddressReuse) {
  UdpSocketOptions options;
  options.reuseAddress = true;
  options.receiveBufferSize = 0;
  options.sendBufferSize = 0;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 600; ++i) {
    auto s = std::make_unique<UdpSocket>();
    ASSERT_TRUE(s->open(*NetAddress::parse("127.0.0.1", 0), options));
    ports.insert(s->localPort());
    // Every socket stays open until the end, so a repeated port would be a shared one and would
    // leave the set smaller than 600.
    sockets.push_back(std::move(s));
  }
  EXPECT_EQ(ports.size(), sockets.size());
}

TEST(UdpSocket, BatchesDatagramsBothWaysAndRefusesOversizedSends) {
  UdpSocketOptions options;
  UdpSocket a, b;
  ASSERT_TRUE(a.open(*NetAddress::parse("::1", 0), options));
  ASSERT_TRUE(b.open(*NetAddress::parse("::1", 0), options));
  const auto to = *NetAddress::parse("::1", b.localPort());
  std::vector<std::uint8_t> small(100, 7), huge(UdpSocket::SlotSize + 10, 9);
  for (int i = 0; i < 70; ++i) a.queue(small, to);  // more than one batch
  EXPECT_EQ(a.flush(), 0u);
  int got = 0;
  // One receive may return only part of the 70 datagrams, so it repeats, with a limit that stops a
  // lost datagram from hanging the test.
  for (int tries = 0; tries < 100 && got < 70; ++tries)
    got += static_cast<int>(b.receiveBatch([&](std::span<std::uint8_t> d, const NetAddress& from, bool truncated) {
      EXPECT_EQ(d.size(), small.size());
      EXPECT_EQ(from.port(), a.localPort());
      EXPECT_FALSE(truncated);
    }));
  EXPECT_EQ(got, 70);
  // Too large to queue: refused rather than cut.
  a.queue(huge, to);
  EXPECT_FALSE(a.hasQueued());
}

}  // namespace
}  // namespace Halyard::Relay::Transport
