/*
 * Pins the binary layout and calling behaviour of the records and function types of the mod
 * interface. The layout tests compare offsets and sizes with fixed numbers, and one compares a
 * filled event byte by byte. The call tests invoke small stubs through the delegate types; several
 * stubs store what they received in one shared global, which the test then compares with what it
 * sent. Tests that read that global reset it first, since it outlives each test.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/game/module/mod_interface.hpp"

using namespace Halyard::Relay::Server::Sdk::Interop;
using Halyard::Api::Idents::CellId;
using Halyard::Api::Idents::PlayerId;

namespace {

struct Field {
  const char* name;
  std::size_t offset;
};

#define HLY_SLOT(member) Field{#member, offsetof(HostInitParams, member)}

TEST(ModInterface, HostTableSlotOrder) {
  const Field slots[] = {
      HLY_SLOT(GetCurrentTime),        HLY_SLOT(Query),
      HLY_SLOT(CreateNetworkedEntity), HLY_SLOT(CreateNetworkedPlayerEntity),
      HLY_SLOT(CreateNetworkedAreaEntity), HLY_SLOT(CreateNetworkedCellEntity),
      HLY_SLOT(CreateLocalEntity),     HLY_SLOT(DeleteNetworkedEntity),
      HLY_SLOT(DeleteEntityTree),      HLY_SLOT(SetParent),
      HLY_SLOT(GetParent),             HLY_SLOT(GetChildren),
      HLY_SLOT(GetComponentSlot),      HLY_SLOT(SetComponent),
      HLY_SLOT(FindByIndex),           HLY_SLOT(QueryInScope),
      HLY_SLOT(CreateLocalEntityInScope), HLY_SLOT(CreateNetworkedEntityInScope),
      HLY_SLOT(IsEntityAlive),         HLY_SLOT(TryGetAreaScopeEntity),
      HLY_SLOT(CreateAreaScopeEntity), HLY_SLOT(TryGetCellScopeEntity),
      HLY_SLOT(CreateCellScopeEntity), HLY_SLOT(TryGetEntityCell),
      HLY_SLOT(TryGetEntityScope),     HLY_SLOT(GetComponentIdByName),
      HLY_SLOT(AddServerRpcMessageHandler), HLY_SLOT(RemoveServerRpcMessageHandler),
      HLY_SLOT(SendToOne),             HLY_SLOT(RegisterArchetype),
      HLY_SLOT(ModifyArchetype),       HLY_SLOT(ResolveArchetype),
      HLY_SLOT(AddArchetypeTag),       HLY_SLOT(AddPlayerEventHandler),
      HLY_SLOT(RemovePlayerEventHandler), HLY_SLOT(KickPlayer),
      HLY_SLOT(GetHalyardId),          HLY_SLOT(RotateCellMasters),
      HLY_SLOT(SubscribeServerEvents), HLY_SLOT(UnsubscribeServerEvents),
      HLY_SLOT(TryGetInternedId),      HLY_SLOT(TryResolveInternedId),
      HLY_SLOT(ReportUnresolvedInternedId),
  };
  // Stops the build when SlotCount and this list disagree, so the loop below cannot quietly leave
  // out a slot.
  static_assert(std::size(slots) == HostInitParams::SlotCount);
  // Each slot takes 8 bytes, so its position in the list fixes its offset: Query, at index 1, must
  // sit at 8. A slot inserted in the middle shifts the ones after it, and each of them fails by
  // name.
  for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i].offset, i * 8) << slots[i].name;
  // 43 slots of 8 bytes make 344, which also rules out a trailing member that has no row above.
  EXPECT_EQ(sizeof(HostInitParams), 344u);
}

TEST(ModInterface, OtherRecordLayouts) {
  const Field fields[] = {
      {"ModPointers.TickSystems", offsetof(ModPointers, TickSystems)},
      {"ModPointers.PostCreateEntityInit", offsetof(ModPointers, PostCreateEntityInit)},
      {"ModPointers.EntityDeleted", offsetof(ModPointers, EntityDeleted)},
      {"ModPointers.Seeders", offsetof(ModPointers, Seeders)},
      {"ModPointers.SeederCount", offsetof(ModPointers, SeederCount)},
      {"ModPointers.SeedScope", offsetof(ModPointers, SeedScope)},
  };
  const std::size_t expected[] = {0, 8, 16, 24, 32, 40};
  for (std::size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(fields[i].offset, expected[i]) << fields[i].name;
  EXPECT_EQ(sizeof(ModPointers), 48u);
  EXPECT_EQ(sizeof(AotInitParams), 280u);
  EXPECT_EQ(offsetof(AotInitParams, RegisterModComponent), 256u);
  EXPECT_EQ(offsetof(AotInitParams, GetComponentIdByName), 264u);
  EXPECT_EQ(offsetof(AotInitParams, AddArchetypeExtension), 272u);
  EXPECT_EQ(sizeof(SeederDescriptor), 257u);
  EXPECT_EQ(offsetof(SeederDescriptor, Name), 1u);
}

TEST(ModInterface, PlayerEventBytes) {
  PlayerEventData data;
  data.Kind = PlayerEventKind::Disconnected;
  data.Player = PlayerId(0xABCD);
  std::array<std::uint8_t, 16> guid{};
  for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<std::uint8_t>(0x10 + i);
  data.UserId = Guid(guid);
  // Byte 0 is the kind; bytes 1 and 2 are the player id, low byte first, so 0xABCD becomes CD AB;
  // byte 3 must be zero although the test does not set it; bytes 4 to 19 are the user id in the
  // order given.
  const std::uint8_t expected[20] = {2,    0xCD, 0xAB, 0,    0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                     0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  // ASSERT, because the memcmp below would read past the end of a smaller record.
  ASSERT_EQ(sizeof data, sizeof expected);
  EXPECT_EQ(std::memcmp(&data, expected, sizeof expected), 0);
}

struct Received {
  std::int64_t player = -1;
  AreaId area;
  FullCellId cell;
  PlayerEventData event;
};
Received got;

ByteFlag tryGetArea(AreaId areaId, RawEntity* entity) {
  got.area = areaId;
  // Overwrites the parameter after saving it. If the id were shared with the caller, the caller's
  // own value would change and the test would see it.
  areaId = AreaId("changed by the callee", false);
  entity->Id = 77;
  return 1;
}
RawEntity createCell(FullCellId cellId) {
  got.cell = cellId;
  cellId.Cell = CellId("changed", true);
  return RawEntity{5, 1, 0};
}
void kick(PlayerIdValue playerId) { got.player = playerId; }
Guid halyardId(PlayerIdValue playerId) {
  std::array<std::uint8_t, 16> bytes{};
  // Marks the first and the last byte, so 0x1234 gives 0x34 at 0 and 0x12 at 15, and both ends of
  // the returned 16 bytes can be checked.
  bytes[0] = static_cast<std::uint8_t>(playerId);
  bytes[15] = static_cast<std::uint8_t>(playerId >> 8);
  return Guid(bytes);
}
void onPlayerEvent(PlayerEventData data) { got.event = data; }
ByteFlag entityCell(std::int32_t entityId, FullCellId* cellId) {
  // A negative id, so the test also shows that the sign survives the call. For other ids the out
  // parameter is left alone.
  if (entityId != -5) return 0;
  *cellId = FullCellId(AreaId("A", false), CellId("C", false));
  return 1;
}

TEST(ModInterface, ScopeIdsTravelByValue) {
  got = {};
  const AreaId area("Northreach", false);
  RawEntity entity;
  const TryGetAreaScopeEntityDelegate tryGet = tryGetArea;
  EXPECT_EQ(tryGet(area, &entity), 1);
  EXPECT_EQ(entity.Id, 77);
  EXPECT_EQ(got.area, area);
  EXPECT_EQ(area, AreaId("Northreach", false));

  const FullCellId cell(AreaId("Northreach", true), CellId("Harbor", false));
  const CreateCellScopeEntityDelegate create = createCell;
  EXPECT_EQ(create(cell).Id, 5);
  EXPECT_TRUE(got.cell == cell);
  EXPECT_EQ(cell.Cell, CellId("Harbor", false));

  const TryGetEntityCellDelegate whereIs = entityCell;
  FullCellId out;
  EXPECT_EQ(whereIs(3, &out), 0);
  EXPECT_EQ(whereIs(-5, &out), 1);
  EXPECT_EQ(out.Cell, CellId("C", false));
}

TEST(ModInterface, PlayerIdsArriveZeroExtended) {
  got = {};
  const KickPlayerDelegate kickOne = kick;
  // 65535 has its top bit set in 16 bits, and sign extension would turn it into -1. That is also
  // the value got.player starts with, so the check catches both a wrong widening and a call that
  // never arrived.
  kickOne(PlayerId(65535).value());
  EXPECT_EQ(got.player, 65535);

  const GetHalyardIdDelegate idOf = halyardId;
  const Guid id = idOf(0x1234);
  EXPECT_EQ(id.bytes()[0], 0x34);
  EXPECT_EQ(id.bytes()[15], 0x12);

  PlayerEventData data;
  data.Kind = PlayerEventKind::Connected;
  data.Player = PlayerId(65535);
  const PlayerEventHandlerDelegate handler = onPlayerEvent;
  handler(data);
  EXPECT_EQ(std::memcmp(&got.event, &data, sizeof data), 0);
}

}  // namespace
