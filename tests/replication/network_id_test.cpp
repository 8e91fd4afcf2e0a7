/*
 * Checks the small value types that replication puts on the wire and the per-thread context used
 * while a delta is applied. Network ids, component masks and event headers are compared with
 * hand-written bytes in both directions or on reading, including input that is cut short. The
 * context tests enter scopes through ComponentWriteContext::EnterServerApplyDelta, look at
 * Current, and check that leaving a scope brings back what was in force before. Two fake store
 * types stand behind these tests or their helpers, so no real entities are needed.
 */
#include "server/replication/network_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "native/errors.hpp"
#include "server/replication/component_mask.hpp"
#include "server/replication/component_write_context.hpp"
#include "server/replication/connection_ticket.hpp"
#include "server/replication/server_event_header.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Testing::bytesOf;

TEST(NetworkId, WireAndTextForms) {
  struct Case {
    NetworkId id;
    Bytes bytes;
    std::string text;
  };
  // The player id comes first, then the number, each in 7-bit groups with the low group first and
  // the top bit meaning more follows. 300 = 2 * 128 + 44 becomes AC 02. The last row holds both
  // maxima, three bytes and five.
  const Case cases[] = {
      {NetworkId(1, PlayerId(0)), {0x00, 0x01}, "NetId[PlayerId.Server, 1]"},
      {NetworkId(300, PlayerId(2)), {0x02, 0xAC, 0x02}, "NetId[PlayerId[2], 300]"},
      {NetworkId(), {0x00, 0x00}, "NetId[PlayerId.Server, 0]"},
      {NetworkId(0xFFFFFFFFu, PlayerId(65535)), {0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       "NetId[PlayerId[65535], 4294967295]"},
  };
  for (const auto& c : cases) {
    Core::ByteWriter w;
    c.id.Serialize(w);
    EXPECT_EQ(bytesOf(w), c.bytes);
    EXPECT_EQ(c.id.ToString(), c.text);
    Core::ByteReader r(c.bytes);
    EXPECT_EQ(NetworkId::Deserialize(r), c.id);
  }
  EXPECT_TRUE(NetworkId().isEmpty());
  // 2 * 397 = 794, and 794 ^ 300 = 566. Multiplying one part makes the hash depend on which value
  // is the player and which the number.
  EXPECT_EQ(NetworkId(300, PlayerId(2)).GetHashCode(), (2u * 397u) ^ 300u);
  EXPECT_NE(NetworkId(1, PlayerId(2)), NetworkId(2, PlayerId(1)));
  const std::unordered_set<NetworkId> set{NetworkId(1, PlayerId(0)), NetworkId(1, PlayerId(1))};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(NetworkedComponentId(7).ToString(), "NetworkedComponentId(7)");
  // AC announces another byte that never comes.
  const Bytes truncated{0x02, 0xAC};
  Core::ByteReader r(truncated);
  EXPECT_THROW(NetworkId::Deserialize(r), InvalidDataException);
}

// 256 bits lie in four 64-bit words. Id 200 = 3 * 64 + 8 is bit 8 of Word3; on the wire, low byte
// first, it is bit 0 of byte 25, since 200 / 8 = 25.
TEST(NetworkedComponentMask, WordsAndWireForm) {
  const auto mask = NetworkedComponentMask().With(NetworkedComponentId(0)).With(NetworkedComponentId(200));
  EXPECT_EQ(mask.Word0, 1u);
  EXPECT_EQ(mask.Word3, 1u << 8);
  EXPECT_TRUE(mask.Has(NetworkedComponentId(200)));
  EXPECT_FALSE(mask.Has(NetworkedComponentId(199)));
  Core::ByteWriter w;
  mask.Serialize(w);
  Bytes expected(32, 0);
  expected[0] = 0x01;
  expected[25] = 0x01;
  EXPECT_EQ(bytesOf(w), expected);
  Core::ByteReader r(w.bytes());
  NetworkedComponentMask back;
  back.Deserialize(r);
  EXPECT_EQ(back, mask);
  EXPECT_EQ(mask.GetHashCode(), 1u ^ 256u);
  // 63 and 64 are the neighbours on either side of a word boundary.
  const auto high = NetworkedComponentMask().With(NetworkedComponentId(63)).With(NetworkedComponentId(64));
  EXPECT_EQ(high.Word0, 1ull << 63);
  EXPECT_EQ(high.Word1, 1u);
  // The words are XORed to 0x8000000000000001 first, then the upper 32 bits are XORed into the
  // lower.
  EXPECT_EQ(high.GetHashCode(), 0x80000001u);  // high half folded onto the low

  // One byte short and all ones, so a mask filled word by word before the failure would no longer
  // be empty.
  const Bytes shortInput(31, 0xFF);
  Core::ByteReader s(shortInput);
  NetworkedComponentMask untouched;
  EXPECT_THROW(untouched.Deserialize(s), InvalidDataException);
  EXPECT_TRUE(untouched.isEmpty());
}

TEST(ConnectionTicket, TextIsGuidWithoutSeparators) {
  const ConnectionTicket ticket(Core::Guid::parse("00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(ticket.ToString(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(ticket, ConnectionTicket(Core::Guid::parse("00112233445566778899AABBCCDDEEFF")));
  EXPECT_EQ(ticket.GetHashCode(), ticket.Value.hashCode());
}

// Hands out the same tick for any type and entity and notes the entity asked for. The store is
// usable here only with std::uint32_t, because the returned pointer is to that one field.
struct FakeChangeStore final : IChangeTrackingStore {
  std::uint32_t tick = 0;
  int entity = -1;

 protected:
  void* getChangeComponent(std::type_index, std::int32_t entityId) override {
    entity = entityId;
    return &tick;
  }
};

TEST(ComponentWriteContext, EnterAndRestore) {
  EXPECT_EQ(ComponentWriteContext::Current().ChangeTracking, nullptr);
  EXPECT_EQ(ComponentWriteContext::Current().CurrentTime, 0u);
  FakeChangeStore store;
  {
    // Equal times are accepted; the refused call further down has a last observed time of 11
    // against a current time of 10.
    auto outer = ComponentWriteContext::EnterServerApplyDelta(10, 10, &store);
    const auto ctx = ComponentWriteContext::Current();
    EXPECT_EQ(ctx.ChangeTracking, &store);
    EXPECT_EQ(ctx.CurrentTime, 10u);
    EXPECT_EQ(ctx.LastObservedTime, 10u);
    EXPECT_FALSE(ctx.MarkApiChanges);
    try {
      ComponentWriteContext::EnterServerApplyDelta(10, 11, nullptr);
      ADD_FAILURE();
    } catch (const ArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.paramName(), "lastObserved");
      EXPECT_EQ(e.message(), "Last observed time cannot be greater than current time");
    }
    EXPECT_EQ(ComponentWriteContext::Current().ChangeTracking, &store);  // unchanged
    {
      // Entering keeps the outer values, and Dispose puts them back. The destructor at the end of
      // this block runs after two explicit calls and must also leave the outer scope in force.
      auto inner = ComponentWriteContext::EnterServerApplyDelta(20, 5, nullptr);
      EXPECT_EQ(ComponentWriteContext::Current().LastObservedTime, 5u);
      inner.Dispose();
      EXPECT_EQ(ComponentWriteContext::Current().CurrentTime, 10u);
      inner.Dispose();  // once only
      EXPECT_EQ(ComponentWriteContext::Current().CurrentTime, 10u);
    }
    EXPECT_EQ(ComponentWriteContext::Current().CurrentTime, 10u);
    store.GetChangeComponent<std::uint32_t>(42) = 15;
    EXPECT_EQ(store.entity, 42);
    EXPECT_EQ(store.tick, 15u);
  }
  EXPECT_EQ(ComponentWriteContext::Current().ChangeTracking, nullptr);
  EXPECT_EQ(ComponentWriteContext::Current().CurrentTime, 0u);
}

// A tick above lastObserved means the field changed here after the sender last saw it, so the
// incoming value is dropped: 15 against 14. Otherwise it is applied and the tick becomes
// lastObserved, as 15 becomes 20, not the current time of 30.
TEST(ComponentWriteContext, TrackedReadsKeepNewerLocalChanges) {
  FakeChangeStore store;
  struct Case {
    IChangeTrackingStore* tracking;
    std::uint32_t lastObserved, tick;
    bool applied;
    std::uint32_t tickAfter;
  };
  const Case cases[] = {
      {&store, 14, 15, false, 15},
      {&store, 15, 15, true, 15},
      {&store, 20, 15, true, 20},
      {nullptr, 14, 15, true, 15},  // untracked: applied, no tick written
  };
  for (const auto& c : cases) {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(30, c.lastObserved, c.tracking);
    std::uint32_t tick = c.tick;
    EXPECT_EQ(ComponentWriteContext::Current().acceptTrackedField(tick), c.applied);
    EXPECT_EQ(tick, c.tickAfter);
  }
}

TEST(ComponentWriteContext, EachThreadHasItsOwn) {
  auto scope = ComponentWriteContext::EnterServerApplyDelta(7, 3, nullptr);
  // Starts at 99 so that reading 0 proves the thread ran and found a default context rather than
  // this thread's 7.
  std::uint32_t seen = 99;
  std::thread([&] { seen = ComponentWriteContext::Current().CurrentTime; }).join();
  EXPECT_EQ(seen, 0u);
}

TEST(ServerEventHeader, ReadsSenderTargetAndListedPlayers) {
  struct Case {
    Bytes bytes;
    PlayerId sender;
    RelayEventTarget target;
    std::optional<std::vector<PlayerId>> targets;
    std::size_t consumed;
  };
  // Sender as a varint, then a target byte; for Players, a two-byte count with the low byte first
  // and that many varint ids. In the third row 02 00 announces two ids, 02 and 80 01 (128), and
  // the trailing EE stays unread. A count of zero gives an empty list, which differs from no list.
  const Case cases[] = {
      {{0x03, 0x03, 0xAA}, PlayerId(3), RelayEventTarget::All, std::nullopt, 2},
      {{0x80, 0x01, 0x05, 0x00, 0x00}, PlayerId(128), RelayEventTarget::Players, std::vector<PlayerId>{}, 5},
      {{0x01, 0x05, 0x02, 0x00, 0x02, 0x80, 0x01, 0xEE}, PlayerId(1), RelayEventTarget::Players,
       std::vector<PlayerId>{PlayerId(2), PlayerId(128)}, 7},
      {{0x01, 0x04}, PlayerId(1), RelayEventTarget::EntityOwner, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    Core::ByteReader r(c.bytes);
    const auto h = GetCustomRelayEventHeader(r, static_cast<RelayMessageCode>(17));
    EXPECT_EQ(h.Code, static_cast<RelayMessageCode>(17));
    EXPECT_EQ(h.Sender, c.sender);
    EXPECT_EQ(h.Target, c.target);
    EXPECT_EQ(h.Targets, c.targets);
    EXPECT_EQ(r.position(), c.consumed);
  }
  // The fourth case announces 65535 players but has one byte left. In the last, FF FF 04 decodes
  // to 81919, too large for a 16-bit player id.
  const Bytes malformed[] = {{}, {0x01}, {0x01, 0x05, 0x01}, {0x01, 0x05, 0xFF, 0xFF, 0x01}, {0xFF, 0xFF, 0x04, 0x03}};
  for (const auto& bytes : malformed) {
    Core::ByteReader r(bytes);
    EXPECT_THROW(GetCustomRelayEventHeader(r, RelayMessageCode{}), InvalidDataException);
  }
}

}  // namespace
}  // namespace Halyard::Relay
