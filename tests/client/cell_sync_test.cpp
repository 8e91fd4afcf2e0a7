// The cell control on the fake older engine (the tracked references come from the spawn control's
// callbacks, their cells are read on the KSR thread) and the parent cell sync system over it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/controls/CellControl.h"
#include "client/sync/ParentCellSync.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace cell_sync_test {

using hly::test::FakeKsrEngine;
using Keel::Control::ActorTypeId;
using Keel::Control::ParentCellKind;
using Keel::Control::UObject;

UObject* ActorHandle(std::uintptr_t n) { return reinterpret_cast<UObject*>(0x1000 * n); }

class CellControlTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    KsrWorldFixture::SetUp();
    npcBase_ = engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
    space_ = engine_->AddWorldSpace(0x3C, "Saltmere");
  }
  void Added(ActorTypeId type, std::uintptr_t actor, std::uint32_t refId, bool spawnedByUs = false) {
    for (auto& callback : added_[type]) callback(ActorHandle(actor), refId, spawnedByUs);
  }
  void Removed(ActorTypeId type, std::uintptr_t actor) {
    for (auto& callback : removed_[type]) callback(ActorHandle(actor), 0, true);
  }
  void* Exterior(std::uint32_t id, std::int32_t x, std::int32_t y) {
    void* cell = engine_->AddCell(id, false, x, y);
    FakeKsrEngine::SetCellWorldSpace(cell, space_);
    return cell;
  }
  static void MoveTo(void* reference, void* cell) { FakeKsrEngine::Write<void*>(reference, FakeKsrEngine::kRefParentCell, cell); }

  hly::test::FakeControls controls_;
  std::map<ActorTypeId, std::vector<Keel::Control::ActorAddedCallback>> added_;
  std::map<ActorTypeId, std::vector<Keel::Control::ActorRemovedCallback>> removed_;
  std::vector<std::string> registrations_;
  bool wired_ = [this] {
    controls_.SpawnControl.OnAddActorAddedCallback = [this](ActorTypeId type, Keel::Control::ActorAddedCallback cb) {
      registrations_.push_back("added " + std::to_string(static_cast<int>(type)));
      added_[type].push_back(std::move(cb));
    };
    controls_.SpawnControl.OnAddActorRemovedCallback = [this](ActorTypeId type, Keel::Control::ActorRemovedCallback cb) {
      registrations_.push_back("removed " + std::to_string(static_cast<int>(type)));
      removed_[type].push_back(std::move(cb));
    };
    return true;
  }();
  Keel::Control::CorvaleCellControl cells_{gate_, controls_.SpawnControl};
  void* npcBase_ = nullptr;
  void* space_ = nullptr;
};

TEST_F(CellControlTest, TracksTheSpawnControlsActorsAndReadsTheirCellsEachTick) {
  EXPECT_EQ(registrations_, (std::vector<std::string>{"added 1", "added 2", "added 4", "removed 1", "removed 2",
                                                      "removed 4"}));
  void* outside = Exterior(0x501, 4, -7);
  void* cellar = engine_->AddCell(0x502, true);
  void* npc = engine_->AddActor(0x0A01, npcBase_, outside);
  engine_->AddActor(0x0A02, npcBase_, outside);    // a puppet this client spawned: not tracked
  engine_->AddActor(0x0A03, npcBase_, cellar);     // the other main character
  engine_->AddReference(0x0A04, npcBase_, cellar);  // a dropped item
  Added(ActorTypeId::Npc, 1, 0x0A01);
  Added(ActorTypeId::MainCharacter, 2, 0x0A02, true);
  Added(ActorTypeId::MainCharacter, 3, 0x0A03, false);
  Added(ActorTypeId::DroppedItem, 4, 0x0A04, true);
  Added(ActorTypeId::Flora, 5, 0x0A05);
  EXPECT_EQ(cells_.GetCellKind(0x0A01), 0) << "nothing read before the first tick";
  Frames(1);
  struct Case {
    std::uint32_t refId;
    ParentCellKind kind;
    bool grid;
    std::int32_t x, y;
  };
  const Case cases[] = {{0x0A01, ParentCellKind::Exterior, true, 4, -7},
                        {0x0A02, ParentCellKind::Unknown, false, 0, 0},
                        {0x0A03, ParentCellKind::Interior, false, 0, 0},
                        {0x0A04, ParentCellKind::Interior, false, 0, 0},
                        {0x0A05, ParentCellKind::Unknown, false, 0, 0},
                        {0x0BAD, ParentCellKind::Unknown, false, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(cells_.GetParentCellKind(c.refId), c.kind) << std::hex << c.refId;
    EXPECT_EQ(cells_.HasGridPosition(c.refId), c.grid) << std::hex << c.refId;
    EXPECT_EQ(cells_.GetCellX(c.refId), c.x) << std::hex << c.refId;
    EXPECT_EQ(cells_.GetCellY(c.refId), c.y) << std::hex << c.refId;
  }
  // Into a cellar: interior, no grid, the old coordinates kept.
  MoveTo(npc, cellar);
  Frames(1);
  EXPECT_EQ(cells_.GetParentCellKind(0x0A01), ParentCellKind::Interior);
  EXPECT_FALSE(cells_.HasGridPosition(0x0A01));
  EXPECT_EQ(cells_.GetCellX(0x0A01), 4);
  EXPECT_EQ(cells_.GetCellY(0x0A01), -7);
  // Removed by actor: the reference's record goes; the untracked puppet's removal changes nothing.
  Removed(ActorTypeId::MainCharacter, 2);
  Removed(ActorTypeId::Npc, 1);
  EXPECT_EQ(cells_.GetParentCellKind(0x0A01), ParentCellKind::Unknown);
  EXPECT_EQ(cells_.GetParentCellKind(0x0A03), ParentCellKind::Interior);
}

// A reference without a parent cell logs once until it has one again; references flagged 0x820
// never do. A reference whose form is gone keeps its last answer.
TEST_F(CellControlTest, AMissingParentCellIsLoggedOncePerLoss) {
  void* outside = Exterior(0x601, 1, 2);
  void* drifter = engine_->AddActor(0x0B01, npcBase_, nullptr);
  void* quiet = engine_->AddActor(0x0B02, npcBase_, nullptr);
  FakeKsrEngine::Write<std::uint16_t>(quiet, 0x0C, 0x0020);
  Added(ActorTypeId::Npc, 1, 0x0B01);
  Added(ActorTypeId::Npc, 2, 0x0B02);
  Frames(5);
  const std::string line = "0|[ParentCell] Failed to get parent cell for refId 0x00000B01";
  EXPECT_EQ(Lines(), std::vector<std::string>{line});
  MoveTo(drifter, outside);
  Frames(2);
  EXPECT_EQ(cells_.GetParentCellKind(0x0B01), ParentCellKind::Exterior);
  MoveTo(drifter, nullptr);
  Frames(3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(cells_.GetParentCellKind(0x0B01), ParentCellKind::Exterior) << "kind and grid keep their values";
  EXPECT_TRUE(cells_.HasGridPosition(0x0B01));
  engine_->Remove(drifter);
  Frames(1);
  EXPECT_EQ(cells_.GetCellX(0x0B01), 1);
}

// A reference removed while the refresh reads the engine (outside the lock) is not written back.
TEST_F(CellControlTest, AReferenceRemovedDuringARefreshStaysRemoved) {
  void* outside = Exterior(0x701, 3, 3);
  engine_->AddActor(0x0C01, npcBase_, outside);
  engine_->AddActor(0x0C02, npcBase_, outside);
  Added(ActorTypeId::Npc, 1, 0x0C01);
  Added(ActorTypeId::Npc, 2, 0x0C02);
  engine_->OnLookup([this](std::uint32_t id) {
    if (id == 0x0C01) cells_.OnActorRemoved(ActorHandle(1));
  });
  Frames(1);
  engine_->OnLookup({});
  EXPECT_EQ(cells_.GetParentCellKind(0x0C01), ParentCellKind::Unknown);
  EXPECT_FALSE(cells_.HasGridPosition(0x0C01));
  EXPECT_EQ(cells_.GetParentCellKind(0x0C02), ParentCellKind::Exterior);
}

// --- the parent cell sync system over a cell control double ---

class ParentCellSync : public hly::test::ClientFixture {
 protected:
  static Hly::ECS::MetadataComponent Owned(std::uint32_t id, std::uint16_t owner) {
    Hly::ECS::MetadataComponent metadata{};
    metadata.NetId = {id, owner};
    metadata.Owner = owner;
    return metadata;
  }
  void Answer(ParentCellKind kind, bool grid = false, std::int32_t x = 0, std::int32_t y = 0) {
    cells_.OnGetCellKind = [kind](std::uint32_t) { return static_cast<std::uint8_t>(kind); };
    cells_.OnHasGridPosition = [grid](std::uint32_t) { return grid; };
    cells_.OnGetCellX = [x](std::uint32_t) { return x; };
    cells_.OnGetCellY = [y](std::uint32_t) { return y; };
  }
  void Update(Hly::ECS::MetadataComponent metadata, std::uint32_t refId, Hly::ECS::ParentCellComponent& cell,
              int times = 1) {
    Hly::ECS::Components::LocalRefIdComponent ref{refId};
    Hly::ECS::Systems::ParentCellSyncSystem::NativeBinding binding{};
    system_.GetNativeBinding(&binding);
    for (int i = 0; i < times; ++i) binding.Update(binding.Context, &metadata, &ref, &cell, 0x0000000900000042ull);
  }
  Hly::SessionStateBlock session_{};
  hly::test::FakeCorvaleCellControl cells_;
  Hly::ECS::Systems::ParentCellSyncSystem system_{session_, cells_};
};

// Locally owned entities get their reference's cell: the kind always, the grid only for exteriors;
// bits only for fields that change. Other players' entities are neither written nor counted.
TEST_F(ParentCellSync, WritesTheCellOfLocallyOwnedEntitiesOnly) {
  session_.LocalPlayerId = 3;
  struct Step {
    ParentCellKind kind;
    bool grid;
    std::int32_t x, y;
    std::uint8_t dirty, expectKind;
    std::int32_t expectX, expectY;
  };
  const Step steps[] = {
      {ParentCellKind::Exterior, true, 5, -2, 0x07, 2, 5, -2},
      {ParentCellKind::Exterior, true, 5, -2, 0x00, 2, 5, -2},  // unchanged: no bit
      {ParentCellKind::Exterior, true, 6, -2, 0x02, 2, 6, -2},
      {ParentCellKind::Interior, false, 0, 0, 0x01, 1, 6, -2},  // an interior keeps the grid
      {ParentCellKind::Unknown, false, 0, 0, 0x01, 0, 6, -2},
      {ParentCellKind::Unknown, false, 0, 0, 0x00, 0, 6, -2},   // already unknown: no bit
  };
  Hly::ECS::ParentCellComponent cell{};
  for (const Step& step : steps) {
    Answer(step.kind, step.grid, step.x, step.y);
    cell._dirtyMask = 0;
    Update(Owned(0x11, 3), 0x0A01, cell);
    EXPECT_EQ(cell._dirtyMask, step.dirty) << int(step.kind);
    EXPECT_EQ(cell._kind, step.expectKind);
    EXPECT_EQ(cell._x, step.expectX);
    EXPECT_EQ(cell._y, step.expectY);
  }
  Hly::ECS::ParentCellComponent other{};
  Answer(ParentCellKind::Exterior, true, 1, 1);
  Update(Owned(0x12, 4), 0x0A02, other);
  EXPECT_EQ(other._dirtyMask, 0);
  EXPECT_EQ(other._kind, 0);
  Answer(ParentCellKind::Unknown);
  Update(Owned(0x12, 4), 0x0A02, other, 6001);
  EXPECT_TRUE(Lines().empty()) << "never counted";
  Update(Owned(0x13, 3), 0, other);
  EXPECT_EQ(other._dirtyMask, 0) << "no reference: not touched";
}

// Stuck entities warn on the 6001st update in that state and every 6000 after; one counter serves
// both states and starts again once a cell is known.
TEST_F(ParentCellSync, EntitiesStuckWithoutAReferenceOrACellWarnEverySixThousandUpdates) {
  session_.LocalPlayerId = 3;
  Hly::ECS::ParentCellComponent cell{};
  const std::string noRef = "3|Entity RawEntity[66] with NetworkId[PlayerId[3], 33] still has no refId after "
                            "6000 ticks, its actor spawn looks stuck";
  const std::string noCell =
      "3|Entity RawEntity[66] with NetworkId[PlayerId[3], 33] still has no known cell after 6000 ticks";
  Answer(ParentCellKind::Unknown);
  Update(Owned(33, 3), 0, cell, 6000);
  EXPECT_TRUE(Lines().empty());
  Update(Owned(33, 3), 0, cell);
  EXPECT_EQ(Lines(), std::vector<std::string>{noRef});
  Update(Owned(33, 3), 0x0A01, cell, 6000);  // now a reference, still no cell: the same counter
  EXPECT_EQ(Lines(), (std::vector<std::string>{noRef, noCell}));
  Answer(ParentCellKind::Interior);
  Update(Owned(33, 3), 0x0A01, cell);
  Answer(ParentCellKind::Unknown);
  ClearLines();
  Update(Owned(33, 3), 0x0A01, cell, 6000);
  EXPECT_TRUE(Lines().empty()) << "the counter started again";
  Update(Owned(33, 3), 0x0A01, cell);
  EXPECT_EQ(Lines(), std::vector<std::string>{noCell});
}

}  // namespace cell_sync_test
