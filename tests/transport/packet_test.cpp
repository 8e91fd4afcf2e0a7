/*
 * These tests pin the transport's wire format by comparing it with bytes written out by hand.
 * Tables of literal headers go through the static Packet helpers, while the connect packets are
 * built with write(), matched against an exact array and read back with parse(). Damaged copies of
 * good packets then show what the parsers refuse. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "server/transport/net_packet.hpp"

namespace Halyard::Relay::Transport {
namespace {

using V = std::vector<std::uint8_t>;

// The low five bits hold the property, the next two the connection number and the top bit the
// fragment flag. 0xE1 is 1110 0001: property 1, connection 3, fragmented.
TEST(Packet, FirstByteCarriesPropertyConnectionNumberAndFragmentFlag) {
  struct Case {
    std::uint8_t byte;
    PacketProperty property;
    int connectionNumber;
    bool fragmented;
  } cases[] = {
      {0x01, PacketProperty::Channeled, 0, false},
      {0x21, PacketProperty::Channeled, 1, false},
      {0xE1, PacketProperty::Channeled, 3, true},
      {0x0C, PacketProperty::Merged, 0, false},
      {0x47, PacketProperty::Disconnect, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Packet::property(&c.byte), c.property) << int(c.byte);
    EXPECT_EQ(Packet::connectionNumber(&c.byte), c.connectionNumber) << int(c.byte);
    EXPECT_EQ(Packet::isFragmented(&c.byte), c.fragmented) << int(c.byte);
    // Starting from zero, a setter that wiped bits written by the one before it would fail the
    // final comparison.
    std::uint8_t built = 0;
    Packet::setProperty(&built, c.property);
    Packet::setConnectionNumber(&built, static_cast<std::uint8_t>(c.connectionNumber));
    if (c.fragmented) Packet::markFragmented(&built);
    EXPECT_EQ(built, c.byte);
  }
}

// Each property sets a minimum length, and the fragment bit raises it: 0x01 needs 4 bytes, 0x81
// needs 10. Input with no first byte fails too.
TEST(Packet, VerifyChecksPropertyAndHeaderSizes) {
  struct Case {
    V bytes;
    bool ok;
  } cases[] = {
      {{}, false},
      {{0x00}, true},                         // Unreliable, empty payload
      {{0x01, 0, 0}, false},                  // Channeled needs 4
      {{0x01, 0, 0, 0}, true},
      {{0x81, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // fragmented needs 10
      {{0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{0x03, 1}, false},                     // Ping needs 3
      {{0x04, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // Pong needs 11
      {{0x07, 1, 2, 3, 4, 5, 6, 7, 8}, true},      // Disconnect: 9
      {{0x12}, false},                        // property 18 is unknown
      {{0x1F}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Packet::verify(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
}

// Integers are little-endian. The first byte is 5 | 2 << 5 = 0x45, then come the protocol id (4
// bytes), time (8), peer id (4) and address size (1), so the address starts at offset 18.
TEST(Packet, ConnectRequestLayoutIsExact) {
  const V address = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const V data = {0xAA, 0xBB};
  ConnectRequestPacket r;
  r.connectionTime = 0x0102030405060708LL;
  r.connectionNumber = 2;
  r.peerId = 7;
  r.targetAddress = address;
  r.data = data;
  const V bytes = r.write();
  V expected = {0x45, 13, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 7, 0, 0, 0, 16};
  expected.insert(expected.end(), address.begin(), address.end());
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(bytes, expected);

  auto parsed = ConnectRequestPacket::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->protocolId, 13);
  EXPECT_EQ(parsed->connectionTime, r.connectionTime);
  EXPECT_EQ(parsed->connectionNumber, 2);
  EXPECT_EQ(parsed->peerId, 7);
  EXPECT_EQ(V(parsed->data.begin(), parsed->data.end()), data);
}

TEST(Packet, ConnectRequestRejectsBadAddressSizeAndTruncation) {
  ConnectRequestPacket r;
  const V address(16, 0);
  r.targetAddress = address;
  V good = r.write();
  ASSERT_TRUE(ConnectRequestPacket::parse(good));
  V badSize = good;
  // Offset 17 is the address size: 1 + 4 + 8 + 4 bytes come before it.
  badSize[17] = 20;
  EXPECT_FALSE(ConnectRequestPacket::parse(badSize));
  V truncated(good.begin(), good.end() - 1);  // says 16 address bytes, holds 15
  EXPECT_FALSE(ConnectRequestPacket::parse(truncated));
}

// Unlike the request, the connection number has its own byte at offset 9 and leaves the first byte
// at plain 0x06.
TEST(Packet, ConnectAcceptLayoutIsExact) {
  ConnectAcceptPacket a;
  a.connectionTime = 0x1122334455667788LL;
  a.connectionNumber = 3;
  a.peerId = 0x01020304;
  const auto bytes = a.write();
  const V expected = {0x06, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 3, 0, 4, 3, 2, 1};
  EXPECT_EQ(V(bytes.begin(), bytes.end()), expected);
  auto parsed = ConnectAcceptPacket::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->peerId, 0x01020304);

  V bad = expected;
  bad[9] = 4;  // connection number out of range
  EXPECT_FALSE(ConnectAcceptPacket::parse(bad));
  // Starting again from the good bytes keeps one fault per case, so a rejection can't come from
  // the previous change.
  bad = expected;
  bad[10] = 2;  // flag must be 0 or 1
  EXPECT_FALSE(ConnectAcceptPacket::parse(bad));
  bad = expected;
  bad[14] = 0x80;  // negative peer id
  EXPECT_FALSE(ConnectAcceptPacket::parse(bad));
  EXPECT_FALSE(ConnectAcceptPacket::parse(V(expected.begin(), expected.end() - 1)));
}

TEST(Packet, DisconnectCarriesConnectTimeAndData) {
  const V data = {5};
  const V bytes = makeDisconnectPacket(0x0A, 1, data);
  EXPECT_EQ(bytes, (V{0x27, 0x0A, 0, 0, 0, 0, 0, 0, 0, 5}));
}

// After the first byte, each entry is a two-byte little-endian size and that many bytes. Here size
// 1 yields {0x00}, size 4 yields the Channeled packet, and size 0 ends the walk with true.
TEST(Packet, MergedSplitsUntilZeroSizeAndStopsAtBadContent) {
  const V merged = {0x0C, 1, 0, 0x00, 4, 0, 0x01, 0, 0, 0, 0, 0};
  std::vector<V> seen;
  EXPECT_TRUE(Packet::forEachMerged(merged, [&](Bytes p) { seen.emplace_back(p.begin(), p.end()); }));
  EXPECT_EQ(seen, (std::vector<V>{{0x00}, {0x01, 0, 0, 0}}));

  seen.clear();
  const V overrun = {0x0C, 1, 0, 0x00, 9, 0, 0x01};  // second size runs past the end
  EXPECT_FALSE(Packet::forEachMerged(overrun, [&](Bytes p) { seen.emplace_back(p.begin(), p.end()); }));
  // The entry before the bad one was already delivered, so a false result doesn't mean the
  // callback never ran.
  EXPECT_EQ(seen.size(), 1u);

  seen.clear();
  const V invalid = {0x0C, 2, 0, 0x01, 0};  // a 2-byte Channeled packet does not verify
  EXPECT_FALSE(Packet::forEachMerged(invalid, [&](Bytes p) { seen.emplace_back(p.begin(), p.end()); }));
  EXPECT_TRUE(seen.empty());
}

// Sequence numbers lie on a circle of 32768, and the result is the shorter way round, from -16384
// to 16383. For 0 against 32767 the difference -32767 becomes 1; the exact half, 16384, counts as
// behind.
TEST(Packet, RelativeSequenceWrapsAroundTheCircle) {
  struct Case {
    int number, expected, result;
  } cases[] = {{5, 3, 2}, {3, 5, -2}, {0, 32767, 1}, {32767, 0, -1}, {16383, 0, 16383}, {16384, 0, -16384}};
  for (const auto& c : cases) EXPECT_EQ(relativeSequenceNumber(c.number, c.expected), c.result);
}

// Literals are repeated here so that changing a constant, or the order of the MTU steps, fails
// even if the code using them stays consistent.
TEST(Packet, MtuStepsAndAckSizeMatchTheProtocol) {
  EXPECT_EQ(NetConstants::PossibleMtu, (std::array<int, 6>{1024, 1164, 1392, 1404, 1424, 1432}));
  EXPECT_EQ(NetConstants::AckPacketSize, 13);
}

}  // namespace
}  // namespace Halyard::Relay::Transport
