// The game thread's per-frame costs of the sync systems and the hook control: one sync pass over 100
// networked actors (vitals, attributes, transform and animation, each actor a pawn with a tracked
// movement entry), in either direction, whole and one system at a time, with the real attribute
// control reading every actor value through the pawn's pairing component (real:1) or with its test
// double (real:0); and ProcessEvent with and without the hook control's and a difficulty-style
// callback pair, 50 actors tracked. The hook figures are per call; the added cost is the difference
// of the two.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "bench/support/movement_rig.hpp"
#include "bench/support/smoke.hpp"
#include "client/controls/AttributeControl.h"
#include "client/controls/HookControl.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/sync/AnimationSyncSystem.h"
#include "client/sync/AttributesSyncSystem.h"
#include "client/sync/TransformSyncSystem.h"
#include "client/sync/VitalsSyncSystem.h"
#include "hly/standin/ue4ss.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

namespace ue = hly::standin::ue;
using namespace Hly::ECS::Components;
using RC::Unreal::UObject;

// Answers every question the same way, as the managed policy would for a remote or a local entity.
class FixedPolicy final : public Hly::MappingPolicy {
 public:
  explicit FixedPolicy(bool gameToData) : gameToData_(gameToData) {}
  bool ShouldEcsCopyToGame(std::uint32_t, void*) const override { return !gameToData_; }
  bool CanSetFromApi(std::uint32_t, void*) const override { return false; }
  bool ShouldGameCopyToEcs(std::uint32_t, void*) const override { return gameToData_; }
  bool ShouldEcsCopyToGameForEntity(std::uint32_t, std::uint32_t) const override { return false; }
  bool CanSetFromApiForEntity(std::uint32_t, std::uint32_t) const override { return false; }
  bool ShouldGameCopyToEcsForEntity(std::uint32_t, std::uint32_t) const override { return false; }

 private:
  bool gameToData_;
};

struct World {
  hly::test::GameImageBuilder image{hly::test::ImagePlacement::Anywhere};
  ue::WorldBuilder build;
  RC::Unreal::UObject* engine = nullptr;
  World() {
    ue::Reset();
    ue::SetGameThread();
    image.ObjectArrayBlock();
    image.Seal();
    Keel::Core::g_GameBase = image.Base();
    engine = build.Package(u"/Script/Engine");
    Hly::State::ForgetLocalPlayerPawn();
  }
  ~World() {
    Keel::Core::g_GameBase = 0;
    ue::Reset();
  }
  std::u16string Name(const char16_t* stem, int i) { return stem + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'a' + i / 26); }
};

// The systems of a pass, as bits of the benchmark's second argument (15: all four).
enum SyncPassSystem : int { kPassVitals = 1, kPassAttributes = 2, kPassTransform = 4, kPassAnimation = 8 };

// A game value as the entry's refresh after the pawn's tick leaves it: the last read moves to
// Previous, the new one becomes Current.
template <class P, class V>
void SyncBenchGameReads(P& param, const V& value) {
  param.Previous = param.Current;
  param.Current = value;
}

// The game's side of the actor values: the pawn's reference and pairing components, whose script
// functions answer every id (modified: the moving value plus the id; base: 100).
struct ActorValueSide {
  RC::Unreal::UClass* RefClass = nullptr;
  RC::Unreal::UClass* ValuesClass = nullptr;
  RC::Unreal::UClass* PawnBase = nullptr;  // the pawn class's parent, holding the two components
  const float* Value = nullptr;
  long Reads = 0;

  ActorValueSide(ue::WorldBuilder& build, const float& value) : Value(&value) {
    UObject* script = build.Package(u"/Script/Game");
    RefClass = build.Class(script, u"KSRRefComponent", nullptr, {{u"FormIDInstance", ue::PropertyKind::UInt32}});
    ValuesClass = build.Class(script, u"ActorValuesPairingComponent", nullptr);
    for (const char16_t* fn : {u"GetFloatModifiedActorValue", u"GetFloatBaseActorValue"}) {
      const bool base = std::u16string(fn) == u"GetFloatBaseActorValue";
      build.Function(ValuesClass, fn, {{u"Id", ue::PropertyKind::UInt8}, {u"ReturnValue", ue::PropertyKind::Float}},
                     [this, base](UObject*, void* parms) {
                       ++Reads;
                       auto* p = static_cast<std::uint8_t*>(parms);
                       const float answer = base ? 100.0f : *Value + static_cast<float>(p[0]);
                       std::memcpy(p + 4, &answer, 4);
                     },
                     u"ReturnValue");
    }
    PawnBase = build.Class(script, u"PairedCharacterBase", nullptr,
                           {{u"KSRRefComponent", ue::PropertyKind::Object, -1, 0x01, RefClass},
                            {u"ActorValuesPairingComponent", ue::PropertyKind::Object, -1, 0x01, ValuesClass}});
  }
  // Gives a pawn its two components, the reference's form id `refId`.
  void Pair(ue::WorldBuilder& build, Brig::Unreal::FPropertyAccessor& properties, UObject* pawn, std::uint32_t refId) {
    UObject* ref = build.Object(RefClass, u"Ref", pawn);
    properties.SetObjectValue(pawn, HLY_W("KSRRefComponent"), ref);
    std::memcpy(properties.GetValuePtr(ref, HLY_W("FormIDInstance")), &refId, 4);
    properties.SetObjectValue(pawn, HLY_W("ActorValuesPairingComponent"), build.Object(ValuesClass, u"Values", pawn));
  }
};

void BM_SyncPass100Actors(benchmark::State& state) {
  const bool gameToData = state.range(0) != 0;
  const int systems = static_cast<int>(state.range(1));
  const bool real = state.range(2) != 0;
  World world;
  auto* actorClass = world.build.Class(world.engine, u"Actor", nullptr);
  world.build.Object(world.build.Class(world.build.Package(u"/Game/Player"), u"BP_CorvalePlayerCharacter_C", actorClass),
                     u"Player");
  const int actors = Halyard::Bench::sizeOr(100, 4);
  float value = 10;
  ActorValueSide side(world.build, value);
  Halyard::Bench::MovementRig rig(world.build, side.PawnBase);
  hly::test::FakeCorvaleAttributeControl fakeAttributes;
  fakeAttributes.OnGetFloatModifiedActorValue = [&](UObject*, std::uint32_t id) { return value + static_cast<float>(id); };
  fakeAttributes.OnGetFloatBaseActorValue = [&](UObject*, std::uint32_t) { return 100.0f; };
  // The real control, tracking the NPC pawns the spawn control announces; its KSR job never runs here,
  // so the writes a pass queues stay pending as they would between two KSR ticks.
  hly::test::FakeSpawnControl attributeSpawns;
  Keel::Control::ActorAddedCallback npcAdded;
  attributeSpawns.OnAddActorAddedCallback = [&](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
    if (type == Keel::Control::ActorTypeId::Npc) npcAdded = std::move(callback);
  };
  Keel::Core::KsrThreadGate attributeGate;
  Keel::Control::CorvaleAttributeControl realAttributes(rig.properties, rig.functions, attributeSpawns, *rig.movement,
                                                         nullptr, attributeGate);
  Keel::Control::Contract::CorvaleAttributeControl& attributes =
      real ? static_cast<Keel::Control::Contract::CorvaleAttributeControl&>(realAttributes) : fakeAttributes;
  FixedPolicy policy(gameToData);
  Hly::MappingPolicy* slot = &policy;
  Keel::Core::KsrThreadGate gate;
  Brig::Unreal::UClassCache classes;
  Hly::ECS::Systems::VitalsSyncSystem vitalsSystem(attributes, slot, gate);
  Hly::ECS::Systems::AttributesSyncSystem attributesSystem(attributes, *rig.movement, slot);
  Hly::ECS::Systems::TransformSyncSystem transformSystem(*rig.movement, slot);
  Hly::ECS::Systems::AnimationSyncSystem animationSystem(classes, *rig.movement, slot);
  Hly::ECS::Systems::VitalsSyncSystem::NativeBinding vitalsBlock{};
  Hly::ECS::Systems::AttributesSyncSystem::NativeBinding attributesBlock{};
  Hly::ECS::Systems::TransformSyncSystem::NativeBinding transformBlock{};
  Hly::ECS::Systems::AnimationSyncSystem::NativeBinding animationBlock{};
  vitalsSystem.GetNativeBinding(&vitalsBlock);
  attributesSystem.GetNativeBinding(&attributesBlock);
  transformSystem.GetNativeBinding(&transformBlock);
  animationSystem.GetNativeBinding(&animationBlock);

  using Quenby::Native::LowLevel::AllocatorKind;
  struct Entity {
    Hly::ECS::MetadataComponent metadata{};
    MappingComponent mapping{};
    VitalsComponent vitals{};
    EffectsAttributesComponent effects{};
    SkillAttributesComponent skills{};
    SocialAttributesComponent social{};
    TransformComponent transform{};
    std::unique_ptr<LocalInterpolationComponent<TransformComponent>> transformInterpolation{
        new LocalInterpolationComponent<TransformComponent>{}};
    AnimationMovementComponent movement{};
    AnimationStateComponent animState;
    std::unique_ptr<LocalInterpolationComponent<AnimationMovementComponent>> animInterpolation{
        new LocalInterpolationComponent<AnimationMovementComponent>{}};
    LocalAnimationComponent local{};
    Keel::Control::MovementControl::ActorControlEntry* entry = nullptr;

    std::vector<NativeList<SequencedSample>*> Samples() {
      return {&animState._animActionSamples, &animState._castingRequestSamples, &animState._meleeMontageSamples};
    }
    std::vector<NativeList<NativeString256>*> Tags() {
      return {&animState._gameplayTags, &animState._animTags,     &animState._lastAnimTags,
              &animState._attackingTags, &animState._blockingTags, &animState._equipUnequipTags};
    }
  };
  std::vector<Entity> entities(static_cast<std::size_t>(actors));
  for (int i = 0; i < actors; ++i) {
    Entity& e = entities[static_cast<std::size_t>(i)];
    const std::uint32_t refId = 0xFF000A01 + static_cast<std::uint32_t>(i);
    e.mapping.Actor = rig.Track(world.Name(u"Npc_", i), refId).Pawn;
    e.entry = &rig.EntryOf(e.mapping.Actor);
    side.Pair(world.build, rig.properties, e.mapping.Actor, refId);
    npcAdded(e.mapping.Actor, refId, true);
    for (AttributeDictionaryComponent* c :
         {static_cast<AttributeDictionaryComponent*>(&e.effects), static_cast<AttributeDictionaryComponent*>(&e.skills),
          static_cast<AttributeDictionaryComponent*>(&e.social)}) {
      c->_attribute.TryCreate(AllocatorKind::Cpp);
    }
    // The data of an actor another client owns holds every id of its tables and the vitals.
    if (!gameToData) {
      for (auto [c, ids] : {std::pair{static_cast<AttributeDictionaryComponent*>(&e.effects),
                                      Hly::ECS::Systems::AttributesSyncSystem::EffectIds()},
                            std::pair{static_cast<AttributeDictionaryComponent*>(&e.skills),
                                      Hly::ECS::Systems::AttributesSyncSystem::SkillIds()},
                            std::pair{static_cast<AttributeDictionaryComponent*>(&e.social),
                                      Hly::ECS::Systems::AttributesSyncSystem::SocialIds()}}) {
        for (std::uint8_t id : ids) c->_attribute.Set(id, 20.0f + static_cast<float>(id));
      }
      e.vitals._hp = e.vitals._magicka = e.vitals._fatigue = 80;
      e.vitals._hpBase = e.vitals._magickaBase = e.vitals._fatigueBase = 100;
    }
    std::memset(static_cast<void*>(&e.animState), 0, sizeof e.animState);
    for (auto* list : e.Samples()) *list = NativeList<SequencedSample>(8, AllocatorKind::Cpp);
    for (auto* list : e.Tags()) *list = NativeList<NativeString256>(8, AllocatorKind::Cpp);
    // Two ticks: every parameter read twice, so the last read and the one before agree, as on a
    // pawn that has been ticking.
    for (int tick = 0; tick < 2; ++tick) rig.movement->OnPostTick(e.mapping.Actor);
  }
  std::uint64_t frame = 0;
  // Heap allocations once warm: counted from the tenth pass on (the first ones fill the data and the
  // control's pending lists).
  constexpr std::uint64_t kWarmPasses = 10;
  std::uint64_t allocationsWarm = Halyard::Bench::g_allocations.load();
  for (auto _ : state) {
    if (frame == kWarmPasses) allocationsWarm = Halyard::Bench::g_allocations.load();
    // Every fourth frame the game's values move, so reads find changes as well as none; the
    // interpolated data moves with them.
    const bool moving = ++frame % 4 == 0;
    value = moving ? value + 0.5f : value;
    const double step = static_cast<double>(frame / 4 % 64);
    for (std::size_t i = 0; i < entities.size(); ++i) {
      Entity& e = entities[i];
      if (gameToData && (systems & kPassTransform) != 0) {
        // The transform rows as the hooks' view of the entry holds them.
        auto& seen = static_cast<Keel::Control::ActorControlEntry&>(*e.entry);
        seen.Location.Current = {100 + step * 8, 200, 50};
        seen.Location.HasCurrent = true;
        seen.Rotation.Current = {0, step * 2, 0};
        seen.Rotation.HasCurrent = true;
      }
      if (gameToData && (systems & kPassAnimation) != 0) {
        Keel::Control::MovementControl::ActorControlEntry& g = *e.entry;
        const Keel::Control::EngineVector velocity{step * 4, 1, 0};
        SyncBenchGameReads(g.Velocity, velocity);
        SyncBenchGameReads(g.Acceleration, Keel::Control::EngineVector{step, 0, 0});
        SyncBenchGameReads(g.ControlRotation, Keel::Control::EngineRotator{0, step * 2, 0});
        SyncBenchGameReads(g.HorizontalSpeed, static_cast<float>(step * 4));
        SyncBenchGameReads(g.CurrentOrientationAngle, static_cast<float>(step));
        SyncBenchGameReads(g.LeanHorizontal, static_cast<float>(step) / 64.0f);
      }
      if (!gameToData && moving) {
        e.transformInterpolation->Current.Position[0] = static_cast<float>(100 + step * 8);
        e.transformInterpolation->Current.Rotation = static_cast<float>(step * 2);
        e.animInterpolation->Current._velocity = {static_cast<float>(step * 4), 1, 0};
        e.animInterpolation->Current._horizontalSpeed = static_cast<float>(step * 4);
      }
    }
    for (std::size_t i = 0; i < entities.size(); ++i) {
      Entity& e = entities[i];
      if ((systems & kPassVitals) != 0) vitalsBlock.Update(vitalsBlock.Context, &e.metadata, &e.mapping, &e.vitals, i);
      if ((systems & kPassAttributes) != 0) {
        attributesBlock.Update(attributesBlock.Context, &e.metadata, &e.mapping, &e.effects, &e.skills, &e.social, i);
      }
      if ((systems & kPassTransform) != 0) {
        transformBlock.Update(transformBlock.Context, &e.metadata, &e.mapping, e.transformInterpolation.get(),
                              &e.transform, i);
      }
      if ((systems & kPassAnimation) != 0) {
        animationBlock.Update(animationBlock.Context, &e.metadata, &e.mapping, e.animInterpolation.get(), &e.movement,
                              &e.animState, &e.local, i);
      }
    }
    benchmark::ClobberMemory();
  }
  const std::uint64_t warmPasses = frame > kWarmPasses ? frame - kWarmPasses : 1;
  state.counters["warm_allocs"] =
      static_cast<double>(Halyard::Bench::g_allocations.load() - allocationsWarm) / static_cast<double>(warmPasses);
  state.counters["actors"] = actors;
  // The actor value reads per pass: calls of the double, or script calls into the game for the real control.
  state.counters["value_reads"] = benchmark::Counter(
      real ? static_cast<double>(side.Reads)
           : static_cast<double>(fakeAttributes.GetFloatModifiedActorValueCalls.load() +
                                 fakeAttributes.GetFloatBaseActorValueCalls.load()),
      benchmark::Counter::kAvgIterations);
  for (Entity& e : entities) {
    e.effects._attribute.Dispose();
    e.skills._attribute.Dispose();
    e.social._attribute.Dispose();
    for (auto* list : e.Samples()) list->Dispose();
    for (auto* list : e.Tags()) list->Dispose();
  }
  gate.Shutdown();
  attributeGate.Shutdown();
}
BENCHMARK(BM_SyncPass100Actors)
    ->ArgNames({"gameToData", "systems", "real"})
    ->ArgsProduct({{1, 0}, {kPassVitals | kPassAttributes | kPassTransform | kPassAnimation, kPassVitals, kPassAttributes,
                            kPassTransform, kPassAnimation}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(Halyard::Bench::iterationsOr(5'000));

// ProcessEvent of an ordinary script function (mode 0), of ReceiveTick on a tracked actor with one
// callback (mode 1); arg 1 says whether the hook control and the difficulty-style pair are installed.
void BM_ProcessEvent(benchmark::State& state) {
  const bool tick = state.range(0) != 0;
  const bool hooked = state.range(1) != 0;
  World world;
  auto* actorClass = world.build.Class(world.engine, u"Actor", nullptr);
  auto* tickFn = world.build.Function(actorClass, u"ReceiveTick", {{u"DeltaSeconds", ue::PropertyKind::Float}});
  auto* otherFn = world.build.Function(actorClass, u"GetActorTimeDilation", {{u"ReturnValue", ue::PropertyKind::Float}});
  std::vector<UObject*> actors;
  const int tracked = Halyard::Bench::sizeOr(50, 2);
  for (int i = 0; i < tracked; ++i) actors.push_back(world.build.Object(actorClass, world.Name(u"Pawn_", i)));

  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::FPropertyAccessor properties(cache);
  Keel::ProcessEventCallbackRegistry registry;
  Keel::Control::HookControl hooks(properties, registry);
  int ticks = 0;
  if (hooked) {
    hooks.Install();
    const std::uint64_t group = hooks.CreateGroup();
    hooks.AddCallback(group, [&](UObject*) { ++ticks; });
    for (UObject* actor : actors) hooks.TrackActor(group, actor);
    // The difficulty control's shape: one name comparison before and after every call.
    const std::uint32_t damage = RC::Unreal::FName(HLY_W("ApplyDifficultyToDamage"), RC::Unreal::FNAME_Add).GetComparisonIndex();
    auto difficulty = [damage](UObject*, RC::Unreal::UFunction* fn, void*) {
      if (fn != nullptr && fn->GetNamePrivate().GetComparisonIndex() == damage) benchmark::DoNotOptimize(fn);
    };
    registry.AddPreCallback(difficulty);
    registry.AddPostCallback(difficulty);
  }
  float parms = 0.016f;
  std::size_t i = 0;
  for (auto _ : state) {
    UObject* actor = actors[i++ % actors.size()];
    actor->ProcessEvent(tick ? tickFn : otherFn, &parms);
  }
  state.counters["tracked"] = hooked ? tracked : 0;
  benchmark::DoNotOptimize(ticks);
}
BENCHMARK(BM_ProcessEvent)->ArgNames({"tick", "hooked"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Iterations(Halyard::Bench::iterationsOr(2'000'000));

}  // namespace

BENCHMARK_MAIN();
