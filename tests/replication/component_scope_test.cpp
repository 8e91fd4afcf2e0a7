/*
 * Checks the exact bytes, dirty bits and change ticks of the scope components. The usual path is
 * to set fields, write a snapshot or delta, compare it with bytes spelled out by hand, and read it
 * into a fresh component. A snapshot carries the fields whether marked or not, while a delta
 * starts with the dirty mask and carries the marked ones. The last test adds a store of ticks,
 * which lets a newer local field win over an incoming one.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <type_traits>

#include "server/replication/scope_components.hpp"
#include "server/replication/scope_components_mirror.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay {
namespace {

using Api::Idents::AreaId;
using Api::Idents::CellId;
using Api::Idents::FullCellId;
using Api::Idents::PlayerId;
using Core::ByteReader;
using Core::ByteWriter;
using Testing::bytesOf;
using Testing::FakeChangeTrackingStore;
using Bytes = std::vector<std::uint8_t>;

TEST(ScopeComponents, RegistrationOrderGivesTheFirstFourNetworkedIds) {
  using Order = DefaultNetworkedComponentRegistrationOrder;
  static_assert(std::tuple_size_v<Order> == 4);
  static_assert(std::is_same_v<std::tuple_element_t<0, Order>, PlayerScopeComponent>);
  static_assert(std::is_same_v<std::tuple_element_t<1, Order>, AreaScopeComponent>);
  static_assert(std::is_same_v<std::tuple_element_t<2, Order>, CellScopeComponent>);
  static_assert(std::is_same_v<std::tuple_element_t<3, Order>, EmptyScopeDeletionComponent>);
  EXPECT_EQ(AreaScopeComponent::ChangeComponent::ComponentKey, "AreaScopeComponent.ChangeComponent");
  EXPECT_EQ(sizeof(Hly::ECS::Components::CellScopeComponent), sizeof(CellScopeComponent));
}

TEST(ScopeComponents, AreaSnapshotIsTheWireStringThenTheMasterVarint) {
  AreaScopeComponent area;
  area.Area(AreaId("Varnhal", false));
  EXPECT_EQ(area._dirtyMask, 0x01);
  ByteWriter w;
  area.Serialize(w);
  EXPECT_EQ(bytesOf(w), (Bytes{7, 0, 'V', 'a', 'r', 'n', 'h', 'a', 'l', 0x00}));

  AreaScopeComponent copy;
  ByteReader r(w.bytes());
  copy.Deserialize(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(copy.Area(), area.Area());
  EXPECT_EQ(copy._dirtyMask, 0x01);  // the master arrived as 0, which is no change
  EXPECT_EQ(copy.GetIndexedValue(), area.Area());
}

TEST(ScopeComponents, CellAndMasterTravelInFieldOrder) {
  CellScopeComponent cell;
  cell.Cell(FullCellId(AreaId("A", false), CellId("c", true)));
  cell.Master(PlayerId(300));
  ByteWriter w;
  cell.WriteDelta(w);
  // Mask 0x03 marks both fields. 300 is 2 * 128 + 44, so its varint is 44 with the continuation
  // bit (0xAC), then 2.
  EXPECT_EQ(bytesOf(w), (Bytes{0x03, 1, 0, 'A', 1, 2, 'c', 0xAC, 0x02}));  // ASCII UTF-16 goes compact
  CellScopeComponent copy;
  ByteReader r(w.bytes());
  copy.ReadDelta(r);
  EXPECT_EQ(copy.Cell(), cell.Cell());
  EXPECT_EQ(copy.Master(), PlayerId(300));
}

TEST(ScopeComponents, PlayerSaveStateDeltaCarriesOnlyTheMarkedFields) {
  PlayerSaveStateComponent state;
  state.Value16(300);
  state.Value8(9);
  state.MaskB(NetworkedComponentMask{}.With(NetworkedComponentId(65)));
  state.ClearDirty();
  state.SetValue8Dirty();
  state.SetMaskBDirty();
  ByteWriter w;
  state.WriteDelta(w);
  // Mask 0x0A is bits 1 and 3, Value8 and MaskB. Component id 65 is 8 * 8 + 1, so it lands as bit
  // 1, value 0x02, in byte 8 of the 32-byte mask.
  Bytes expected{0x0A, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  expected.resize(2 + 32, 0);
  EXPECT_EQ(bytesOf(w), expected);

  ByteWriter snapshot;
  state.Serialize(snapshot);
  EXPECT_EQ(snapshot.size(), 2u + 1u + 32u + 32u);  // VarUShort 300 takes two bytes
  EXPECT_EQ(snapshot.data()[0], 0xAC);
  EXPECT_EQ(snapshot.data()[1], 0x02);
}

TEST(ScopeComponents, OnlyTheByteOneReadsAsTrue) {
  for (auto [byte, expected] : {std::pair{0, false}, {1, true}, {2, false}, {255, false}}) {
    EmptyScopeDeletionComponent c;
    const std::uint8_t data[] = {static_cast<std::uint8_t>(byte)};
    ByteReader r(data, 1);
    c.Deserialize(r);
    EXPECT_EQ(c.KeepWhenEmpty(), expected) << byte;
  }
  EmptyScopeDeletionComponent c;
  c._keepWhenEmpty = 2;  // written into shared memory by the other side
  ByteWriter w;
  c.Serialize(w);
  // The writer turns a raw non-zero byte into 1. Sent as 2, it would read as false at the other
  // end, since the reader accepts 1 alone.
  EXPECT_EQ(bytesOf(w), Bytes{1});
}

TEST(ScopeComponents, TrackedDeltaKeepsANewerLocalMasterAndStillAppliesTheArea) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<AreaScopeComponent::ChangeComponent>(7);
  ticks.MasterLastChanged = 50;

  AreaScopeComponent sender;
  sender.Area(AreaId("North", false));
  sender.Master(PlayerId(4));
  ByteWriter w;
  sender.WriteDelta(w);

  AreaScopeComponent local;
  local.Master(PlayerId(2));
  local.ClearDirty();
  {
    // 40 is the tick compared and stamped: Master's 50 is newer, so the local value stays, while
    // Area, never stamped, is applied and gets 40. The skipped Master is still read from the
    // delta, or atEnd would fail.
    auto scope = ComponentWriteContext::EnterServerApplyDelta(60, 40, &store);
    ByteReader r(w.bytes());
    local.ReadDeltaTracking(r, 7);
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(local.Area(), AreaId("North", false));
  EXPECT_EQ(local.Master(), PlayerId(2));
  EXPECT_EQ(local._dirtyMask, 0x01);
  EXPECT_EQ(ticks.AreaLastChanged, 40u);
  EXPECT_EQ(ticks.MasterLastChanged, 50u);
}

}  // namespace
}  // namespace Halyard::Relay
