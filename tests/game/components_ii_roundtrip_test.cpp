// One test over every component of the group: a fully populated instance (every field set through
// its descriptor to a value other than zero) survives the snapshot, the delta and the save forms.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "server/game/components_ii.hpp"
#include "server/replication/component_support.hpp"
#include "tests/game/components_ii_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {
namespace {

using namespace ComponentsIiTest;
using namespace Values;
using Api::Idents::AreaId;
using Api::Idents::CellId;
using Api::Idents::FullCellId;
using Api::Idents::PlayerId;
using Core::ByteReader;
using Quenby::Native::Container::NativeDictionary;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NativeString64;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;

// Empty carrier of a type, so that sampleOf can be chosen by overload without a value of T.
// Function templates cannot be partially specialised, and the list and dictionary cases below need
// exactly that kind of choice.
template <class T>
struct Tag {};

// Sample values: distinct per seed, never zero, strings in both forms.
template <class T>
T sample(int seed);

// Fallback for scalar types. The plain overloads below win over it for their own types, and the
// list and dictionary templates win as the more specialised ones.
template <class T>
T sampleOf(Tag<T>, int seed) {
  if constexpr (std::is_enum_v<T>) {
    // Alternates between 2 for odd seeds and 1 for even ones, so an enum field is never zero.
    return static_cast<T>(seed % 2 + 1);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Has to come before the integral branch, since bool is an integral type too. True is the one
    // value that differs from zero.
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return 1.5f + static_cast<float>(seed);
  } else if constexpr (std::is_integral_v<T>) {
    // Seed 1 gives 10 and seed 2 gives 17. An unsigned byte holds the result up to seed 36, which
    // gives 255.
    return static_cast<T>(seed * 7 + 3);
  } else {
    // The condition depends on T, so it fails just when a type that matches no branch is
    // instantiated, and a new field type without a sample stops the build.
    static_assert(sizeof(T) == 0, "no sample for this type");
  }
}

// Odd seeds take the UTF-16 form and even ones UTF-8. The 64-size string below does the reverse,
// so the same seed gives the two string types opposite forms.
inline NativeString256 sampleOf(Tag<NativeString256>, int seed) {
  return NativeString256("text " + std::to_string(seed), seed % 2 == 1);
}
inline NativeString64 sampleOf(Tag<NativeString64>, int seed) {
  return NativeString64("short " + std::to_string(seed), seed % 2 == 0);
}
// Ids above 300 need two bytes on the wire, so the multi-byte path of the encoding is used.
inline PlayerId sampleOf(Tag<PlayerId>, int seed) { return PlayerId(static_cast<std::uint16_t>(300 + seed)); }
// The counter lies beyond 16 bits and the creator is at least 1, so a truncated or dropped half
// shows up.
inline NetworkId sampleOf(Tag<NetworkId>, int seed) {
  return NetworkId(static_cast<std::uint32_t>(70000 + seed), PlayerId(static_cast<std::uint16_t>(seed + 1)));
}
inline FormId sampleOf(Tag<FormId>, int seed) { return FormId(0x01000000u + static_cast<std::uint32_t>(seed)); }
inline NetworkFormId sampleOf(Tag<NetworkFormId>, int seed) {
  return NetworkFormId(sample<FormId>(seed), sample<NetworkId>(seed));
}
inline AreaId sampleOf(Tag<AreaId>, int seed) { return AreaId(sample<NativeString256>(seed)); }
// Area and cell take neighbouring seeds, so they differ in text and in string form, and swapping
// the two would not go unnoticed.
inline FullCellId sampleOf(Tag<FullCellId>, int seed) {
  return FullCellId(AreaId(sample<NativeString256>(seed)), CellId(sample<NativeString256>(seed + 1)));
}
inline InventoryEntry sampleOf(Tag<InventoryEntry>, int seed) {
  InventoryEntry e(sample<NetworkFormId>(seed), seed + 2, 1);
  e.Health = 0.5f;
  return e;
}
// Low seeds make the count negative, seed 1 giving -9, which covers the sign as well.
inline BaseContainerItem sampleOf(Tag<BaseContainerItem>, int seed) {
  return BaseContainerItem(sample<FormId>(seed), seed - 10, FormType::Weapon);
}
inline LeveledListItem sampleOf(Tag<LeveledListItem>, int seed) {
  return LeveledListItem(static_cast<std::uint16_t>(seed), 2, sample<FormId>(seed), FormType::Creature);
}
inline ItemValue sampleOf(Tag<ItemValue>, int seed) { return ItemValue(seed * 10, seed % 2 == 0); }
// Neighbouring numbers differ, so two fields read in the wrong order compare unequal: seed 1 gives
// 1, 2, 3, 4, Target, 6.
inline MagicEffectEntry sampleOf(Tag<MagicEffectEntry>, int seed) {
  const auto s = static_cast<std::uint32_t>(seed);
  return MagicEffectEntry{s, s + 1, s + 2, s + 3, MagicEffectRange::Target, s + 5};
}
inline DialogueTopic sampleOf(Tag<DialogueTopic>, int seed) {
  const auto s = static_cast<std::uint32_t>(seed);
  return DialogueTopic{s, s + 1, sample<NativeString64>(seed), s + 2, 3, 4};
}
inline DialogueResponse sampleOf(Tag<DialogueResponse>, int seed) {
  return DialogueResponse{static_cast<std::uint32_t>(seed), sample<NativeString256>(seed)};
}
inline QuestEntry sampleOf(Tag<QuestEntry>, int seed) {
  return QuestEntry{static_cast<std::uint32_t>(seed), sample<NativeString64>(seed), sample<NativeString256>(seed + 1),
                    10, QuestPhase::Completed, AudienceKind::Player};
}
inline QuestCompassTarget sampleOf(Tag<QuestCompassTarget>, int seed) {
  return QuestCompassTarget{static_cast<std::uint32_t>(seed), sample<NativeString64>(seed), 0xFF000001u, 2.5f, 6};
}
inline SpokenTopicEntry sampleOf(Tag<SpokenTopicEntry>, int seed) {
  return SpokenTopicEntry{static_cast<std::uint32_t>(seed), 0xFF000000u + static_cast<std::uint32_t>(seed)};
}

// Collections: two elements (entries), released by the caller.
template <class T>
NativeList<T> sampleOf(Tag<NativeList<T>>, int seed) {
  NativeList<T> list(0, AllocatorKind::Cpp);
  list.Add(sample<T>(seed));
  list.Add(sample<T>(seed + 1));
  return list;
}
// The two keys must differ, or the second TryAdd would add nothing. Integer keys at seed 1 are 10
// and 17.
template <class K, class V, class H>
NativeDictionary<K, V, H> sampleOf(Tag<NativeDictionary<K, V, H>>, int seed) {
  NativeDictionary<K, V, H> dictionary(0, AllocatorKind::Cpp);
  dictionary.TryAdd(sample<K>(seed), sample<V>(seed));
  dictionary.TryAdd(sample<K>(seed + 1), sample<V>(seed + 1));
  return dictionary;
}

// Declared ahead of the overloads because they call it for their members, and defined here behind
// them. A list therefore resolves step by step: sample of the list, sampleOf for the list, then
// sample of its element type.
template <class T>
T sample(int seed) {
  return sampleOf(Tag<T>{}, seed);
}

// Does nothing for types without a Dispose, so populate can call it on any sample.
template <class T>
void release(T& value) {
  if constexpr (requires { value.Dispose(); }) value.Dispose();
}

// Picks the comparison by what the type offers. Dictionaries are recognised by Table() and must
// exist on both sides before their contents are compared; other types use Equals where they have
// it, and == otherwise.
template <class T>
bool sameField(const T& a, const T& b) {
  if constexpr (requires { a.Table(); }) {
    return a.IsCreated() && b.IsCreated() && ComponentSupport::sameDictionaryContents(a, b);
  } else if constexpr (requires { a.Equals(b); }) {
    return a.Equals(b);
  } else {
    return a == b;
  }
}

// Declared without a body because it appears solely inside decltype, where it deduces a field's
// value type from its descriptor.
template <class C, class V>
V valueTypeOf(const Api::Mapping::Data::Field<C, V>&);

// Seeds count up from 1 in descriptor order, so fields of the same type get different values
// wherever the type allows it.
template <class C>
void populate(C& c) {
  int seed = 1;
  C::Fields::forEach([&](const auto& field) {
    using V = decltype(valueTypeOf(field));
    V value = sample<V>(seed++);
    field.Setter(c, value);
    // The sample's memory goes away right after the set, so the checks that follow rely on the
    // component holding its own copy.
    release(value);
  });
}

// Every field of a as read through its descriptor equals that of b; the failures name the bit.
template <class C>
void expectSameFields(const C& a, const C& b, const char* form) {
  // Uses EXPECT rather than ASSERT, so one run reports all the fields that differ.
  C::Fields::forEach([&](const auto& field) {
    EXPECT_TRUE(sameField(field.Getter(a), field.Getter(b))) << C::ComponentName << " field " << field.BitIndex
                                                             << " after the " << form;
  });
}

// Calls Init just on components that have one; the others are ready once value-initialised.
template <class C>
C fresh() {
  C c{};
  if constexpr (requires { c.Init(AllocatorKind::Cpp); }) c.Init(AllocatorKind::Cpp);
  return c;
}

template <class C>
void disposeIfOwning(C& c) {
  if constexpr (requires { c.Dispose(); }) c.Dispose();
}

template <class C>
class ComponentsIiRoundTrip : public ::testing::Test {};

using AllComponents = ::testing::Types<
    MainCharacterComponent, PlayerActivityComponent, NicknameComponent, LevelComponent, CombatTargetComponent,
    CharacterIdentityComponent, ContainerItemsComponent, EquipmentComponent, QuiverComponent,
    DroppedItemExtraDataComponent, StackCountComponent, FloraComponent, EffectsAttributesComponent,
    SkillAttributesComponent, SocialAttributesComponent, ItemValuesComponent, ContainerTemplateComponent,
    LeveledListTemplateComponent, NpcTemplateComponent, BaseIdComponent, CellSeedingComponent, PresenceComponent,
    RefIdComponent, SeedOriginComponent, ServerRefIdsComponent, SpawnerStateComponent, SpawnOriginComponent,
    CellDiscoveryComponent, CellHandoffTargetComponent, ParentCellComponent, DoorFollowComponent,
    DifficultyComponent, ScalingComponent, EnchantedItemFormComponent, SpellFormComponent, DialogueComponent,
    JournalComponent, SpokenTopicsComponent>;

// GoogleTest asks this class for the label of each type, so a failing instance shows the
// component's name instead of an index.
class ComponentNames {
 public:
  template <class C>
  static std::string GetName(int) {
    return std::string(C::ComponentName);
  }
};

TYPED_TEST_SUITE(ComponentsIiRoundTrip, AllComponents, ComponentNames);

TYPED_TEST(ComponentsIiRoundTrip, EveryFieldSurvivesWireAndSave) {
  using C = TypeParam;
  C source = fresh<C>();
  populate(source);
  // A field whose bit is missing would be left out of the delta, and the later comparison would
  // then fail for a misleading reason, so the test stops here.
  ASSERT_EQ(source._dirtyMask, C::AllFieldsMask) << "every sample differs from zero";

  // Snapshot into a component as the store adds it.
  const Bytes snapshot = snapshotOf(source);
  // Init is not called, so the reader has to create the lists and dictionaries itself.
  C viaSnapshot{};
  {
    ByteReader r(snapshot.data(), snapshot.size());
    viaSnapshot.Deserialize(r);
    // Reaching the end shows that the reader took exactly as many bytes as the writer produced.
    EXPECT_TRUE(r.atEnd());
  }
  expectSameFields(source, viaSnapshot, "snapshot");
  // The target started at zero and no sample is zero, so reading must mark all the fields.
  EXPECT_EQ(viaSnapshot._dirtyMask, C::AllFieldsMask);

  // Delta with every bit.
  const Bytes delta = deltaOf(source);
  C viaDelta{};
  {
    ByteReader r(delta.data(), delta.size());
    viaDelta.ReadDelta(r);
    EXPECT_TRUE(r.atEnd());
  }
  expectSameFields(source, viaDelta, "delta");

  // Save: what is saved loads back to the same save (fields left out of saves are not compared).
  if constexpr (requires { source.WriteSave(std::declval<Core::JsonWriter&>()); }) {
    const std::string saved = saveOf(source);
    C viaSave = fresh<C>();
    loadSave(viaSave, saved);
    // Comparing two save texts covers just what saves hold; a field-by-field check would fail on
    // the parts they leave out.
    EXPECT_EQ(saveOf(viaSave), saved);
    disposeIfOwning(viaSave);
  }

  // Components do not free their lists at the end of the scope. The comparisons above are EXPECTs,
  // so a mismatch still gets here.
  disposeIfOwning(viaDelta);
  disposeIfOwning(viaSnapshot);
  disposeIfOwning(source);
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
