// Interned strings over the wire: a string gets its number once, and every player hears the number
// (EcsInternedStrings) before the first message that uses it, whichever message that is: a relayed
// client delta, the server's announcement of an entity, or a joiner's snapshot.
#include "tests/relay/wire_fixture.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using ::Halyard::Relay::Testing::kHarbor;
constexpr int kTagBit = 23;

Quenby::Native::Container::NativeString256 text(std::string_view s) {
  return Quenby::Native::Container::NativeString256::fromTextPreferring(s, false);
}

// The delta body of a Tag change as the server writes it: the entity, the mask, the string's number + 1.
Bytes tagBody(NetworkId id, std::uint32_t number) {
  Core::ByteWriter w;
  w.put(kKindsId);
  id.Serialize(w);
  w.put(std::uint64_t{1} << kTagBit);
  PutVarUInt(w, number + 1);
  return bytesOf(w);
}

// Where the first message satisfying `match` arrived; -1 when none did.
std::ptrdiff_t firstWhere(const std::vector<Bytes>& got, const std::function<bool(const Bytes&)>& match) {
  const auto it = std::find_if(got.begin(), got.end(), match);
  return it == got.end() ? -1 : it - got.begin();
}

class WireInterned : public WireRelay {
 protected:
  // A message with the code that names the harbour's scope right after it (snapshots, creations).
  bool inArea(const Bytes& m, std::uint8_t code) {
    if (!harbor) harbor = netIdBytes(areaNetId(kHarbor));
    return m.size() > harbor->size() && m[0] == code && std::equal(harbor->begin(), harbor->end(), m.begin() + 1);
  }
  std::optional<Bytes> harbor;

  std::int32_t internedCount() {
    return onLoop([this] { return world->UpdateLoop().InternedStrings().count(); });
  }
  // The position of the EcsDelta whose body is `body`, in the client's arrival order.
  static std::ptrdiff_t deltaAt(Client& c, const Bytes& body) {
    return firstWhere(all(c), [&](const Bytes& m) { return m.size() > 5 && m[0] == 250 && deltaBody(m) == body; });
  }
};

TEST_F(WireInterned, AStringAClientSendsInlineIsNumberedAndTheNumberReachesEveryoneBeforeTheRelayedDelta) {
  Client& a = joined(1, kHarbor);
  Client& b = joined(2, kHarbor);
  const NetworkId thing = create(a, b, areaNetId(kHarbor), 1, archetypes.Thing);
  const auto number = static_cast<std::uint32_t>(internedCount());
  ASSERT_EQ(number, 0u) << "nothing written so far carries a string";

  // This thread has no index: the client's field travels inline (0, then the string).
  TestAllKindsComponent kinds;
  kinds.Tag(text("Gait.Run"));
  const Bytes sent = deltaEntry(thing, kinds);
  ASSERT_EQ(sent[netIdBytes(thing).size() + 8], 0) << "written inline";
  a.send(clientDelta(kKindsId, {sent}));

  const Bytes table = internedTable(number, {"Gait.Run"});
  const Bytes body = tagBody(thing, number);
  ASSERT_TRUE(waitDeltas(b, kKindsId, 1));
  ASSERT_TRUE(waitHeard(a, table)) << "the sender learns the number too";
  settle();
  EXPECT_EQ(deltasOf(b, kKindsId), std::vector<Bytes>{body});
  const auto tableAt = positionOf(b, table);
  ASSERT_GE(tableAt, 0);
  EXPECT_LT(tableAt, deltaAt(b, body));
  EXPECT_EQ(internedCount(), static_cast<std::int32_t>(number) + 1);

  // A second string gets the next number; the first keeps its own and goes out without a table.
  kinds.Tag(text("Gait.Walk"));
  a.send(clientDelta(kKindsId, {deltaEntry(thing, kinds)}));
  ASSERT_TRUE(waitDeltas(b, kKindsId, 2));
  kinds.Tag(text("Gait.Run"));
  a.send(clientDelta(kKindsId, {deltaEntry(thing, kinds)}));
  ASSERT_TRUE(waitDeltas(b, kKindsId, 3));
  settle();
  EXPECT_EQ(deltasOf(b, kKindsId), (std::vector<Bytes>{body, tagBody(thing, number + 1), body}));
  EXPECT_EQ(b.withCode(243), (std::vector<Bytes>{internedTable(0, {}), table, internedTable(number + 1, {"Gait.Walk"})}))
      << "the whole (empty) table at connect, then one flush per new string";

  // A player who connects later is given the whole table, before any snapshot.
  Client& c = connect(3);
  ASSERT_TRUE(c.waitForCount(243, 1));
  settle();
  const auto got = all(c);
  const auto whole = firstWhere(got, [](const Bytes& m) { return m[0] == 243; });
  const auto firstSnapshot = firstWhere(got, [](const Bytes& m) { return m[0] == 249; });
  EXPECT_TRUE(firstSnapshot < 0 || whole < firstSnapshot);
  EXPECT_EQ(c.withCode(243), std::vector<Bytes>{internedTable(0, {"Gait.Run", "Gait.Walk"})});
}

TEST_F(WireInterned, StringsFirstWrittenByTheServerReachPlayersBeforeTheAnnouncementAndTheSnapshot) {
  Client& a = joined(1, kHarbor);
  harbor = netIdBytes(areaNetId(kHarbor));
  const auto number = static_cast<std::uint32_t>(internedCount());
  const NetworkId served = onLoop([this] {
    const Ecs::Entity scope = world->State().Areas().at(kHarbor).Entity;
    return world->Entities()
        .CreateNetworkedEntity(
            archetypes.Thing,
            [](Ecs::CreateEntityBatch& b) {
              TestAllKindsComponent kinds;
              kinds.Tag(text("Idle"));
              b.Add(kinds);
            },
            scope)
        .second;
  });
  // The announcement of the entity carries the new number: the table comes first.
  ASSERT_TRUE(a.endpoint->waitFor([&] {
    for (const auto& r : a.endpoint->received)
      if (inArea(r.data, 248)) return true;
    return false;
  }));
  settle();
  const Bytes idle = internedTable(number, {"Idle"});
  const auto idleAt = positionOf(a, idle);
  ASSERT_GE(idleAt, 0);
  EXPECT_LT(idleAt, firstWhere(all(a), [&](const Bytes& m) { return inArea(m, 248); }));

  // A joiner's snapshot is the first to write "Wave": the joiner hears the number before the
  // snapshot, and A before the delta that carries the change.
  Client& c = connect(2);
  settle();
  EXPECT_EQ(c.withCode(243), std::vector<Bytes>{internedTable(0, {"Idle"})});
  {
    auto gate = holdLoop();
    requestArea(c, kHarbor);
    ASSERT_TRUE(events.waitFor("joined " + std::to_string(c.id.value()) + " " + kHarbor.ToString()));
    world->UpdateLoop().Scheduler().Schedule([this, served](Ecs::CommandBuffer*) {
      entity(served).GetComponent<TestAllKindsComponent>().Tag_SetFromApi(text("Wave"), entity(served).Id);
    });
    gate->set_value();
  }
  const Bytes wave = internedTable(number + 1, {"Wave"});
  ASSERT_TRUE(c.endpoint->waitFor([&] {
    for (const auto& r : c.endpoint->received)
      if (inArea(r.data, 249)) return true;
    return false;
  }));
  ASSERT_TRUE(waitDeltas(a, kKindsId, 1));
  settle();
  const auto got = all(c);
  const auto waveAt = positionOf(c, wave);
  ASSERT_GE(waveAt, 0);
  EXPECT_LT(waveAt, firstWhere(got, [&](const Bytes& m) { return inArea(m, 249); }));
  // The server changed it through the API: the owner (the server) is nobody; the area hears the delta.
  const Bytes body = tagBody(served, number + 1);
  ASSERT_GE(positionOf(a, wave), 0);
  EXPECT_LT(positionOf(a, wave), deltaAt(a, body));
  EXPECT_EQ(a.withCode(243).size(), 3u);  // whole table at connect, "Idle", "Wave"
}

}  // namespace
}  // namespace Halyard::Relay::Testing
