// Parameters over game values: forced values written once or every tick, engine tag arrays forced
// as sets, debounced bools, object sources that retry once a second, and engine array growth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/controls/ParameterSources.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ReflectionCache.h"
#include "tests/client/EngineWorldFixture.h"

namespace {

namespace ue = hly::standin::ue;
using namespace Keel::Control;
using Brig::Unreal::FGameplayTag;
using Brig::Unreal::FGameplayTagContainer;
using RC::Unreal::FName;

using TagParam = ForcedCollectionParam<FGameplayTag, ArrayRefParamSource<FGameplayTag, GameplayTagsSource<PtrSource<FGameplayTagContainer>>>>;

FGameplayTag Tag(const char16_t* name) { return {FName(name, RC::Unreal::FNAME_Add)}; }

// Copies the names in storage order, so comparisons against the result check the order of the
// elements as well as their presence.
std::vector<std::u16string> Names(const FGameplayTagContainer::TagArray& array) {
  std::vector<std::u16string> out;
  for (std::int32_t i = 0; i < array.ArrayNum; ++i) out.push_back(array.Data[i].TagName.ToString());
  return out;
}

// An engine tag container whose arrays are engine memory, freed with the test.
struct OwnedContainer {
  FGameplayTagContainer tags{};
  // The data pointers are read here, at the end, because an Add in the test may have moved an
  // array to a new allocation.
  ~OwnedContainer() {
    RC::Unreal::FMemory::Free(tags.GameplayTags.Data);
    RC::Unreal::FMemory::Free(tags.ParentTags.Data);
  }
  void Fill(std::initializer_list<const char16_t*> names) {
    for (const char16_t* name : names) EngineArrayOps::Add(tags.GameplayTags, Tag(name));
  }
};

// Nanoseconds, held in a global because the source under test takes its clock as a plain function
// address. A test sets the starting time itself before it builds the source.
std::int64_t g_sourceNowNs = 0;
std::int64_t SourceClock() { return g_sourceNowNs; }

class ParameterSources : public hly::test::EngineWorldFixture {};

TEST_F(ParameterSources, AValueForcedOnceIsWrittenOnceAndAKeptOneEveryApply) {
  struct Case {
    bool once;
    int applies;
    int expectedWrites;
    bool forcedAfter;
  };
  // With ForceOnce the first Apply writes and clears Forced, so the other two find nothing to
  // write: 1 write. Without it Forced stays and three applies give 3 writes.
  for (const Case c : {Case{true, 3, 1, false}, Case{false, 3, 3, true}}) {
    float game = 1.5f;
    int writes = 0;
    // Getter and setter share the same local, so a write is visible to the test directly, and the
    // counter also shows writes that repeat an unchanged value.
    FuncSource<float> source{[&](FuncSource<float>&) { return game; },
                             [&](FuncSource<float>&, const float& v) { game = v, ++writes; }};
    ForcedParam<float, FuncSource<float>> param(source, true);
    param.Refresh();
    game = 2.5f;
    param.Refresh();
    // The second Refresh moves the earlier reading, 1.5, into Previous before it stores 2.5 in
    // Current.
    EXPECT_EQ(param.Previous, 1.5f);
    EXPECT_EQ(param.Current, 2.5f);
    param.Forced = 9.0f;
    param.ForceOnce = c.once;
    for (int i = 0; i < c.applies; ++i) param.Apply();
    EXPECT_EQ(writes, c.expectedWrites) << "once=" << c.once;
    EXPECT_EQ(param.Forced.has_value(), c.forcedAfter);
    // LastApplied survives the clearing of Forced, so it still tells what was written after a
    // one-time force.
    EXPECT_EQ(param.LastApplied, 9.0f);
    EXPECT_EQ(game, 9.0f);
  }
}

TEST_F(ParameterSources, AfterApplyHooksSeeThePreviousApplyAndTheRetrigger) {
  std::int32_t game = 0;
  ForcedParam<std::int32_t, PtrSource<std::int32_t>> param(PtrSource<std::int32_t>{&game}, true);
  std::vector<std::string> seen;
  // This works because LastApplied is updated after the hook runs. The first Apply finds it empty
  // and records "4"; the second finds 4 and records nothing; the third records because of
  // Retrigger; the fourth compares 5 with 4.
  const HookHandle first = param.AddHook(param.AfterApply, [&](auto& p, const std::int32_t& v) {
    const bool changed = !p.LastApplied || *p.LastApplied != v;
    if (changed || p.Retrigger) seen.push_back(std::to_string(v) + (p.Retrigger ? " retrigger" : ""));
  });
  // Registered on a different hook list, yet it gets sequence 2: the numbering runs per parameter,
  // not per list.
  const HookHandle second = param.AddHook(param.BeforeApply, [](auto&, const std::int32_t&) {});
  EXPECT_EQ(first.ParameterId, param.Id);
  EXPECT_EQ(first.Sequence, 1);
  EXPECT_EQ(second.Sequence, 2);
  param.Forced = 4;
  param.Apply();
  param.Apply();
  param.Retrigger = true;
  param.Apply();
  // Apply resets Retrigger after the hook has seen it, so one request marks one Apply.
  EXPECT_FALSE(param.Retrigger);
  param.Forced = 5;
  param.Apply();
  EXPECT_EQ(seen, (std::vector<std::string>{"4", "4 retrigger", "5"}));

  // The false flag makes the parameter invalid: Apply must leave the game value at 5 despite the
  // forced 77, and Refresh must leave Current empty.
  ForcedParam<std::int32_t, PtrSource<std::int32_t>> invalid(PtrSource<std::int32_t>{&game}, false);
  EXPECT_EQ(invalid.Id, param.Id + 1);
  invalid.Forced = 77;
  invalid.Apply();
  invalid.Refresh();
  EXPECT_EQ(game, 5);
  EXPECT_FALSE(invalid.Current.has_value());
}

// Excluded tags are left as they are in the game's array, neither added nor removed. In the first
// row B is appended to C, A, X, then C is removed and the rest keep their order: A, X, B. In the
// third row X is forced but also excluded, so only A is added. The last row holds the same set in
// another order, which counts as no change.
TEST_F(ParameterSources, ACollectionEndsWithTheForcedTagsPlusTheExcludedOnes) {
  struct Case {
    std::vector<const char16_t*> game;
    std::vector<const char16_t*> forced;
    std::vector<const char16_t*> excluded;
    std::vector<std::u16string> after;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {{u"C", u"A", u"X"}, {u"A", u"B"}, {u"X"}, {u"A", u"X", u"B"}, {"+B", "-C"}},
      {{u"C", u"A", u"X"}, {}, {u"X"}, {u"X"}, {"-C", "-A"}},
      {{}, {u"A", u"X"}, {u"X"}, {u"A"}, {"+A"}},
      {{u"A", u"B"}, {u"B", u"A"}, {}, {u"A", u"B"}, {}},
  };
  for (const Case& c : cases) {
    OwnedContainer owned;
    for (const char16_t* name : c.game) EngineArrayOps::Add(owned.tags.GameplayTags, Tag(name));
    TagParam param({{{&owned.tags}}}, true);
    for (const char16_t* name : c.forced) param.Forced.push_back(Tag(name));
    for (const char16_t* name : c.excluded) param.Excluded.push_back(Tag(name));
    std::vector<std::string> changes;
    // Records additions and removals in the order they happen; the first row expects "+B" before
    // "-C", so missing tags go in before surplus ones come out.
    param.AddHook(param.ElementChanged, TagParam::ElementHook([&](TagParam&, const FGameplayTag& tag, bool removed) {
                    changes.push_back((removed ? "-" : "+") + hly::Utf16ToUtf8(tag.TagName.ToString()));
                  }));
    // A separate flag is needed because an empty Forced list is a real request: in the second row
    // it removes everything except the excluded X.
    param.ForcedEngaged = true;
    param.ForceOnce = true;
    param.Apply();
    EXPECT_EQ(Names(owned.tags.GameplayTags), c.after);
    EXPECT_EQ(changes, c.changes);
    EXPECT_FALSE(param.ForcedEngaged) << "forced once";
    EXPECT_TRUE(param.LastAppliedEngaged);
    param.Refresh();
    EXPECT_EQ(param.Current.size(), c.after.size());
  }
}

TEST_F(ParameterSources, ADebouncedBoolIsWrittenAfterTheGameDisagreedForItsDelay) {
  // Each step: the game's answer (-1: cannot answer) and the world's delta seconds.
  struct Step {
    int answer;
    double dt;
    bool setterCalled;
  };
  const std::vector<Step> steps = {
      {0, 0.2, false},  // 0.6 -> 0.4
      {0, 0.2, false},  // -> 0.2
      {0, 0.2, false},  // -> 0.0
      {0, 0.2, true},   // nothing left: written, re-armed
      {0, 0.3, false},  // 0.6 -> 0.3
      {1, 0.3, false},  // the game agrees: re-armed to 0.6
      {0, 0.5, false},  // 0.6 -> 0.1
      {-1, 0.5, false}, // cannot answer: re-armed
      {0, 0.5, false},  // 0.6 -> 0.1
      {0, 0.5, false},  // -> -0.4
      {0, 0.0, true},
  };
  int answer = 0;
  int calls = 0;
  DebouncedFuncParam param([&]() -> std::optional<bool> { return answer < 0 ? std::nullopt : std::optional<bool>(answer == 1); },
                           [&](bool v) {
                             EXPECT_TRUE(v);
                             ++calls;
                           }, 0.6);
  // Forcing true makes answer 0 the disagreement that runs the delay down and answer 1 the
  // agreement that restores it.
  param.Forced = true;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    answer = steps[i].answer;
    // Comparing per step pins each write to its exact step; a total alone would miss a write that
    // came one step early or late.
    const int before = calls;
    param.Apply(steps[i].dt);
    EXPECT_EQ(calls - before, steps[i].setterCalled ? 1 : 0) << "step " << i;
  }
  EXPECT_EQ(param.LastApplied, true);

  // A getter that never answers never lets the setter run, and refresh repeats the last answer.
  int silentCalls = 0;
  // The delay is 0 here, so the missing answer is the one thing that holds the setter back.
  DebouncedFuncParam silent([]() -> std::optional<bool> { return std::nullopt; }, [&](bool) { ++silentCalls; }, 0);
  silent.Forced = true;
  for (int i = 0; i < 5; ++i) silent.Apply(1.0);
  silent.Refresh();
  EXPECT_EQ(silentCalls, 0);
  EXPECT_EQ(silent.Current, false);
}

TEST_F(ParameterSources, AnObjectSourceRetriesOncePerSecondAndPinsWhatItFinds) {
  UObject* found = nullptr;
  int resolves = 0;
  g_sourceNowNs = 10'000'000'000;
  GCCacheHelperSource source([&] { return ++resolves, found; }, &SourceClock);
  EXPECT_EQ(source.Get(), nullptr);
  // One nanosecond short of a full second since the failed lookup. The later step of 1 reaches
  // exactly one second, which is already enough for a retry.
  g_sourceNowNs += 999'999'999;
  EXPECT_EQ(source.Get(), nullptr);
  EXPECT_EQ(resolves, 1) << "no second lookup within the second";
  // The object appears between two lookups; the resolver captures the variable by reference and
  // returns it at the next try.
  found = build_.Object(build_.Class(engine_, u"AnimInstance", nullptr), u"Anim");
  g_sourceNowNs += 1;
  EXPECT_EQ(source.Get(), found);
  EXPECT_EQ(PinCount(found), 1);
  EXPECT_EQ(source.Get(), found);
  EXPECT_EQ(resolves, 2) << "a live cached object is not looked up again";
}

TEST_F(ParameterSources, EngineArraysGrowAndShrinkByTheEnginesRulesAndCheckTheirBounds) {
  OwnedContainer owned;
  auto& array = owned.tags.GameplayTags;
  std::vector<std::int32_t> capacities;
  // 23 adds cross both growth points. The 5th gives 5 + 1 + 16 = 22. The 23rd gives 23 + 8 + 16 =
  // 47, which is 376 bytes at 8 per tag, rounded up to 384, so 48.
  for (int i = 0; i < 23; ++i) {
    EngineArrayOps::Add(array, Tag(u"Grow"));
    if (capacities.empty() || capacities.back() != array.ArrayMax) capacities.push_back(array.ArrayMax);
  }
  // 4 for the first element, then count + 3 * count / 8 + 16 (quantized to 16 bytes).
  EXPECT_EQ(capacities, (std::vector<std::int32_t>{4, 22, 48}));

  struct Case {
    std::int32_t index;
    std::string what;
  };
  // 23 equals the element count, so it is the first index past the end; -1 covers the negative
  // side.
  for (const Case& c : {Case{23, "Array index out of bounds: 23 from an array of size 23"},
                        Case{-1, "Array index out of bounds: -1 from an array of size 23"}}) {
    try {
      EngineArrayOps::At(array, c.index);
      ADD_FAILURE() << c.index;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), c.what);
    }
  }
  for (int i = 0; i < 22; ++i) EngineArrayOps::RemoveAt(array, 0);
  EXPECT_EQ(array.ArrayNum, 1);
  EXPECT_EQ(array.ArrayMax, 48) << "slack below 64 elements stays";
  // Removing the last element releases the allocation as well, so the container's destructor finds
  // a null pointer.
  EngineArrayOps::RemoveAt(array, 0);
  EXPECT_EQ(array.ArrayMax, 0);
  EXPECT_EQ(array.Data, nullptr);

  // Index 0 lies within the claimed count of 5, so a bounds check alone would let it through to
  // the null data. The count against capacity check has to come first.
  FGameplayTagContainer::TagArray corrupt{nullptr, 5, 2};
  try {
    EngineArrayOps::At(corrupt, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Array failed invariants check, ArrayNum exceeds ArrayMax.");
  }
}

TEST_F(ParameterSources, AnElementTakenFromItsOwnArrayIsCopiedBeforeTheArrayGrows) {
  OwnedContainer owned;
  owned.Fill({u"First", u"Second", u"Third", u"Fourth"});
  auto& array = owned.tags.GameplayTags;
  ASSERT_EQ(array.ArrayNum, array.ArrayMax) << "the next add reallocates";
  // The argument refers into the very memory this Add replaces. Without a copy taken first, the
  // fifth element would be read from the old block.
  EngineArrayOps::Add(array, array.Data[0]);
  EXPECT_EQ(Names(array), (std::vector<std::u16string>{u"First", u"Second", u"Third", u"Fourth", u"First"}));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("which already comes from the container being modified"), std::string::npos) << Lines()[0];
  // The numbers are those from before the growth: 4 of 4 used.
  EXPECT_NE(Lines()[0].find("ArrayMax: 4, ArrayNum: 4, TypeSize: 8)!"), std::string::npos) << Lines()[0];
}

TEST_F(ParameterSources, NullSourcesLogAndReadDefaults) {
  PtrSource<float> pointer;
  UnrealBoolPropertySource<UObject*> boolean;
  UnrealPropertyOffsetSource<float> offset;
  EXPECT_EQ(pointer.Get(), 0.0f);
  pointer.Set(1);
  EXPECT_FALSE(boolean.Get());
  boolean.Set(true);
  EXPECT_EQ(offset.Get(), 0.0f);
  offset.Set(1);
  ArrayRefParamSource<FGameplayTag, GameplayTagsSource<PtrSource<FGameplayTagContainer>>> tags{};
  // Add and Count each fetch the container through the null pointer source, which accounts for the
  // last two expected log lines. The tag is dropped.
  tags.Add(Tag(u"Lost"));
  EXPECT_EQ(tags.Count(), 0) << "the empty container stays empty";
  const std::vector<std::string> expected = {
      "4|[PARAM SOURCE]: Attempting to get value from a null pointer source. Returning default value.",
      "4|[PARAM SOURCE]: Attempting to set value on a null pointer source. Operation ignored.",
      "4|[PARAM SOURCE]: Attempting to get value from a null Unreal bool property source. Returning false.",
      "4|[PARAM SOURCE]: Attempting to set value on a null Unreal bool property source. Operation ignored.",
      "4|[PARAM SOURCE]: Attempting to get value from a null object source. Returning default value.",
      "4|[PARAM SOURCE]: Attempting to set value on a null object source. Operation ignored.",
      "4|[PARAM SOURCE]: Attempting to get value from a null pointer source. Returning default value.",
      "4|[PARAM SOURCE]: Attempting to get value from a null pointer source. Returning default value."};
  EXPECT_EQ(Lines(), expected);
}

TEST_F(ParameterSources, BoolAndOffsetSourcesWorkInPlaceOnTheObject) {
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::FPropertyAccessor properties(cache);
  RC::Unreal::UClass* layerClass = build_.Class(engine_, u"LocomotionLayer", nullptr,
                                                {{u"Pad", ue::PropertyKind::UInt8},
                                                 {u"bIsMoving", ue::PropertyKind::BitBool, -1, 0x04},
                                                 {u"StrideScale", ue::PropertyKind::Float}});
  UObject* layer = build_.Object(layerClass, u"Layer");
  GCCacheHelperSource object([&] { return layer; });
  // The source keeps the address of the local object source and asks it for the layer on use, so
  // it must not outlive it.
  UnrealBoolPropertySource<GCCacheHelperSource*> moving{&object, properties.FindBoolProperty(layer, HLY_W("bIsMoving"))};
  UnrealPropertyOffsetSource<float> stride{&object, properties.GetOffset(layer, HLY_W("StrideScale"))};
  moving.Set(true);
  stride.Set(1.25f);
  // Reading back through the property accessor checks the write by a second path, so a wrong
  // offset or bit mask could not cancel itself out.
  EXPECT_EQ(properties.GetBoolValue(layer, HLY_W("bIsMoving")), true);
  EXPECT_TRUE(moving.Get());
  EXPECT_EQ(stride.Get(), 1.25f);
  moving.Set(false);
  EXPECT_EQ(properties.GetBoolValue(layer, HLY_W("bIsMoving")), false);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(ParameterSources, ASelectSourceChoosesFromTheCurrentArrayOrYieldsNull) {
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::FPropertyAccessor properties(cache);
  ue::PropertySpec list{u"LayerData", ue::PropertyKind::Array};
  list.inner = ue::PropertyKind::Object;
  RC::Unreal::UClass* cls = build_.Class(engine_, u"MeleeLayer", nullptr, {list});
  UObject* layer = build_.Object(cls, u"Melee");
  UObject* first = build_.Object(cls, u"First");
  // Points at the array inside the layer object itself, so the Add below changes what the select
  // source will read.
  auto* array = static_cast<EngineArray<UObject*>*>(properties.GetValuePtr(layer, HLY_W("LayerData")));
  EngineArrayOps::Add(*array, first);
  UObject* resolved = layer;
  GCCacheHelperSource object([&] { return resolved; });
  std::vector<std::int32_t> seen;
  SelectSource<UObject*> source;
  // The selector is also called with an empty array, so it has to check the count before it takes
  // the first element.
  source.Selector = [&](SelectSource<UObject*>&, const EngineArray<UObject*>& combos) {
    seen.push_back(combos.ArrayNum);
    return combos.ArrayNum > 0 ? combos.Data[0] : nullptr;
  };
  source.Source = {&object, properties.GetOffset(layer, HLY_W("LayerData"))};
  EXPECT_EQ(source.Get(), nullptr) << "not valid: the selector is not asked";
  EXPECT_TRUE(seen.empty());
  source.Valid = true;
  EXPECT_EQ(source.Get(), first);
  // Assigned in place because the select source holds this variable's address. Setting resolved to
  // null would not do: a live cached object is not looked up again.
  object = GCCacheHelperSource([] { return static_cast<UObject*>(nullptr); });
  ClearLines();
  EXPECT_EQ(source.Get(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 0})) << "a null object reads as the empty array";
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[PARAM SOURCE]: Attempting to get value from a null object source. Returning default value."});
  // The test added the element storage, so it frees it, then resets the array so the layer keeps
  // no pointer to freed memory.
  RC::Unreal::FMemory::Free(array->Data);
  *array = {};
}

}  // namespace
