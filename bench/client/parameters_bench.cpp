// One tracked pawn's mirrored parameters, the shape of a movement entry (97 parameters: pointer
// values on the pawn and its components, function-backed values, debounced bools, bool and offset
// properties of anim objects behind object sources, and twelve tag collections), each forced and
// then read back every tick: the per-pawn cost of a post-tick apply and refresh, and heap
// allocations per tick once warm. Goal: <= 5 us per pawn per tick, no allocation. The movement
// control's own post-tick is measured over a whole entry as well.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "bench/support/movement_rig.hpp"
#include "client/controls/AnimationControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementControl.h"
#include "client/controls/ParameterSources.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "hly/standin/ue4ss.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/PawnWorld.h"

using Halyard::Bench::g_allocations;

namespace {

namespace ue = hly::standin::ue;
using namespace Keel::Control;
using Brig::Unreal::FGameplayTag;
using Brig::Unreal::FGameplayTagContainer;
using RC::Unreal::FName;

struct Vec3 {
  double X = 0, Y = 0, Z = 0;
  bool operator==(const Vec3&) const = default;
};

// Plain pawn and component memory the pointer sources read and write.
struct PawnMemory {
  // One element backs each pointer-sourced parameter, so the array lengths have to match the loop
  // bounds in BM_PawnPostTick. The sources keep the addresses of these elements, which means a
  // PawnMemory must stay in place while its parameters are in use.
  float floats[22] = {};
  Vec3 vectors[8] = {};
  Vec3 location, rotation;
  std::uint16_t flags = 0;
  // Containers 0 to 2 are shared by a tag parameter and a parent-tag parameter each; containers 3
  // to 5 back a tag parameter only.
  FGameplayTagContainer tags[6] = {};
};

using TagSource = ArrayRefParamSource<FGameplayTag, GameplayTagsSource<PtrSource<FGameplayTagContainer>>>;
using ParentSource = ArrayRefParamSource<FGameplayTag, ParentTagsSource<PtrSource<FGameplayTagContainer>>>;
using LayerTagSource =
    ArrayRefParamSource<FGameplayTag, GameplayTagsSource<UnrealPropertyOffsetSource<FGameplayTagContainer>>>;

struct PawnParams {
  // Parameters of one type share a list, so the tick loops call Apply and Refresh on the concrete
  // type. Holding them by unique_ptr keeps each parameter at a fixed heap address while its list
  // grows.
  std::vector<std::unique_ptr<ForcedParam<float, PtrSource<float>>>> floats;
  std::vector<std::unique_ptr<ForcedParam<Vec3, PtrSource<Vec3>>>> vectors;
  std::vector<std::unique_ptr<ForcedParam<Vec3, FuncSource<Vec3>>>> functions;
  std::vector<std::unique_ptr<DebouncedFuncParam>> debounced;
  std::vector<std::unique_ptr<ForcedParam<bool, UnrealBoolPropertySource<GCCacheHelperSource*>>>> bools;
  std::vector<std::unique_ptr<ForcedParam<float, UnrealPropertyOffsetSource<float>>>> layerFloats;
  std::vector<std::unique_ptr<ForcedCollectionParam<FGameplayTag, TagSource>>> tags;
  std::vector<std::unique_ptr<ForcedCollectionParam<FGameplayTag, ParentSource>>> parents;
  std::vector<std::unique_ptr<ForcedCollectionParam<FGameplayTag, LayerTagSource>>> layerTags;

  // With the setup below this is 22 + 8 + 4 + 3 + 20 + 28 + 6 + 3 + 3 = 97. A new list has to be
  // added both here and in Tick, or the reported count and the measured work drift apart.
  std::size_t Count() const {
    return floats.size() + vectors.size() + functions.size() + debounced.size() + bools.size() + layerFloats.size() +
           tags.size() + parents.size() + layerTags.size();
  }
  template <typename List>
  static void Tick(List& list, double dt) {
    // The whole list is applied before any of it is refreshed. Where two parameters of a list
    // share memory, as the function-backed ones do, both writes are done before either value is
    // read back.
    for (auto& p : list) p->Apply(dt);
    for (auto& p : list) p->Refresh(dt);
  }
  void Tick(double dt) {
    Tick(floats, dt);
    Tick(vectors, dt);
    Tick(functions, dt);
    Tick(debounced, dt);
    Tick(bools, dt);
    Tick(layerFloats, dt);
    // Tags complete their apply and refresh before parents start, although the first three of each
    // work on the same containers.
    Tick(tags, dt);
    Tick(parents, dt);
    Tick(layerTags, dt);
  }
};

void BM_PawnPostTick(benchmark::State& state) {
  // The library may call a benchmark function several times with different iteration counts, so
  // each call builds its world from a reset state and tears it down again.
  ue::Reset();
  ue::SetGameThread();
  // Object sources check liveness through the engine's object array, which lives in the game image.
  std::optional<hly::test::GameImageBuilder> image(std::in_place, hly::test::ImagePlacement::Anywhere);
  image->ObjectArrayBlock();
  image->Seal();
  // The global base has to point at this image while object sources are in use, because their
  // liveness check goes through the object array inside it.
  Keel::Core::g_GameBase = image->Base();
  ue::WorldBuilder build;
  RC::Unreal::UObject* engine = build.Package(u"/Script/Engine");
  std::vector<ue::PropertySpec> layerProps;
  static const char16_t* kBools[] = {u"B0", u"B1", u"B2", u"B3", u"B4", u"B5", u"B6", u"B7", u"B8", u"B9",
                                     u"B10", u"B11", u"B12", u"B13", u"B14", u"B15", u"B16", u"B17", u"B18", u"B19"};
  static const char16_t* kFloats[] = {u"F0",  u"F1",  u"F2",  u"F3",  u"F4",  u"F5",  u"F6",  u"F7",  u"F8",  u"F9",
                                      u"F10", u"F11", u"F12", u"F13", u"F14", u"F15", u"F16", u"F17", u"F18", u"F19",
                                      u"F20", u"F21", u"F22", u"F23", u"F24", u"F25", u"F26", u"F27"};
  for (const char16_t* name : kBools) layerProps.push_back({name, ue::PropertyKind::Bool});
  for (const char16_t* name : kFloats) layerProps.push_back({name, ue::PropertyKind::Float});
  // The property is sized 32 * 6 = 192 bytes, room for six tag containers at a 32-byte stride. The
  // teardown steps through the same memory as an array of FGameplayTagContainer, so the stride
  // must equal that type's size.
  layerProps.push_back({u"Tags", ue::PropertyKind::Struct, -1, 0x01, nullptr, nullptr, ue::PropertyKind::Int32,
                        ue::PropertyKind::Int32, 32 * 6});
  RC::Unreal::UObject* layer = build.Object(build.Class(engine, u"AnimLayer", nullptr, layerProps), u"Layer");
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::FPropertyAccessor properties(cache);
  // Each object-backed source stores the address of this helper, so it has to outlive the
  // parameters. Declaring it, and the pawn memory, ahead of params gives that order at scope exit
  // too.
  GCCacheHelperSource layerSource([layer] { return layer; });

  PawnMemory pawn;
  PawnParams params;
  for (int i = 0; i < 22; ++i) {
    params.floats.push_back(std::make_unique<ForcedParam<float, PtrSource<float>>>(PtrSource<float>{&pawn.floats[i]}, true));
  }
  for (int i = 0; i < 8; ++i) {
    params.vectors.push_back(std::make_unique<ForcedParam<Vec3, PtrSource<Vec3>>>(PtrSource<Vec3>{&pawn.vectors[i]}, true));
  }
  // Four parameters cover two vectors, so the first and third both write location and the second
  // and fourth both write rotation. They are all forced to the same value later, so the shared
  // targets never receive competing writes.
  for (Vec3* at : {&pawn.location, &pawn.rotation, &pawn.location, &pawn.rotation}) {
    // The lambdas copy the pointer because the loop variable is gone by the time they run.
    params.functions.push_back(std::make_unique<ForcedParam<Vec3, FuncSource<Vec3>>>(
        FuncSource<Vec3>{[at](FuncSource<Vec3>&) { return *at; }, [at](FuncSource<Vec3>&, const Vec3& v) { *at = v; }},
        true));
  }
  // All three parameters read and write bit 0 of the same flags word. Forcing true on flags 0
  // gives 0 | 1 = 1, which the getter reads back as true; forcing false clears that bit and leaves
  // the other fifteen alone. The cast is there because the expression is computed as int.
  for (int i = 0; i < 3; ++i) {
    params.debounced.push_back(std::make_unique<DebouncedFuncParam>(
        [&pawn]() -> std::optional<bool> { return (pawn.flags & 1) != 0; },
        [&pawn](bool v) { pawn.flags = static_cast<std::uint16_t>(v ? pawn.flags | 1 : pawn.flags & ~1); }, 0.6));
  }
  for (const char16_t* name : kBools) {
    // The property is looked up by name once, during setup, and the result is stored in the
    // source, which keeps this search out of the timed loop.
    params.bools.push_back(std::make_unique<ForcedParam<bool, UnrealBoolPropertySource<GCCacheHelperSource*>>>(
        UnrealBoolPropertySource<GCCacheHelperSource*>{&layerSource, properties.FindBoolProperty(layer, name)}, true));
  }
  for (const char16_t* name : kFloats) {
    params.layerFloats.push_back(std::make_unique<ForcedParam<float, UnrealPropertyOffsetSource<float>>>(
        UnrealPropertyOffsetSource<float>{&layerSource, properties.GetOffset(layer, name)}, true));
  }
  const std::int64_t tagsOffset = properties.GetOffset(layer, HLY_W("Tags"));
  const FGameplayTag a{FName(u"Actor.State.Moving", RC::Unreal::FNAME_Add)}, b{FName(u"Actor.Action.Casting", RC::Unreal::FNAME_Add)}, c{FName(u"Input.State.Run", RC::Unreal::FNAME_Add)};
  // Each pass adds three collections: the tags and the parent tags of one pawn container, and the
  // tags of one container inside the layer object. The layer containers used lie at tagsOffset +
  // 0, + 32 and + 64.
  for (int i = 0; i < 3; ++i) {
    params.tags.push_back(std::make_unique<ForcedCollectionParam<FGameplayTag, TagSource>>(TagSource{{{&pawn.tags[i]}}}, true));
    params.parents.push_back(
        std::make_unique<ForcedCollectionParam<FGameplayTag, ParentSource>>(ParentSource{{{&pawn.tags[i]}}}, true));
    params.layerTags.push_back(std::make_unique<ForcedCollectionParam<FGameplayTag, LayerTagSource>>(
        LayerTagSource{{{&layerSource, tagsOffset + 32 * i}}}, true));
  }
  // Three more tag parameters over containers 3 to 5 bring the collections to 9 + 3 = 12.
  for (int i = 0; i < 3; ++i) {
    params.tags.push_back(std::make_unique<ForcedCollectionParam<FGameplayTag, TagSource>>(TagSource{{{&pawn.tags[3 + i]}}}, true));
  }
  // 97 parameters, as a tracked pawn's entry.
  for (auto& p : params.floats) p->Forced = 1.5f;
  for (auto& p : params.vectors) p->Forced = Vec3{1, 2, 3};
  for (auto& p : params.functions) p->Forced = Vec3{4, 5, 6};
  // The three debounced parameters share one bit, so they must be forced to the same value, or
  // each would overwrite the one before it.
  for (auto& p : params.debounced) p->Forced = true;
  for (auto& p : params.bools) p->Forced = true;
  for (auto& p : params.layerFloats) p->Forced = 0.25f;
  // The lambda is generic because the three lists hold different parameter types. Collections have
  // an engaged flag next to the forced list, and both are set here, whereas the scalar parameters
  // above are only assigned a value.
  auto forceTags = [&](auto& list) {
    for (auto& p : list) {
      p->Forced = {a, b, c};
      p->ForcedEngaged = true;
    }
  };
  forceTags(params.tags);
  forceTags(params.parents);
  forceTags(params.layerTags);
  for (int i = 0; i < 10; ++i) params.Tick(0.016);  // warm: tags in place, vectors at capacity

  // Taken after the warm-up, so allocations made by setup and by the first ten ticks stay out of
  // the result.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    params.Tick(0.016);
    // Makes the compiler treat memory as observed after each tick, so the stores into the pawn
    // cannot be dropped or merged across iterations.
    benchmark::ClobberMemory();
  }
  state.counters["parameters"] = static_cast<double>(params.Count());
  // Average over the timed loop: 500 allocations in 1,000 iterations would show as 0.5. It is
  // computed before the teardown, so nothing done there can enter the figure.
  state.counters["allocations_per_tick"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  for (auto& container : pawn.tags) {
    RC::Unreal::FMemory::Free(container.GameplayTags.Data);
    RC::Unreal::FMemory::Free(container.ParentTags.Data);
  }
  // Same address arithmetic as the layer tag sources: the object's start plus the offset of its
  // Tags property.
  auto* layerTagsMemory = reinterpret_cast<FGameplayTagContainer*>(reinterpret_cast<std::uint8_t*>(layer) + tagsOffset);
  // Covers all six containers of the property, though parameters target only the first three. Only
  // GameplayTags is freed because no parent-tag parameter points into the layer. Clearing each
  // container keeps freed pointers out of the object's memory.
  for (int i = 0; i < 6; ++i) {
    RC::Unreal::FMemory::Free(layerTagsMemory[i].GameplayTags.Data);
    layerTagsMemory[i] = {};
  }
  // The parameters go first, while the layer object and the image behind its liveness check still
  // exist.
  params = {};
  image.reset();
  // Cleared so that the next benchmark does not start with the address of a destroyed image.
  Keel::Core::g_GameBase = 0;
  ue::Reset();
}
BENCHMARK(BM_PawnPostTick)->Unit(benchmark::kMicrosecond);

// The movement control's own post-tick over a puppet's entry in the fake pawn world: every value
// forced as the animation and transform sync systems force them, written into the pawn and its
// animation objects and read back, through the real sources, mirrored actions and engine calls.
void BM_MovementControlOnPostTick(benchmark::State& state) {
  ue::Reset();
  ue::SetGameThread();
  std::optional<hly::test::GameImageBuilder> image(std::in_place, hly::test::ImagePlacement::Anywhere);
  image->ObjectArrayBlock();
  image->Seal();
  Keel::Core::g_GameBase = image->Base();
  {
    // The inner scope destroys the rig and the builder before the image is released below.
    ue::WorldBuilder build;
    build.Package(u"/Script/Engine");
    Halyard::Bench::MovementRig rig(build);
    hly::test::PawnWorld& world = rig.world;
    MovementControl& movement = *rig.movement;
    hly::test::PawnWorld::Parts parts = rig.Track(u"Puppet", 0xFF000A01);
    // A reference to the control's own entry for this pawn, so the forced values set below are the
    // ones OnPostTick works on.
    MovementControl::ActorControlEntry& e = rig.EntryOf(parts.Pawn);

    const FGameplayTag a{FName(u"Actor.State.Moving", RC::Unreal::FNAME_Add)}, b{FName(u"Actor.Action.Casting", RC::Unreal::FNAME_Add)}, c{FName(u"Input.State.Run", RC::Unreal::FNAME_Add)};
    e.Location.Forced = EngineVector{1, 2, 3};
    e.Rotation.Forced = EngineRotator{0, 90, 0};
    e.ControlRotation.Forced = EngineRotator{0, 45, 0};
    e.UseControllerRotationYaw.Forced = true;
    // A braced list of pointers needs a single element type, so the loops group parameters by type
    // as well as by value.
    for (auto* p : {&e.ControlInputVector, &e.LastControlInputVector, &e.LookAtPoint, &e.DirectionalAxis, &e.Velocity,
                    &e.Acceleration}) {
      p->Forced = EngineVector{0.5, 0.25, 0};
    }
    for (auto* p : {&e.TurnInPlaceAngleThreshold, &e.ActorForwardPoseOffset, &e.YawRotationDelta,
                    &e.DirectionalAxisLength, &e.AnalogInputModifier}) {
      p->Forced = 0.75f;
    }
    for (auto* p : {&e.UseRotationSpeedCurve, &e.WantsToRun, &e.OrientRotationToMovement, &e.UseControllerDesiredRotation}) {
      p->Forced = true;
    }
    e.RotationRate.Forced = EngineRotator{0, 360, 0};
    e.CurrentGait.Forced = FName(u"Run", RC::Unreal::FNAME_Add);
    // The flags agree with the Run gait and WantsToRun set above, so the entry describes one
    // consistent running state.
    e.StateFlags.Forced = kStateIsRunning;
    e.CombatStance.Forced = false;
    e.AnimAction.Forced = 0;
    e.WeaponDrawn.Forced = false;
    e.CompWeaponDrawn.Forced = false;
    for (auto* p : {&e.IsMoving, &e.CanUseOrientationWarping, &e.IsStartCompleted, &e.CanFootLock, &e.AttackingRequest,
                    &e.CastingRequest, &e.RecoilingRequest, &e.DodgingRequest, &e.AnimIsStaggered, &e.CanExitBlock,
                    &e.CanExitAttack, &e.IsUsingFullBody, &e.ForceExitEquip}) {
      p->Forced = false;
    }
    for (auto* p : {&e.CurrentOrientationAngle, &e.StartPoseAlpha, &e.LeanPoseAlpha, &e.LeanVertical, &e.LeanHorizontal,
                    &e.UpperBodyAngle, &e.HorizontalSpeed, &e.VerticalSpeed, &e.StrideScale, &e.ClampedAxis,
                    &e.MinMaxForwardAngle, &e.MinMaxBackwardAngle, &e.CombatLeanVertical, &e.CombatLeanHorizontal,
                    &e.StandingLocomotionSpeed, &e.StandingLocomotionPlayRate, &e.SneakingLocomotionSpeed,
                    &e.SneakingLocomotionPlayRate}) {
      p->Forced = 0.5f;
    }
    e.StrideDirection.Forced = EngineVector{1, 0, 0};
    // All nine layer classes are forced to null, so no actual anim layer class passes through
    // these parameters.
    for (auto* p : {&e.SpellCastAnimLayerClass, &e.BlockAnimLayerClass, &e.RecoilAnimLayerClass, &e.StaggerAnimLayerClass,
                    &e.DodgeAnimLayerClass, &e.GetUpAnimLayerClass, &e.InAirAnimLayerClass, &e.TorchAnimLayerClass,
                    &e.ShieldHandPoseAnimLayerClass}) {
      p->Forced = nullptr;
    }
    auto forceTags = [&](auto& param) {
      param.Forced = {a, b, c};
      param.ForcedEngaged = true;
    };
    // Six containers, each with a tag and a parent-tag parameter, give twelve collections. The
    // cleanup mirrors this by freeing two arrays in each of six containers.
    forceTags(e.GameplayTags);
    forceTags(e.GameplayParentTags);
    forceTags(e.AnimTags);
    forceTags(e.AnimParentTags);
    forceTags(e.LastAnimTags);
    forceTags(e.LastAnimParentTags);
    forceTags(e.AttackingTags);
    forceTags(e.AttackingParentTags);
    forceTags(e.BlockingTags);
    forceTags(e.BlockingParentTags);
    forceTags(e.EquipUnequipTags);
    forceTags(e.EquipUnequipParentTags);
    e.MeleeAttack.Forced = MovementControl::MeleeAttackData{true, nullptr, 0, 1.0f, false, false};
    e.Montage.Forced = MovementControl::MontageData{};
    for (int i = 0; i < 10; ++i) movement.OnPostTick(parts.Pawn);  // warm: tags in place, vectors at capacity

    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
      movement.OnPostTick(parts.Pawn);
      benchmark::ClobberMemory();
    }
    state.counters["allocations_per_tick"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    // Finds the container by property name, frees both of its arrays and then empties it, because
    // the object holding it lives on until the enclosing scope ends.
    auto freeTags = [](UObject* object, const char16_t* name, hly::test::PawnWorld& w) {
      auto* tags = w.Field<FGameplayTagContainer>(object, name);
      RC::Unreal::FMemory::Free(tags->GameplayTags.Data);
      RC::Unreal::FMemory::Free(tags->ParentTags.Data);
      *tags = {};
    };
    // Three of the containers belong to the pawn and the other three to its anim object, so each
    // name has to be looked up on the right one.
    for (const char16_t* name : {u"GameplayTags", u"AnimTags", u"LastAnimTags"}) freeTags(parts.Pawn, name, world);
    for (const char16_t* name : {u"AttackingTags", u"BlockingTags", u"EquipUnequipTags"}) freeTags(parts.Anim, name, world);
  }
  image.reset();
  Keel::Core::g_GameBase = 0;
  ue::Reset();
}
BENCHMARK(BM_MovementControlOnPostTick)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so this benchmark links as an executable of its own.
BENCHMARK_MAIN();
