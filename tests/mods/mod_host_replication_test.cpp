// Replication of mod components in the program's composition with our UDP clients: the exact
// EcsDelta bytes, who gets them, snapshot sections, deltas from clients that do not own the
// entity, packets split at the transport's limit, and the player operations of the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "server/core/byte_buffer.hpp"
#include "server/core/pumped_synchronization_context.hpp"
#include "server/mods/host/mod_component_replication.hpp"
#include "server/mods/host/mod_host_functions.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/var_int.hpp"
#include "server/replication/sync/delta_apply_context.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/snapshot_apply_filter.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"
#include "tests/mods/mod_server_fixture.hpp"
#include "tests/mods/mod_udp_clients.hpp"
#include "tests/mods/native_plugin_host.hpp"
#include "tests/relay/relay_server_fixture.hpp"

namespace Halyard::Relay::Server::Mods::Testing {
namespace {

using namespace std::chrono_literals;
// How long a test waits for an event it needs: generous, since a shared machine can stall for seconds.
constexpr auto kEventCeiling = 60s;
// At 20 ms a poll, 3000 polls make the 60 s of kEventCeiling, so the two must change together. The
// time each poll itself takes comes on top, which makes the polling loops slightly more patient
// than the ceiling.
constexpr int kPollsWithinCeiling = 3000;  // 20 ms apart
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Relay::Testing::Bytes;
using Relay::Testing::Client;
using Api::Idents::CellId;

// The first test writes this code out as the literal 0xFA, so a new enum value fails there instead
// of quietly changing what goes over the wire.
constexpr std::uint8_t kDelta = static_cast<std::uint8_t>(RelayMessageCode::EcsDelta);


// Each test gets a fully composed and started server with three mod components, plus whatever
// clients it connects. The test body runs on its own thread while entities and heaps belong to the
// server's loop, so the helpers go through server.onLoop; those ending in OnLoop expect to be
// there already.
struct Replication : ::testing::Test {
  ModServer server;
  // The table of host functions, copied when the server calls the mod's main during SetUp. Calls
  // through it before that copy would go through null pointers.
  Sdk::HostInitParams t{};
  std::shared_ptr<UnifiedComponentRegistry> registry;
  std::vector<std::unique_ptr<Client>> clients;
  // Ids from the component registry, used for archetypes and slots. The one-byte ids in packets
  // are looked up separately: the tests write 0x38 for Alpha and 0x39 for Unrel, so check those
  // literals when the set of registered components changes.
  std::int32_t alpha = -1, unrel = -1, metadata = -1;

  void SetUp() override {
    // The script and the heaps are process-wide, so they are cleared before the hooks go in.
    // Assigning a fresh NativeHostScript after the hooks were set would discard them, and the
    // server would start without the mod's components.
    CurrentScript() = NativeHostScript{};
    NativeHeaps::Reset();
    CurrentScript().aot = [](const Sdk::AotInitParams& p) {
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Zeta"));
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Alpha"));
      p.RegisterModComponent(NativeHeaps::Info(2, true, true), text("Unrel"));
    };
    CurrentScript().main = [this](const Sdk::HostInitParams& p) {
      t = p;
      return Sdk::ModPointers{};
    };
    ServerCompositionOptions o;
    auto proxy = std::make_shared<NativePluginHostProxy>();
    o.modRuntime = [proxy] { return proxy; };
    // A failed ASSERT leaves SetUp and gtest skips the test body, but TearDown still runs. The
    // stop there therefore has to cope with a server that was never composed or started.
    ASSERT_TRUE(server.compose(o)) << server.error;
    ASSERT_TRUE(server.start()) << server.error;
    registry = server.provider->getRequired<UnifiedComponentRegistry>();
    alpha = registry->GetId("Alpha");
    unrel = registry->GetId("Unrel");
    metadata = registry->GetId(typeOpsOf<MetadataComponent>().fullName);
  }
  void TearDown() override {
    // The server goes first: clients gone first, a slow run lets it see players leave and log
    // what no test asked for.
    server.stop();
    clients.clear();
    // Checked after the stop, so that lines logged while shutting down are judged too.
    server.logCheck.verify(*server.sink);
    NativeHeaps::Reset();
  }

  // The clients are held by unique_ptr, so a returned reference stays valid when later connects
  // make the vector grow.
  Client& connect(std::uint8_t user) { return ConnectClient(server, clients, user); }
  std::uint8_t archetypeWith(const std::string& name, std::int32_t component) {
    // Registers an archetype of two components, the metadata that networked entities are
    // identified by and the one under test. The native list is not released by its scope here,
    // hence the explicit Dispose once the id has been obtained.
    return server.onLoop([&] {
      NativeList<std::int32_t> list(2, NativeList<std::int32_t>::AllocatorKind::Cpp);
      list.Add(metadata);
      list.Add(component);
      const auto id = t.RegisterArchetype(text(name), list);
      list.Dispose();
      return id;
    });
  }
  // An entity with the given network id and owner, made as a client's would be.
  RawEntity remote(std::uint8_t archetype, std::uint32_t id, std::uint16_t creator, std::uint16_t owner) {
    return server.onLoop([&] { return remoteOnLoop(archetype, id, creator, owner); });
  }
  Mp::ComponentSlot slotOf(RawEntity e, std::int32_t component) {
    return server.onLoop([&] { return slotOnLoop(e, component); });
  }
  // The same on the loop thread, for tests that make many entities in one turn of the loop.
  RawEntity remoteOnLoop(std::uint8_t archetype, std::uint32_t id, std::uint16_t creator, std::uint16_t owner) {
    // The network identity is the pair of id and creator, and the owner is independent of it:
    // remote(thing, 300, 0, 3) makes entity 300 created by the server (0) but owned by player 3.
    // Tests use the owner to decide who must not hear a change.
    MetadataComponent meta{};
    meta.NetId = NetworkId{id, PlayerId(creator)};
    meta.EntityArchetype = ArchetypeId(archetype);
    meta.Owner = PlayerId(owner);
    const auto e = server.world->Entities().CreateRemoteNetworkedEntity(meta);
    return RawEntity{e.Id, e.Revision, 0};
  }
  Mp::ComponentSlot slotOnLoop(RawEntity e, std::int32_t component) {
    // Zeroed first, so a lookup that fills nothing in leaves a null Heap, which the first test
    // asserts against before it writes through the slot.
    Mp::ComponentSlot slot{};
    t.GetComponentSlot(e, 1, component, &slot);
    return slot;
  }
  // The entry a delta carries for an entity: its NetworkId, then the value bytes.
  Bytes entryOf(RawEntity e, const Bytes& value) {
    // Reads the identity back from the store, so that it also works for entities whose id the
    // server chose. One test calls this from inside a loop turn, so onLoop must run the work at
    // once when already on the loop thread; waiting for another turn would hang.
    const NetworkId id = server.onLoop([&] {
      MetadataComponent meta{};
      server.world->Store().GetEntityStore().GetEntityById(e.Id).TryGetComponent(meta);
      return meta.NetId;
    });
    Core::ByteWriter w;
    // The wire order is creator first and id second, the reverse of NetworkId's constructor.
    // Entity 300 of creator 0 becomes 00 AC 02, since 300 is 2 * 128 + 44 and the low seven bits
    // go first with the continuation bit set (0x2C | 0x80). With the value {1, 2} the entry is 00
    // AC 02 01 02.
    PutVarUShort(w, id.Creator.value());
    PutVarUInt(w, id.Id);
    Bytes out(w.bytes().begin(), w.bytes().end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
  }
  // Waits until the loop sees the condition on the server state.
  template <class F>
  bool untilOnLoop(F condition) {
    // The condition is evaluated in a loop turn because the state it reads is changed there. On a
    // timeout the result is false, and it is up to the caller to assert it.
    for (int i = 0; i < kPollsWithinCeiling; ++i) {
      if (server.onLoop([&] { return condition(server.world->State()); })) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::vector<Bytes> deltasOf(Client& c, std::uint8_t component) {
    std::vector<Bytes> out;
    for (auto& b : c.withCode(kDelta)) {
      // The component id sits at index 5, after the message code and four more bytes. The size
      // test guards that index and also guarantees callers at least six bytes, so their begin() +
      // 6 never passes the end.
      if (b.size() > 5 && b[5] == component) out.push_back(b);
    }
    return out;
  }
};

// Player 3 owns the entity, so a plain change must reach players 1 and 2 only, while a change
// marked as the server's must reach player 3 as well. Id 300 is large enough to need a two-byte
// VarUInt, so the multi-byte form is covered too.
TEST_F(Replication, AGlobalEntitysDeltaReachesEveryPlayerButItsOwnerByteForByte) {
  Client& a = connect(1);
  Client& b = connect(2);
  Client& c = connect(3);
  ASSERT_EQ(c.id.value(), 3) << "players are numbered in connect order";
  const auto thing = archetypeWith("Rep:Thing", alpha);
  const RawEntity e = remote(thing, 300, 0, 3);
  const auto slot = slotOf(e, alpha);
  ASSERT_NE(slot.Heap, nullptr);
  EXPECT_EQ(server.world->NetworkedComponents().lookup("Alpha").Id.Value, 0x38);
  server.onLoop([&] {
    NativeHeaps::Set(slot.Heap, slot.Index, {1, 2});
    return 0;
  });
  ASSERT_TRUE(a.waitForCount(kDelta, 1, kEventCeiling));
  ASSERT_TRUE(b.waitForCount(kDelta, 1, kEventCeiling));
  // Absence can't be waited for. The pause gives a duplicate packet, or a wrong one to the owner,
  // time to arrive; without it the exact count and the empty check below could pass too early.
  std::this_thread::sleep_for(100ms);
  for (Client* other : {&a, &b}) {
    const auto deltas = deltasOf(*other, 0x38);
    ASSERT_EQ(deltas.size(), 1u);
    // Bytes 1 to 4 are copied from the packet itself, so they are not checked. The rest is fixed:
    // code FA, component 38, creator 00, id 300 as AC 02, then the value 01 02.
    const Bytes expected{0xFA, deltas[0][1], deltas[0][2], deltas[0][3], deltas[0][4], 0x38, 0x00, 0xAC, 0x02, 0x01, 0x02};
    EXPECT_EQ(deltas[0], expected);
  }
  EXPECT_TRUE(deltasOf(c, 0x38).empty()) << "the owner made the change";

  // Changed through the server's interface: the owner hears it too.
  server.onLoop([&] {
    // The last argument marks the change as made through the server's interface. Without it the
    // change counts as the owner's own and is not echoed back, as the first half of this test
    // shows.
    NativeHeaps::Set(slot.Heap, slot.Index, {3, 4}, true);
    return 0;
  });
  // Other deltas (network time) reach the owner too: wait for this component's.
  for (int i = 0; i < kPollsWithinCeiling && deltasOf(c, 0x38).empty(); ++i) std::this_thread::sleep_for(20ms);
  const auto toOwner = deltasOf(c, 0x38);
  ASSERT_EQ(toOwner.size(), 1u);
  // Compared from the component id on, which leaves out the code and the four unchecked bytes.
  // That exactly one packet came also proves that the earlier {1, 2} never reached the owner.
  EXPECT_EQ(Bytes(toOwner[0].begin() + 5, toOwner[0].end()), (Bytes{0x38, 0x00, 0xAC, 0x02, 0x03, 0x04}));
}

// Owner 0 is the server, which has no connection to send to. The change asks for the owner to be
// told as well, yet player 1 must still count a single packet and not one for each audience.
TEST_F(Replication, AServerOwnedEntityNeverGetsAnOwnerPacket) {
  Client& a = connect(1);
  const auto thing = archetypeWith("Rep:Owned", alpha);
  const RawEntity e = remote(thing, 301, 0, 0);
  const auto slot = slotOf(e, alpha);
  server.onLoop([&] {
    NativeHeaps::Set(slot.Heap, slot.Index, {9, 9}, true);
    return 0;
  });
  ASSERT_TRUE(a.waitForCount(kDelta, 1, kEventCeiling));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(deltasOf(a, 0x38).size(), 1u) << "one packet: the others' one";
}

TEST_F(Replication, SnapshotSectionsCountZeroByteEntriesAndEmptyOnesAreLeftOut) {
  const auto thing = archetypeWith("Rep:Snap", alpha);
  remote(thing, 310, 0, 0);
  remote(thing, 311, 0, 0);
  // The value writer reports zero bytes, so each entry shrinks to its network id. Such an entry
  // still has to be counted, or a reader would lose its place in the section.
  NativeHeaps::SnapshotWrite() = [](void*, std::int32_t, std::uint8_t*, std::int32_t) { return 0; };
  const Bytes written = server.onLoop([&] {
    Core::ByteWriter w;
    auto filter = std::make_shared<Ecs::QueryFilter>();
    const std::uint8_t ids[1] = {0x38};
    server.world->Jobs().WriteSnapshotSections(server.world->Store().GetEntityStore(), filter, w, ids);
    return Bytes(w.bytes().begin(), w.bytes().end());
  });
  // Component 38, the entry count 2 as four little-endian bytes, then two bare ids: 00 B6 02 is
  // entity 310 and 00 B7 02 is entity 311, both of creator 0.
  EXPECT_EQ(written, (Bytes{0x38, 0x02, 0x00, 0x00, 0x00, 0x00, 0xB6, 0x02, 0x00, 0xB7, 0x02}));
  const Bytes none = server.onLoop([&] {
    Core::ByteWriter w;
    const std::uint8_t ids[1] = {0x39};  // Unrel: no entity carries it
    server.world->Jobs().WriteSnapshotSections(server.world->Store().GetEntityStore(),
                                               std::make_shared<Ecs::QueryFilter>(), w, ids);
    return Bytes(w.bytes().begin(), w.bytes().end());
  });
  // A component without entities writes nothing whatsoever, not even its id with a count of zero.
  EXPECT_TRUE(none.empty());
}

TEST_F(Replication, ADeltaForAnEntityTheSenderDoesNotOwnIsSkippedAndLaterOnesApplied) {
  const auto thing = archetypeWith("Rep:Mine", alpha);
  const RawEntity theirs = remote(thing, 320, 0, 3);
  const RawEntity mine = remote(thing, 321, 0, 5);
  const auto mineSlot = slotOf(mine, alpha);
  (void)theirs;
  server.onLoop([&] {
    // Held in a named variable so that it lives until the end of the lambda. An unnamed temporary
    // would be destroyed before ApplyDelta runs.
    const auto sender = DeltaApplyContext::WithAuthoritativeSender(PlayerId(5));
    // One packet with two entries: C0 02 is entity 320, owned by player 3, with the value {7, 7},
    // and C1 02 is entity 321, owned by the sender 5, with the value {8, 9}.
    const Bytes message{0x38, 0x00, 0xC0, 0x02, 0x07, 0x07, 0x00, 0xC1, 0x02, 0x08, 0x09};
    Core::ByteReader reader(message.data(), message.size());
    server.world->Jobs().ApplyDelta(reader);
    return 0;
  });
  const auto& reads = NativeHeaps::Reads();
  // Two reads, although only one value is stored. The mod's reader decides how many bytes a value
  // takes, so the refused entry is still read, with a null heap as its target, to bring the reader
  // to the start of the next entry.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(std::get<0>(reads[0]), nullptr) << "drained";
  EXPECT_EQ(std::get<0>(reads[1]), mineSlot.Heap);
  EXPECT_EQ(NativeHeaps::Get(mineSlot.Heap, mineSlot.Index), (std::vector<std::uint8_t>{8, 9}));
}

TEST_F(Replication, HostCountsBeyondTheUnreadBytesDropTheRestOfTheDelta) {
  const auto thing = archetypeWith("Rep:Count", alpha);
  remote(thing, 330, 0, 0);
  // Announced before the delta is applied, since TearDown checks the log against what the test
  // said it expected.
  server.logCheck.expect("delta bytes read of");
  // After 38 00 CA 02 (entity 330) seven bytes are unread, so a reported count of 50 can't be
  // true. Where the second entry begins is then unknown, which is why the reader must end up at
  // the end with just one read made.
  NativeHeaps::ReadCount() = 50;
  server.onLoop([&] {
    const Bytes message{0x38, 0x00, 0xCA, 0x02, 0x07, 0x07, 0x00, 0xCA, 0x02, 0x08, 0x09};
    Core::ByteReader reader(message.data(), message.size());
    server.world->Jobs().ApplyDelta(reader);
    EXPECT_TRUE(reader.atEnd());
    return 0;
  });
  EXPECT_EQ(NativeHeaps::Reads().size(), 1u) << "the rest of the delta was dropped";
}

TEST_F(Replication, ACreationSnapshotWritesOnlyTheEntitiesItCreates) {
  const auto thing = archetypeWith("Rep:Filter", alpha);
  const RawEntity other = remote(thing, 340, 0, 3);
  const RawEntity created = remote(thing, 341, 4, 4);
  const auto otherSlot = slotOf(other, alpha);
  const auto createdSlot = slotOf(created, alpha);
  server.onLoop([&] {
    // Both parts of the identity must match: id 341 and creator 4. The section holds two entries,
    // 00 D4 02 with {5, 5} for entity 340 and 04 D5 02 with {6, 6} for entity 341. The first has
    // to be passed over without losing the position of the second, and its row keeps the initial
    // zeros.
    const std::unordered_set<NetworkId> only{NetworkId{341, PlayerId(4)}};
    const auto scope = SnapshotApplyFilter::Only(only);
    const Bytes section{0x38, 0x02, 0x00, 0x00, 0x00, 0x00, 0xD4, 0x02, 0x05, 0x05, 0x04, 0xD5, 0x02, 0x06, 0x06};
    Core::ByteReader reader(section.data(), section.size());
    server.world->Jobs().ApplySnapshot(reader);
    return 0;
  });
  EXPECT_EQ(NativeHeaps::Get(otherSlot.Heap, otherSlot.Index), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(NativeHeaps::Get(createdSlot.Heap, createdSlot.Index), (std::vector<std::uint8_t>{6, 6}));
}

TEST_F(Replication, UnreliableDeltasAreSplitAtThePacketLimit) {
  Client& a = connect(1);
  // Player 2 owns all the entities and so gets none of these deltas; player 1 is the one whose
  // packets are measured.
  connect(2);
  const auto thing = archetypeWith("Rep:Many", unrel);
  // Made in one turn of the loop: one turn each would take twelve seconds of ticks.
  const auto slots = server.onLoop([&] {
    std::vector<Mp::ComponentSlot> made;
    for (std::uint32_t i = 0; i < 600; ++i) made.push_back(slotOnLoop(remoteOnLoop(thing, 1000 + i, 0, 2), unrel));
    return made;
  });
  // All the rows change in one turn, so a send pass finds them together. Spread over many turns
  // they could go out in small packets that never come near the limit.
  server.onLoop([&] {
    for (const auto& s : slots) NativeHeaps::Set(s.Heap, s.Index, {1, 1});
    return 0;
  });
  const auto limit = server.world->State().GetMaxPacketSize(DeliveryMethod::Unreliable);
  ASSERT_TRUE(limit.has_value());
  // 600 entries of five bytes are 3000 bytes of payload. This wait counts deltas of any component,
  // so the pause after it lets the remaining packets arrive before the entries are summed.
  ASSERT_TRUE(a.waitForCount(kDelta, 3, kEventCeiling));
  std::this_thread::sleep_for(200ms);
  std::size_t entries = 0;
  for (const auto& packet : deltasOf(a, 0x39)) {
    EXPECT_LE(packet.size(), static_cast<std::size_t>(*limit));
    // Entries: creator 00, id as a two-byte VarUInt, two value bytes.
    entries += (packet.size() - 6) / 5;
  }
  EXPECT_EQ(entries, 600u);
}

TEST_F(Replication, AreaAndCellScopesReachOnlyTheirMembers) {
  Client& a = connect(1);
  Client& b = connect(2);
  Client& c = connect(3);
  const AreaId vale("Vale", false);
  const CellId c1("c1", false);
  for (Client* member : {&a, &b}) {
    Core::ByteWriter join;
    RelayMessages::WriteRequestArea(join, member->id, vale);
    member->send(join.release());
    // Each join is confirmed before the test goes on, because the cell activation that follows
    // refers to the same area.
    ASSERT_TRUE(member->waitForCount(static_cast<std::uint8_t>(RelayMessageCode::AreaEvent), 1, kEventCeiling));
  }
  Core::ByteWriter cells;
  const std::vector<CellId> active{c1};
  RelayMessages::WriteActiveCells(cells, a.id, active);
  a.send(cells.release());
  const FullCellId cell(vale, c1);
  // The requests are handled on the loop some time after they are sent. Entities changed before
  // the memberships stand could miss their audience, so the test holds here until the area has
  // both players and the cell has one.
  ASSERT_TRUE(untilOnLoop([&](ServerState& state) {
    return state.AreaPlayers(vale).size() == 2 && state.HasCell(cell) && state.CellPlayers(cell).size() == 1;
  }));

  // Server-owned entities in the area's and the cell's scope, and a global one as a barrier.
  const auto thing = archetypeWith("Rep:Scoped", alpha);
  const RawEntity inArea = t.CreateNetworkedAreaEntity(thing, vale, 1, 0);
  const RawEntity inCell = t.CreateNetworkedCellEntity(thing, cell, 1, 0);
  const RawEntity global = remote(thing, 350, 0, 0);
  ASSERT_NE(inArea.Id, 0);
  ASSERT_NE(inCell.Id, 0);
  const auto areaSlot = slotOf(inArea, alpha), cellSlot = slotOf(inCell, alpha), globalSlot = slotOf(global, alpha);
  server.onLoop([&] {
    NativeHeaps::Set(areaSlot.Heap, areaSlot.Index, {5, 5});
    NativeHeaps::Set(cellSlot.Heap, cellSlot.Index, {6, 6});
    return 0;
  });
  // The scoped values out before the barrier's: one send pass orders entities its own way.
  const auto holds = [&](Client& client, const Bytes& entry) {
    for (const auto& d : deltasOf(client, 0x38)) {
      // The whole tail must equal the entry, so this matches only a packet that carries exactly
      // one entry. Area, cell and global changes are expected in separate packets.
      if (Bytes(d.begin() + 6, d.end()) == entry) return true;
    }
    return false;
  };
  // The loop asserts nothing when it runs out; the comparisons at the end of the test then fail
  // and show what did arrive.
  for (int i = 0; i < kPollsWithinCeiling; ++i) {
    if (holds(a, entryOf(inArea, {5, 5})) && holds(a, entryOf(inCell, {6, 6})) && holds(b, entryOf(inArea, {5, 5}))) break;
    std::this_thread::sleep_for(20ms);
  }
  server.onLoop([&] {
    NativeHeaps::Set(globalSlot.Heap, globalSlot.Index, {7, 7});
    return 0;
  });
  // One ordered channel: once the global delta is in, anything sent before it is too.
  for (Client* each : {&a, &b, &c}) {
    for (int i = 0; i < kPollsWithinCeiling; ++i) {
      const auto d = deltasOf(*each, 0x38);
      if (!d.empty() && Bytes(d.back().begin() + 6, d.back().end()) == entryOf(global, {7, 7})) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  const auto tails = [&](Client& client) {
    std::vector<Bytes> out;
    for (const auto& d : deltasOf(client, 0x38)) out.emplace_back(d.begin() + 6, d.end());
    return out;
  };
  // Player 1 is in the area and the cell, player 2 in the area only, player 3 in neither. The full
  // lists are compared, so a packet too many fails as well as one too few, and the area's value
  // must come before the cell's.
  EXPECT_EQ(tails(a), (std::vector<Bytes>{entryOf(inArea, {5, 5}), entryOf(inCell, {6, 6}), entryOf(global, {7, 7})}));
  EXPECT_EQ(tails(b), (std::vector<Bytes>{entryOf(inArea, {5, 5}), entryOf(global, {7, 7})}));
  EXPECT_EQ(tails(c), (std::vector<Bytes>{entryOf(global, {7, 7})}));
}

// A relay whose players' shares the test sets: what a send system sends, to whom, and what it
// charges. Players are global recipients only.
class ShareRelay final : public IReplicationRelay, public INetworkTime {
 public:
  // Stands in for the recipients of every global send. SendToAllExcept leaves out the owner, so a
  // packet about player 7 goes to the other two of 7, 8 and 9.
  std::vector<PlayerId> players;
  std::map<std::uint16_t, double> shares;  // an owner's share left; unlisted: unbounded
  double shareSize = 1'000;
  std::vector<PlayerId> backlogged;
  std::map<std::uint16_t, std::size_t> sentToOthers;  // bytes by the owner the packet is about
  std::map<std::uint16_t, std::vector<NetworkId>> waiting;  // creations waiting for a reader
  std::map<std::uint16_t, std::vector<Bytes>> heard;        // the packets each reader got

  std::uint32_t GetCurrentTime() const override { return 7; }
  // No limit is reported, so packet size plays no part in what these tests measure.
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod) const override { return std::nullopt; }
  std::span<const PlayerId> ConnectedPlayers() const override { return players; }
  Ecs::Entity PlayerScope(PlayerId) const override { throw KeyNotFoundException("no player scopes"); }
  std::span<const AreaId> AreaOrder() const override { return {}; }
  Ecs::Entity AreaScope(const AreaId&) const override { throw KeyNotFoundException("no areas"); }
  std::span<const PlayerId> AreaPlayers(const AreaId&) const override { return {}; }
  std::span<const FullCellId> CellOrder() const override { return {}; }
  Ecs::Entity CellScope(const FullCellId&) const override { throw KeyNotFoundException("no cells"); }
  std::span<const PlayerId> CellPlayers(const FullCellId&) const override { return {}; }
  void FlushInternedStrings() override {}
  void SendToOne(PlayerId player, std::span<const std::uint8_t> b, DeliveryMethod) override {
    heard[player.value()].emplace_back(b.begin(), b.end());
  }
  void SendToAllExcept(std::span<const PlayerId> to, PlayerId except, std::span<const std::uint8_t> b,
                       DeliveryMethod) override {
    // Counted once per packet, however many recipients it has. A test comparing this with the
    // charged bytes has to multiply by the number of recipients.
    sentToOthers[except.value()] += b.size();
    for (PlayerId p : to)
      if (p != except) heard[p.value()].emplace_back(b.begin(), b.end());
  }
  void SendToGlobalOthers(PlayerId except, std::span<const std::uint8_t> b, DeliveryMethod) override {
    SendToAllExcept(players, except, b, DeliveryMethod::ReliableOrdered);
  }
  // The coarse question, whether anything waits for this reader; CreationWaits answers it for a
  // single entity. A reader listed with an empty vector still counts as waiting here.
  bool EntitiesWaiting(PlayerId reader) const override { return waiting.contains(reader.value()); }
  bool CreationWaits(PlayerId reader, NetworkId entity) const override {
    const auto it = waiting.find(reader.value());
    return it != waiting.end() && std::find(it->second.begin(), it->second.end(), entity) != it->second.end();
  }
  std::optional<double> OwnerShareLeft(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    // An empty result means unbounded, while a listed 0 means the share is spent. The two must
    // stay apart, since server-owned entities (owner 0) go out without being listed.
    return it == shares.end() ? std::nullopt : std::optional<double>(it->second);
  }
  // The subscript creates a missing entry at 0, so charging an unlisted owner would turn it from
  // unbounded into one with a negative share.
  void ChargeOwnerShare(PlayerId owner, double bytes) override { shares[owner.value()] -= bytes; }
  bool OwnerShareMostlyUsed(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    // With shareSize at 1000 the threshold is 500: an owner with 400 left has used most of its
    // share, one with 1000 left has not. Unlisted owners never count as heavy.
    return it != shares.end() && it->second < shareSize / 2;
  }
  bool Backlogged(std::span<const PlayerId> ps) const override {
    for (PlayerId p : ps)
      if (std::find(backlogged.begin(), backlogged.end(), p) != backlogged.end()) return true;
    return false;
  }
};

// A player's entities cost the others within its share whoever changes them, a mod included: past
// it their rows are not written (the host would clear their change), they wait and go later with
// their latest values; a heavy sender's wait too while a reader is far behind.
TEST_F(Replication, AModComponentsDeltasOfAPlayersEntitiesDrawOnThatPlayersShare) {
  const auto thing = archetypeWith("Rep:Shared", alpha);
  server.onLoop([&] {
    ShareRelay relay;
    relay.players = {PlayerId(7), PlayerId(8), PlayerId(9)};
    const auto& record = server.world->NetworkedComponents().lookup("Alpha");
    Ecs::SystemRoot root("ShareSend");
    root.AddStore(&server.world->Store().GetEntityStore());
    auto group = std::make_shared<SendSystemGroup>(Core::Logger{});
    // The real send system runs here in a private root, with the one ShareRelay object filling
    // both the relay and the network time parameters. Everything happens inside a single loop
    // turn, so the server's own send pass can't clear the dirty rows in between.
    group->Add("Alpha", std::make_unique<Host::SendModComponentDeltaSystem>(
                            record.Id, DeliveryMethod::ReliableOrdered, relay, relay,
                            server.world->Store().GetEntityStore(), Host::ModReplicationEntry::From(registry->Require(alpha)),
                            Core::Logger{}));
    root.Add(group);
    std::vector<Mp::ComponentSlot> owned;
    for (std::uint32_t i = 0; i < 20; ++i) owned.push_back(slotOnLoop(remoteOnLoop(thing, 400 + i, 7, 7), alpha));
    const auto serverOwned = slotOnLoop(remoteOnLoop(thing, 450, 0, 0), alpha);
    const auto light = slotOnLoop(remoteOnLoop(thing, 460, 8, 8), alpha);
    const auto change = [&](std::uint8_t value) {
      for (const auto& slot : owned) NativeHeaps::Set(slot.Heap, slot.Index, {value, value});
      NativeHeaps::Set(serverOwned.Heap, serverOwned.Index, {value, value});
    };
    const auto waiting = [&] {
      // A row stays dirty until its value has been written out, so the dirty rows among the twenty
      // are those still waiting to be sent.
      return std::count_if(owned.begin(), owned.end(), [](const Mp::ComponentSlot& slot) {
        return NativeHeaps::At(slot.Heap).dirty[static_cast<std::size_t>(slot.Index)] != 0;
      });
    };
    const auto run = [&] {
      // Cleared before each pass, so the byte counts below belong to that pass alone. The shares
      // and dirty rows carry over on purpose.
      relay.sentToOthers.clear();
      root.Update({});
    };

    change(1);
    relay.shares[7] = 60;  // bytes summed over its two recipients: a few entries of twenty
    run();
    EXPECT_GT(relay.sentToOthers[7], 0u);
    // Twice the packet bytes, one for each of the recipients 8 and 9. If four entries went out in
    // one packet, that would be 6 + 4 * 5 = 26 bytes, 52 charged and 8 left.
    EXPECT_DOUBLE_EQ(relay.shares[7], 60.0 - static_cast<double>(relay.sentToOthers[7] * 2)) << "charged exactly";
    EXPECT_GT(waiting(), 0);
    EXPECT_LT(waiting(), 20);
    EXPECT_GT(relay.sentToOthers[0], 0u) << "the server's own entities are not bounded";

    // Spent: nothing of the player goes, nothing is lost.
    relay.shares[7] = 0;
    const auto before = waiting();
    run();
    EXPECT_EQ(relay.sentToOthers[7], 0u);
    EXPECT_EQ(waiting(), before);

    // A reader far behind holds a heavy sender's rows (most of its share used); a light sender's
    // and the server's own still go.
    relay.shares[7] = 400;
    relay.shares[8] = 1'000;
    relay.backlogged = {PlayerId(9)};
    change(2);
    NativeHeaps::Set(light.Heap, light.Index, {2, 2});
    run();
    EXPECT_EQ(relay.sentToOthers[7], 0u);
    EXPECT_GT(relay.sentToOthers[8], 0u);
    EXPECT_GT(relay.sentToOthers[0], 0u);
    EXPECT_EQ(waiting(), 20);

    // Share back and the reader caught up: the latest values go, all of them.
    relay.shares[7] = 1e9;
    relay.backlogged.clear();
    // Values held back are not queued: each row is read when it is finally sent. Rows that never
    // got their first change out therefore send {2, 2} directly.
    run();
    EXPECT_GT(relay.sentToOthers[7], 0u);
    EXPECT_EQ(waiting(), 0);
    for (const auto& slot : owned) EXPECT_EQ(NativeHeaps::Get(slot.Heap, slot.Index), (std::vector<std::uint8_t>{2, 2}));
    root.Remove(group);
    return 0;
  });
}

// A reader whose creation of an entity still waits hears none of that entity's deltas (the creation
// brings its newest state), but every other entity's, as the other readers do.
TEST_F(Replication, NoDeltaOfAnEntityReachesAReaderBeforeItsWaitingCreation) {
  const auto thing = archetypeWith("Rep:Waiting", alpha);
  server.onLoop([&] {
    ShareRelay relay;
    relay.players = {PlayerId(7), PlayerId(8), PlayerId(9)};
    const auto& record = server.world->NetworkedComponents().lookup("Alpha");
    Ecs::SystemRoot root("WaitingSend");
    root.AddStore(&server.world->Store().GetEntityStore());
    auto group = std::make_shared<SendSystemGroup>(Core::Logger{});
    group->Add("Alpha", std::make_unique<Host::SendModComponentDeltaSystem>(
                            record.Id, DeliveryMethod::ReliableOrdered, relay, relay,
                            server.world->Store().GetEntityStore(), Host::ModReplicationEntry::From(registry->Require(alpha)),
                            Core::Logger{}));
    root.Add(group);
    const RawEntity known = remoteOnLoop(thing, 500, 7, 7);
    const RawEntity fresh = remoteOnLoop(thing, 501, 7, 7);
    const auto knownSlot = slotOnLoop(known, alpha), freshSlot = slotOnLoop(fresh, alpha);
    // Only player 9 waits, and only for entity 501 of creator 7. Entity 500 has the same owner and
    // changes in the same pass, so the exclusion has to work per entity and per reader.
    relay.waiting[9] = {NetworkId(501, PlayerId(7))};
    NativeHeaps::Set(knownSlot.Heap, knownSlot.Index, {1, 1});
    NativeHeaps::Set(freshSlot.Heap, freshSlot.Index, {2, 2});
    root.Update({});
    // The entries of every packet a reader heard, after the header.
    const auto entries = [&](std::uint16_t reader) {
      Bytes out;
      // Joining the entries of all packets makes the check independent of how they were divided
      // among packets.
      for (const Bytes& packet : relay.heard[reader]) out.insert(out.end(), packet.begin() + 6, packet.end());
      return out;
    };
    const Bytes knownEntry = entryOf(known, {1, 1});
    const Bytes freshEntry = entryOf(fresh, {2, 2});
    Bytes both = knownEntry;
    both.insert(both.end(), freshEntry.begin(), freshEntry.end());
    Bytes other = freshEntry;
    other.insert(other.end(), knownEntry.begin(), knownEntry.end());
    // The order of the two entities within a pass is not fixed, so both are accepted for player 8.
    // Player 9 must have exactly the one entry, which leaves no room for a trace of the waiting
    // entity.
    EXPECT_THAT(entries(8), ::testing::AnyOf(both, other));
    EXPECT_EQ(entries(9), knownEntry);
    EXPECT_TRUE(relay.heard[7].empty()) << "the owner made the change";
    root.Remove(group);
    return 0;
  });
}

// One handler call, copied for the test thread. nullData is kept separately because an empty data
// vector can't tell a null pointer from a valid pointer with size 0.
struct RpcCall {
  Mp::NativeServerEventHeader header;
  Bytes data;
  bool nullData = false;
  std::string thread;
};
// Guards gRpcCalls, which the handler fills on the server's loop while the test polls the count
// from its own thread.
std::mutex gRpcMutex;
std::vector<RpcCall> gRpcCalls;
// The table takes a plain function pointer, so the calls have to be gathered in globals. The same
// pointer is passed again to remove the handler.
void recordRpc(Mp::NativeServerEventHeader header, std::uint8_t* data, std::int32_t size) {
  std::lock_guard lock(gRpcMutex);
  gRpcCalls.push_back({header, data ? Bytes(data, data + size) : Bytes{}, data == nullptr,
                       Utils::Async::currentThreadName()});
}
std::size_t rpcCount() {
  std::lock_guard lock(gRpcMutex);
  return gRpcCalls.size();
}

TEST_F(Replication, AClientsServerRpcReachesTheModsHandlerOnTheLoop) {
  {
    std::lock_guard lock(gRpcMutex);
    // The list outlives a test, so calls from an earlier run in the same process are dropped
    // before the exact count is checked.
    gRpcCalls.clear();
  }
  Client& a = connect(1);
  t.AddServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(150), &recordRpc);
  a.send(Bytes{150, 9, 8, 7});
  a.send(Bytes{150});
  for (int i = 0; i < kPollsWithinCeiling && rpcCount() < 2; ++i) std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(gRpcMutex);
    ASSERT_EQ(gRpcCalls.size(), 2u);
    for (const auto& call : gRpcCalls) {
      EXPECT_EQ(static_cast<int>(call.header.Code), 150);
      EXPECT_EQ(call.header.Sender, a.id);
      EXPECT_EQ(call.thread, "relay-server-loop");
    }
    EXPECT_EQ(gRpcCalls[0].data, (Bytes{9, 8, 7})) << "the bytes after the code, unread";
    EXPECT_TRUE(gRpcCalls[1].nullData) << "no bytes: no pointer";
  }
  // Removed: the code is unhandled again and the mod hears nothing more.
  server.logCheck.expect("Unhandled server RPC event 150");
  t.RemoveServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(150), &recordRpc);
  a.send(Bytes{150, 1});
  for (int i = 0; i < kPollsWithinCeiling && !server.logged("Unhandled server RPC event 150"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.logged("Unhandled server RPC event 150"));
  // An empty turn on the loop lets the work that logged the line finish first, so a handler call
  // made alongside it would show in the count.
  server.onLoop([] { return 0; });
  EXPECT_EQ(rpcCount(), 2u);
}

TEST_F(Replication, PlayerOperationsOfTheTable) {
  // A tick may still address the kicked player after its peer has gone.
  server.logCheck.expect("peer ID not found");
  Client& a = connect(1);
  Client& b = connect(2);
  // SendToOne: the bytes go out as given.
  std::uint8_t raw[4] = {0xC8, 1, 2, 3};
  t.SendToOne(a.id.value(), raw, 4, 2);
  ASSERT_TRUE(a.waitForCount(0xC8, 1, kEventCeiling));
  EXPECT_EQ(a.withCode(0xC8)[0], (Bytes{0xC8, 1, 2, 3}));

  // A disconnect payload carries its reason at offset 528.
  static std::vector<std::pair<Mp::ServerEventKind, Mp::ServerEventPayload>> events;
  // Static, because the subscriber is a lambda without captures and can reach only such variables.
  // They survive the test, hence the clearing. The callback and the reads below both run on the
  // loop, so no lock is needed.
  static std::vector<std::string> eventThreads;
  events.clear();
  eventThreads.clear();
  t.SubscribeServerEvents([](Mp::ServerEventKind kind, Mp::ServerEventPayload payload) {
    events.emplace_back(kind, payload);
    eventThreads.push_back(Utils::Async::currentThreadName());
  });
  // Kick: the peer is disconnected with reason 7.
  t.KickPlayer(b.id.value());
  ASSERT_TRUE(b.endpoint->waitFor([&] { return !b.endpoint->disconnected.empty(); }, kEventCeiling));
  b.endpoint->locked([&] {
    // An ASSERT here leaves only the lambda, not the test; the checks after it would still run.
    ASSERT_EQ(b.endpoint->disconnected[0].data.size(), 1u);
    EXPECT_EQ(b.endpoint->disconnected[0].data[0], 7);
  });
  // The client noticing its disconnect and the server raising the event are separate happenings,
  // so the event is polled for, up to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200; ++i) {
    const bool seen = server.onLoop([&] {
      for (const auto& e : events) {
        if (e.first == Mp::ServerEventKind::PlayerDisconnected) return true;
      }
      return false;
    });
    if (seen) break;
    std::this_thread::sleep_for(10ms);
  }
  server.onLoop([&] {
    bool found = false;
    for (const auto& [kind, payload] : events) {
      if (kind != Mp::ServerEventKind::PlayerDisconnected) continue;
      found = true;
      std::int32_t reason = 0;
      // Read by raw offset and then compared with the named field, which pins the struct layout
      // that mods rely on: moving Reason would break this check even though the C++ code still
      // compiled.
      std::memcpy(&reason, reinterpret_cast<const std::uint8_t*>(&payload) + 528, 4);
      EXPECT_EQ(reason, payload.Reason);
      EXPECT_EQ(payload.Player.value(), b.id.value());
      EXPECT_NE(payload.ScopeEntity.Id, 0);
    }
    EXPECT_TRUE(found);
    for (const auto& thread : eventThreads) EXPECT_EQ(thread, "relay-server-loop");
    return 0;
  });
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Testing
