/*
 * Pins down the text, equality and hash of the id value types. Number ids hash to their own value,
 * area and cell ids take equality and hash from the string they wrap, and a full cell id combines
 * the hashes of its two parts. Persistent ids wrap a Guid but print and parse as 32 plain hex
 * digits. The tests share no fixture or state, so they can run in any order.
 */
#include "server/store/world/world_ids.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "native/errors.hpp"

using namespace Halyard::Api::Idents;
using Halyard::Api::ECS::Components::PersistentIdComponent;
using Halyard::Api::ECS::Values::PersistentId;
using Halyard::Core::Guid;

TEST(WorldIds, NumberIdsTextAndHash) {
  // Id 0 is the server and also the default value, so a PlayerId that was not set compares equal
  // to PlayerId::Server. 65535 is the upper end of the two bytes.
  const std::vector<std::pair<PlayerId, std::string>> players = {
      {PlayerId(0), "PlayerId.Server"}, {PlayerId(1), "PlayerId[1]"}, {PlayerId(65535), "PlayerId[65535]"}};
  for (const auto& [id, text] : players) {
    EXPECT_EQ(id.ToString(), text);
    EXPECT_EQ(id.GetHashCode(), id.value());
  }
  EXPECT_EQ(PlayerId::Server, PlayerId());
  EXPECT_TRUE(PlayerId::Server.isServer());
  // These two have the same bytes in swapped order (01 00 and 00 01), so an equality that ignores
  // byte position would fail here.
  EXPECT_NE(PlayerId(1), PlayerId(256));
  EXPECT_EQ(ArchetypeId(0).ToString(), "ArchetypeId[0]");
  EXPECT_EQ(ArchetypeId(255).ToString(), "ArchetypeId[255]");
  EXPECT_EQ(ArchetypeId(7).GetHashCode(), 7u);
}

TEST(WorldIds, PlayerIdIsTwoLittleEndianBytesWithoutAlignment) {
  struct Packed {
    std::uint8_t before;
    PlayerId id;
  };
  // A member aligned to two bytes would move to offset 2 and make the struct 4 bytes long. Size 3
  // shows there is no padding.
  static_assert(sizeof(Packed) == 3 && offsetof(Packed, id) == 1);
  const PlayerId id(0x1234);
  std::uint8_t raw[2];
  std::memcpy(raw, &id, 2);
  EXPECT_EQ(raw[0], 0x34);
  EXPECT_EQ(raw[1], 0x12);
}

TEST(WorldIds, AreaAndCellTextForms) {
  EXPECT_EQ(AreaId().ToString(), "AreaId.Invalid");
  EXPECT_EQ(CellId().ToString(), "CellId.Invalid");
  // The second argument selects UTF-16 (true) or UTF-8 (false). Empty UTF-8 text is the same value
  // as a default id and so prints as Invalid.
  EXPECT_EQ(AreaId("", false), AreaId());
  EXPECT_EQ(AreaId("", false).ToString(), "AreaId.Invalid");
  // The empty UTF-16 text has form byte 1: a different, printable id.
  EXPECT_NE(AreaId("", true), AreaId());
  EXPECT_EQ(AreaId("", true).ToString(), "AreaId[]");
  EXPECT_EQ(CellId("", true).ToString(), "CellId[]");
  EXPECT_EQ(AreaId("L_TestSpace", true).ToString(), "AreaId[L_TestSpace]");
  EXPECT_EQ(CellId("3,-4", false).ToString(), "CellId[3,-4]");
  EXPECT_EQ(FullCellId(AreaId("L_TestSpace", true), CellId("3,-4", true)).ToString(),
            "FullCellId[AreaId[L_TestSpace], CellId[3,-4]]");
  EXPECT_EQ(FullCellId().ToString(), "FullCellId[AreaId.Invalid, CellId.Invalid]");
}

TEST(WorldIds, AreaEqualityAndHashFollowTheString) {
  const AreaId utf8("Varnhal", false);
  const AreaId utf16("Varnhal", true);
  // The form is part of the value: the same letters in UTF-8 and UTF-16 are two different ids.
  EXPECT_NE(utf8, utf16);
  EXPECT_NE(utf8.GetHashCode(), utf16.GetHashCode());
  EXPECT_EQ(utf8.GetHashCode(), utf8.Value.GetHashCode());
  EXPECT_EQ(AreaId(utf8.Value), utf8);
  // A fixed number ties down the hash function itself; the comparisons above would still hold if
  // it changed.
  EXPECT_EQ(CellId("abc", false).GetHashCode(), 192635423u);
}

TEST(WorldIds, FullCellIdHashIsOrderSensitive) {
  const FullCellId ab(AreaId("a", true), CellId("b", true));
  const FullCellId ba(AreaId("b", true), CellId("a", true));
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab.GetHashCode(), ba.GetHashCode());
  // Multiplying the area hash before the xor is what makes order count. A plain xor would give (a,
  // b) and (b, a) the same hash.
  EXPECT_EQ(ab.GetHashCode(), (ab.Area.GetHashCode() * 397u) ^ ab.Cell.GetHashCode());
  EXPECT_EQ(ab, FullCellId(AreaId("a", true), CellId("b", true)));
  EXPECT_NE(ab, FullCellId(AreaId("a", true), CellId("b", false)));
  // Wrapping arithmetic: a large area hash still combines in 32 bits.
  const FullCellId wide(AreaId(std::string(100, 'z'), true), CellId("0,0", true));
  // The expected value multiplies in 64 bits and then keeps the low 32, which equals an unsigned
  // 32-bit product that wraps.
  EXPECT_EQ(wide.GetHashCode(),
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide.Area.GetHashCode()) * 397u) ^
                wide.Cell.GetHashCode());
}

TEST(WorldIds, IdsAreMapKeys) {
  std::unordered_map<FullCellId, int> cells;
  cells[FullCellId(AreaId("a", true), CellId("1,1", true))] = 1;
  cells[FullCellId(AreaId("a", true), CellId("1,2", true))] = 2;
  EXPECT_EQ(cells.at(FullCellId(AreaId("a", true), CellId("1,2", true))), 2);
  std::unordered_map<PlayerId, int> players{{PlayerId(3), 3}};
  EXPECT_EQ(players.count(PlayerId(3)), 1u);
}

TEST(WorldIds, PersistentIdTextHashAndParse) {
  EXPECT_EQ(PersistentId().ToString(), "PersistentId[" + std::string(32, '0') + "]");
  EXPECT_TRUE(PersistentId().isEmpty());
  const PersistentId id = PersistentId::parse("00112233445566778899aabbccddeeff");
  EXPECT_EQ(id.ToString(), "PersistentId[00112233445566778899aabbccddeeff]");
  // The xor of the four 32-bit words of the Guid as laid out in little-endian memory: 4455 and
  // 6677 form 0x66774455, and the last eight bytes are reversed in groups of four. The result is
  // 0x22222222.
  EXPECT_EQ(id.GetHashCode(), 0x00112233u ^ 0x66774455u ^ 0xBBAA9988u ^ 0xFFEEDDCCu);
  EXPECT_EQ(id, PersistentId(Guid::parse("00112233-4455-6677-8899-aabbccddeeff")));
  // Exactly 32 hex digits are accepted. The rows have dashes, braces, 31 digits and a leading
  // space.
  for (const char* bad : {"00112233-4455-6677-8899-aabbccddeeff", "{00112233445566778899aabbccddeeff}",
                          "0011223344556677889aabbccddeeff", " 00112233445566778899aabbccddeeff"}) {
    EXPECT_THROW(PersistentId::parse(bad), Halyard::FormatException) << bad;
  }
  const PersistentIdComponent component{id};
  // The component is indexed by the id itself, so entities can be looked up by it.
  EXPECT_EQ(component.GetIndexedValue(), id);
}
