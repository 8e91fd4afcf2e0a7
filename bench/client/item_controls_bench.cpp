// The container control on the fake older engine, its KSR tick called on the benchmark's thread:
// a full census and reconcile of a 200-stack container that already matches its list (the apply
// flag cleared every tick, as the leveled-item roll hook does), and SetDesiredItems handed the list
// it already holds; and the equipment pass over 20 pawns of 50 stacks each that match their lists.
// "allocs/op" counts heap allocations per iteration after a warm-up.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "bench/support/smoke.hpp"
#include "client/controls/ContainerControl.h"
#include "client/controls/EquipmentControl.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "hly/standin/ue4ss.h"
#include "tests/support/controls/FakeControls.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeInventory.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"

namespace {

using hly::test::FakeInventory;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using Keel::Control::ContainerControl;
using Keel::Control::ContainerItem;

constexpr std::uint32_t kChest = 0x0001A000;
constexpr std::uint32_t kFirstItem = 0x00030000;

// 200 stacks: 100 plain forms in the base container, 100 forms with an instance health in the
// reference's inventory changes; the desired list names all of them.
struct World {
  GameImageBuilder image{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine{image};
  FakeInventory inventory{engine};
  Keel::Core::KsrThreadGate gate;
  std::vector<ContainerItem> items;
  void* chest = nullptr;

  explicit World(std::uint32_t stacks) {
    engine.Install();
    inventory.Install(image);
    image.Seal();
    Keel::Core::RecordGameModule();
    void* base = engine.AddBaseForm(0x00020000, FakeKsrEngine::kTypeContainer);
    chest = engine.AddReference(kChest, base);
    for (std::uint32_t i = 0; i < stacks; ++i) {
      void* form = engine.AddBaseForm(kFirstItem + i, 40);
      if (i % 2 == 0) {
        engine.SetBaseContainerCount(base, form, 3);
        items.push_back({kFirstItem + i, 3, -1.0f, -1.0f});
      } else {
        engine.AddStackToChange(engine.AddInventoryChange(chest, form, 1), 1, 40.0f + static_cast<float>(i));
        items.push_back({kFirstItem + i, 1, 40.0f + static_cast<float>(i), -1.0f});
      }
    }
    engine.SetRecording(false);
  }
};

void BM_ContainerCensusAndReconcileUnchanged(benchmark::State& state) {
  const auto stacks = Halyard::Bench::sizeOr<std::uint32_t>(200, 8);
  World world(stacks);
  ContainerControl control(world.gate);
  control.SetDesiredItems(kChest, world.items);
  control.KsrTick();
  if (world.inventory.OpCount() != 0) state.SkipWithError("the container did not match its list");
  control.ClearApplyFlag(kChest);
  control.KsrTick();  // the scratch tables reach their size
  const auto before = Halyard::Bench::g_allocations.load();
  for (auto _ : state) {
    control.ClearApplyFlag(kChest);
    control.KsrTick();
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(Halyard::Bench::g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["stacks"] = static_cast<double>(stacks);
  if (world.inventory.OpCount() != 0) state.SkipWithError("an unchanged container was changed");
}
BENCHMARK(BM_ContainerCensusAndReconcileUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ContainerSetDesiredItemsUnchanged(benchmark::State& state) {
  const auto stacks = Halyard::Bench::sizeOr<std::uint32_t>(200, 8);
  World world(stacks);
  ContainerControl control(world.gate);
  control.SetDesiredItems(kChest, world.items);
  const auto before = Halyard::Bench::g_allocations.load();
  for (auto _ : state) control.SetDesiredItems(kChest, world.items);
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(Halyard::Bench::g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["items"] = static_cast<double>(stacks);
}
BENCHMARK(BM_ContainerSetDesiredItemsUnchanged);

// 20 NPC actors, each with 25 plain stacks in inventory changes and 25 with an instance health, one
// of them worn; every pawn applies a list equal to what it holds.
void BM_EquipmentPassUnchanged(benchmark::State& state) {
  namespace ue = hly::standin::ue;
  const auto pawns = Halyard::Bench::sizeOr<std::uint32_t>(20, 2);
  const auto stacks = Halyard::Bench::sizeOr<std::uint32_t>(50, 4);
  ue::Reset();
  ue::SetGameThread();
  GameImageBuilder image{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine{image};
  FakeInventory inventory{engine};
  engine.Install();
  inventory.Install(image);
  image.ObjectArrayBlock();
  image.Seal();
  Keel::Core::RecordGameModule();
  ue::WorldBuilder world;
  auto* pawnClass = world.Class(world.Package(u"/Script/Game"), u"PairedPawn", nullptr);
  void* npc = engine.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
  for (std::uint32_t i = 0; i < stacks; ++i) engine.AddBaseForm(kFirstItem + i, 20);
  Keel::Core::KsrThreadGate gate;
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::FPropertyAccessor properties(cache);
  hly::test::FakeSpawnControl spawns;
  hly::test::FakeContainerControl containers;
  Keel::Control::EquipmentControl control(properties, spawns, containers, gate);
  for (std::uint32_t p = 0; p < pawns; ++p) {
    void* actor = engine.AddActor(0x0001E000 + p, npc);
    Keel::Control::EquipmentSnapshot snapshot;
    for (std::uint32_t i = 0; i < stacks; ++i) {
      void* form = engine.FindForm(kFirstItem + i);
      void* entry = engine.AddInventoryChange(actor, form, i % 2 == 0 ? 2 : 0);
      if (i % 2 == 0) {
        snapshot.Items.push_back({kFirstItem + i, 2, 0, -1.0f, -1.0f});
      } else {
        engine.AddStackToChange(entry, 1, 50.0f + static_cast<float>(i), -1.0f, i == 1);
        snapshot.Items.push_back({kFirstItem + i, 1, static_cast<std::uint8_t>(i == 1 ? 1 : 0), 50.0f + static_cast<float>(i), -1.0f});
      }
    }
    auto* pawn = world.Object(pawnClass, u"Pawn" + std::u16string(1, static_cast<char16_t>(u'A' + p)));
    control.RegisterPawn(pawn, 0x0001E000 + p, false);
    control.SetDesiredEquipment(pawn, snapshot, false);
  }
  engine.SetRecording(false);
  control.KsrTick();
  control.KsrTick();
  if (inventory.OpCount() != 0) state.SkipWithError("the pawns did not match their lists");
  const auto before = Halyard::Bench::g_allocations.load();
  for (auto _ : state) control.KsrTick();
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(Halyard::Bench::g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["pawns"] = static_cast<double>(pawns);
  state.counters["stacks"] = static_cast<double>(stacks);
  if (inventory.OpCount() != 0) state.SkipWithError("an unchanged pawn was changed");
  ue::Reset();
}
BENCHMARK(BM_EquipmentPassUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
