/*
 * Pins the byte layout of the remote-call payloads with hand-written encodings, then gives the
 * same decoders short or inconsistent input. Values go through wireOf to bytes and through readAll
 * back to a record; readAll throws on leftover bytes, so a passing read also proves the length.
 * Expected encodings are joined with cat from small pieces and le32 integers. Two tests call
 * Deserialize on their own reader, because readAll gives nothing back when it throws and they need
 * the half-filled target.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "native/errors.hpp"
#include "server/game/defs/rpc_payloads.hpp"
#include "tests/game/defs_test_util.hpp"

namespace {

using namespace Halyard::Relay::Common::Corvale;
using namespace Halyard::Relay::Common::Corvale::Rpc;
using namespace Halyard::Relay::Common::Corvale::Rpc::Values;
using namespace DefsTest;
using ECS::Values::FormType;
using Halyard::Api::Idents::AreaId;
using Halyard::Api::Idents::CellId;
using Halyard::Api::Idents::FullCellId;
using Halyard::Api::Idents::PlayerId;
using Halyard::Relay::NetworkId;

// Lowest byte first: 0x01020304 becomes 04 03 02 01 and -1 becomes four FF bytes. The casts drop
// the bits above each byte.
Bytes le32(std::int32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> 24)};
}

// Shared by the round-trip and truncation tests. The price -480 is 12 times the unit value 40 with
// the sign reversed, so a signed field is covered too.
ItemTransfer populatedTransfer() {
  ItemTransfer t;
  t.Cause = ItemTransferCause::Trade;
  t.From = ItemHolder::OfPlayer(PlayerId(300));
  t.To = ItemHolder::Of(ItemHolderKind::Actor, 0x00012345);
  t.Stack = {NetworkFormId(FormId(0xFF000010), NetworkId(9, PlayerId(300))), 12, 0.75f, -1.0f};
  t.MerchantRefId = 0x00012345;
  t.UnitValue = 40;
  t.Price = -480;
  t.Placement = {FullCellId(AreaId("L_Varnhal", true), CellId("-3,12", true)), {1, -2, 3}, 1.5f};
  return t;
}

TEST(DefsRpc, WorkedExampleSizesAndBytes) {
  // A null (here: empty) spawner list: kind, x, y and a zero count.
  DiscoveredCellSpawnersData spawners{ParentCellKind::Exterior, -1, 2, {}};
  EXPECT_EQ(wireOf(spawners), cat({{2}, le32(-1), le32(2), le32(0)}));
  spawners.Spawners.push_back({});
  // The target already holds one spawner, so an empty result proves that a zero count clears the
  // old list.
  EXPECT_TRUE(readAll<DiscoveredCellSpawnersData>(cat({{2}, le32(-1), le32(2), le32(0)}), spawners).Spawners.empty());

  const DiscoveredCellActorsData actors(FormType::Creature, {DiscoveredActor(1, 2, {3, 4, 5})});
  const Bytes actorBytes = wireOf(actors);
  EXPECT_EQ(Bytes(actorBytes.begin(), actorBytes.begin() + 4), (Bytes{36, 0, 0, 0}));
  EXPECT_EQ(actorBytes.size(), 4u + 4 + 20);
  // Four bytes on the wire, the lowest kept.
  EXPECT_EQ(readAll<DiscoveredCellActorsData>(cat({{36, 1, 0, 0}, le32(0)})).FormType, FormType::Creature);

  EXPECT_EQ(wireOf(ItemHolder::OfPlayer(PlayerId(7))), (Bytes{1, 0, 0, 0, 0, 7}));
  // One kind byte, a four-byte reference id, then the player id. A player holder writes a zero
  // reference, the others a zero player.
  EXPECT_EQ(wireOf(ItemHolder::Of(ItemHolderKind::Container, 0x01020304)), (Bytes{3, 4, 3, 2, 1, 0}));

  SummonRequestData summon{1, 2, {3, 4, 5}, 6, 7, true, 8};
  Bytes summonBytes = wireOf(summon);
  ASSERT_EQ(summonBytes.size(), 31u);
  EXPECT_EQ(summonBytes[26], 1);
  EXPECT_EQ(readAll<SummonRequestData>(summonBytes), summon);
  // The flag sits at offset 26, before the last four bytes. A 1 there reads as true but a 2 as
  // false, so the decoder does not accept just any nonzero byte.
  summonBytes[26] = 2;
  EXPECT_FALSE(readAll<SummonRequestData>(summonBytes).Expires);

  LeveledListData list{0x10, 5, LeveledListData::CalcAllLevelsFlag | LeveledListData::CalcEachCountFlag, 0x20,
                       {{1, 2, 0x30, FormType::Weapon}, {3, 4, 0x40, FormType::Armor}}};
  // A ten-byte head (the 3 is both flags combined), a four-byte count, then nine bytes per entry,
  // ending in the form type: 33 for Weapon, 20 for Armor.
  EXPECT_EQ(wireOf(list), cat({{0x10, 0, 0, 0, 5, 3, 0x20, 0, 0, 0}, le32(2), {1, 0, 2, 0, 0x30, 0, 0, 0, 33},
                               {3, 0, 4, 0, 0x40, 0, 0, 0, 20}}));

  ItemTransfer empty;
  EXPECT_EQ(wireOf(empty).size(), 63u);
}

TEST(DefsRpc, PopulatedPayloadsRoundTrip) {
  const ItemTransfer transfer = populatedTransfer();
  EXPECT_EQ(readAll<ItemTransfer>(wireOf(transfer)), transfer);

  DiscoveredLeveledListsData lists;
  lists.Lists.push_back({1, 2, 3, 4, {{5, 6, 7, FormType::Key}}});
  lists.Lists.push_back({8, 9, 10, 11, {}});
  EXPECT_EQ(readAll<DiscoveredLeveledListsData>(wireOf(lists)), lists);

  const DiscoveredCellSpawnersData spawners{ParentCellKind::Interior, 0, 0,
                                            {{1, 2, {3, 4, 5}, 6, -7}, {8, 9, {10, 11, 12}, 13, 14}}};
  EXPECT_EQ(readAll<DiscoveredCellSpawnersData>(wireOf(spawners)), spawners);
  EXPECT_EQ(wireOf(spawners).size(), 13u + 2 * 28);
}

// Counts come from the peer: a count the remaining bytes cannot hold ends in the reader's invalid
// data error without reserving for it; a negative count is refused as an argument.
TEST(DefsRpc, ListCountsAreBoundedByTheRemainingBytes) {
  // The counts miss by little or by a lot: two spawners need 56 bytes and get 55, three entries
  // need 27 and get 26. For actors, 1 << 28 records of 20 bytes come to more than 32 bits can
  // hold, so a size computed in 32 bits would wrap.
  const struct {
    const char* name;
    Bytes bytes;
    std::function<void(const Bytes&)> read;
  } cases[] = {
      {"spawners", cat({{1}, le32(0), le32(0), le32(INT32_MAX)}),
       [](const Bytes& b) { readAll<DiscoveredCellSpawnersData>(b); }},
      {"spawners one short", cat({{1}, le32(0), le32(0), le32(2), Bytes(28 * 2 - 1, 0)}),
       [](const Bytes& b) { readAll<DiscoveredCellSpawnersData>(b); }},
      {"actors", cat({le32(36), le32(1 << 28)}), [](const Bytes& b) { readAll<DiscoveredCellActorsData>(b); }},
      {"lists", le32(INT32_MAX), [](const Bytes& b) { readAll<DiscoveredLeveledListsData>(b); }},
      {"entries", cat({Bytes(10, 0), le32(3), Bytes(26, 0)}), [](const Bytes& b) { readAll<LeveledListData>(b); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.read(c.bytes), Halyard::InvalidDataException) << c.name;

  EXPECT_THROW(readAll<DiscoveredLeveledListsData>(le32(-1)), Halyard::ArgumentOutOfRangeException);
  EXPECT_THROW(readAll<DiscoveredCellActorsData>(cat({le32(36), le32(INT32_MIN)})),
               Halyard::ArgumentOutOfRangeException);
}

TEST(DefsRpc, AForgedCountReplacesThePreviousListWithWhatWasRead) {
  DiscoveredCellSpawnersData into;
  into.Spawners.push_back({});
  into.Spawners.push_back({});
  // One whole spawner of the promised INT32_MAX, then the packet ends.
  const Bytes bytes = cat({{1}, le32(0), le32(0), le32(INT32_MAX), Bytes(28 + 5, 0)});
  Halyard::Core::ByteReader r(bytes.data(), bytes.size());
  EXPECT_THROW(into.Deserialize(r), Halyard::InvalidDataException);
  // Two old spawners went in and one came out, so the old list was dropped before the 28-byte
  // record was added. The five bytes after it make no second spawner.
  EXPECT_EQ(into.Spawners.size(), 1u);
  EXPECT_LE(into.Spawners.capacity(), 2u) << "no room reserved beyond what the bytes could hold";
}

TEST(DefsRpc, RecordsReadBeforeAFailureStay) {
  // Two lists promised, the second one cut short inside its entries.
  DiscoveredLeveledListsData lists;
  lists.Lists.push_back({1, 2, 3, 4, {{5, 6, 7, FormType::Key}}});
  lists.Lists.push_back({8, 9, 10, 11, {{5, 6, 7, FormType::Key}}});
  Bytes bytes = wireOf(lists);
  // Cuts the last byte of the second list's single nine-byte entry; the first list stays whole.
  bytes.pop_back();
  DiscoveredLeveledListsData into;
  Halyard::Core::ByteReader r(bytes.data(), bytes.size());
  EXPECT_THROW(into.Deserialize(r), Halyard::InvalidDataException);
  ASSERT_EQ(into.Lists.size(), 1u);
  EXPECT_EQ(into.Lists[0], lists.Lists[0]);
}

TEST(DefsRpc, EveryTruncationFails) {
  const Bytes full = wireOf(populatedTransfer());
  // Stops one short of the full size, since the full encoding must succeed.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(readAll<ItemTransfer>(prefix), Halyard::Exception) << n;
  }
}

}  // namespace
