/*
 * Pins the wire and save forms of the components to exact bytes and text, and checks how they
 * track changes and own their lists. Two tables pair a lambda, which builds and encodes a
 * component, with the expected literal, and a loop compares them. A snapshot holds the fields
 * without a mask, while a delta starts with the dirty mask and holds just the marked fields.
 * Setters raise the bits of that mask, so they decide what a delta contains; some cases overwrite
 * it by hand. Components with lists need them created first and disposed of afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "native/errors.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_ii_mirror.hpp"
#include "tests/game/components_ii_test_support.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {
namespace {

using namespace ComponentsIiTest;
using namespace Values;
using Api::Idents::AreaId;
using Api::Idents::PlayerId;
using Core::ByteReader;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NativeString64;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;

// The flag selects the stored form, which also travels on the wire: a string is sent as its
// length, a form byte (00 here, 02 for UTF-16) and its text.
NativeString256 utf8(const char* s) { return NativeString256(s, false); }
NativeString256 utf16(const char* s) { return NativeString256(s, true); }

// A component as the entity store creates it (lists made by Init), released at the end.
template <class C>
struct Created : C {
  // The base depends on the template parameter, so its members are reachable only through this->.
  Created() { this->Init(AllocatorKind::Cpp); }
  // A test must not dispose of a Created object itself: a second release throws when it finds no
  // list, and an exception leaving a destructor ends the program.
  ~Created() { this->Dispose(); }
};

// Must return void for ASSERT_TRUE to compile. A failure leaves this helper but not the test that
// called it.
template <class C>
void readSnapshot(C& c, const Bytes& bytes) {
  ByteReader r(bytes.data(), bytes.size());
  c.Deserialize(r);
  ASSERT_TRUE(r.atEnd());
}

struct WireCase {
  const char* what;
  // Builds its component inside the call, so the component's lists are already released when the
  // returned bytes are compared.
  std::function<Bytes()> encode;
  const char* expected;
};

// The expected strings also document the encoding: fixed-width numbers are little-endian, player
// ids take seven bits per byte, and lists start with a four-byte count.
TEST(ComponentsIiWire, WorkedExamplesByteForByte) {
  const WireCase cases[] = {
      {"main character of the server", [] { return snapshotOf(MainCharacterComponent{}); }, "00"},
      {"main character of player 200",
       [] {
         // 200 is 1 * 128 + 72. The low part 72 with the continuation bit set is C8, then comes
         // 01. The first 01 is the mask.
         MainCharacterComponent c;
         c.PlayerId(PlayerId(200));
         return deltaOf(c);
       },
       "01 C8 01"},
      {"nickname snapshot is the string alone",
       [] {
         NicknameComponent c;
         c.Nickname(utf8("Ann"));
         return snapshotOf(c);
       },
       "03 00 41 6E 6E"},
      {"nickname delta: the mask stored behind the field comes first",
       [] {
         // The form byte is 02 for UTF-16, yet the letters still travel as one byte each.
         NicknameComponent c;
         c.Nickname(utf16("Ann"));
         return deltaOf(c);
       },
       "01 03 02 41 6E 6E"},
      {"identity delta of IsFemale alone writes the stored byte",
       [] {
         // IsFemale is bit 2, hence mask 04. Name and race were not set, so they take no bytes at
         // all.
         CharacterIdentityComponent c;
         c.IsFemale(true);
         return deltaOf(c);
       },
       "04 01"},
      {"combat target without a target", [] { return snapshotOf(CombatTargetComponent{}); }, "00 00"},
      {"combat target delta without a target",
       [] {
         // The target keeps its default, so the bit is raised directly to get an empty id into the
         // delta.
         CombatTargetComponent c;
         c.SetTargetDirty();
         return deltaOf(c);
       },
       "01 00 00"},
      {"combat target (counter 5, creator 3)",
       [] {
         // The creator goes out before the counter, the reverse of the constructor's argument
         // order.
         CombatTargetComponent c;
         c.Target(NetworkId(5, PlayerId(3)));
         return snapshotOf(c);
       },
       "03 05"},
      {"dropped item extra data",
       [] { return snapshotOf(DroppedItemExtraDataComponent(1.0f, -1.0f)); },
       "00 00 80 3F 00 00 80 BF"},
      {"stack count made by its constructor is not dirty", [] { return deltaOf(StackCountComponent(5)); }, "00"},
      {"flora carries the harvester on the wire",
       [] {
         FloraComponent c;
         c.IsHarvested(true);
         // 300 is 2 * 128 + 44, so the low byte is 44 + 128 = AC, followed by 02.
         c.HarvestedBy(PlayerId(300));
         return snapshotOf(c);
       },
       "01 AC 02"},
      {"quiver", [] {
         QuiverComponent c;
         c.HasQuiver(true);
         c.ArrowCount(40);
         return deltaOf(c);
       },
       "03 01 28 00 00 00"},
      {"container template, all fields",
       [] {
         // Three flag bytes come first, then 7 and 100 in four bytes each, the count 1, and a
         // nine-byte item: form 15 (0F), count 25 (19) and the kind 27 (1B) in a single byte.
         Created<ContainerTemplateComponent> c;
         c.IsOwnedByMerchant(true);
         c.IsRollPending(true);
         c.MerchantRefId(7);
         c.BarterGold(100);
         c.AddItems(BaseContainerItem(FormId(15), 25, FormType(27)));
         return snapshotOf(c);
       },
       "01 00 01 07 00 00 00 64 00 00 00 01 00 00 00 0F 00 00 00 19 00 00 00 1B"},
      {"container template delta with all six bits",
       [] {
         Created<ContainerTemplateComponent> c;
         c.IsOwnedByMerchant(true);
         c.IsRollPending(true);
         c.MerchantRefId(7);
         c.BarterGold(100);
         c.AddItems(BaseContainerItem(FormId(15), 25, FormType(27)));
         // Respawns was never changed, so its bit would be missing. Forcing all six bits makes the
         // delta equal to the snapshot above with 3F in front.
         c._dirtyMask = 0x3F;
         return deltaOf(c);
       },
       "3F 01 00 01 07 00 00 00 64 00 00 00 01 00 00 00 0F 00 00 00 19 00 00 00 1B"},
      {"template whose list was never created",
       [] {
         // Deliberately not a Created object: a list that does not exist is written as a zero
         // count instead of failing. Mask 20 is bit 5.
         NpcTemplateComponent c;
         c.SetItemsDirty();
         return deltaOf(c);
       },
       "20 00 00 00 00"},
      {"leveled list template",
       [] {
         // Level and count take two bytes each inside an entry, so the entry is 03 00, 02 00, form
         // 9 and kind 24. The four zeros before the list count are the unset CreatureTemplate.
         Created<LeveledListTemplateComponent> c;
         c.Id(FormId(0x01020304));
         c.ChanceNone(255);
         c.CalcEachCount(true);
         c.AddEntries(LeveledListItem(3, 2, FormId(9), FormType(36)));
         return snapshotOf(c);
       },
       "04 03 02 01 FF 00 01 00 00 00 00 01 00 00 00 03 00 02 00 09 00 00 00 24"},
      {"equipment delta with mask 5: list, then the seeded byte",
       [] {
         Created<EquipmentComponent> c;
         c.AddItems(InventoryEntry(NetworkFormId(FormId(0x10)), 3, 1));
         c.IsServerSeeded(true);
         c.CurrentPoison(NetworkFormId(FormId(0x99)));
         // Bits 0 and 2 pick the list and the seeded flag. The poison is bit 1, so it stays out of
         // the delta although it was set.
         c._dirtyMask = 5;
         return deltaOf(c);
       },
       "05 01 00 00 00 10 00 00 00 00 00 03 00 00 00 01 00 00 80 BF 00 00 80 BF 01"},
      {"seeding: flag byte, then the float",
       [] {
         CellSeedingComponent c;
         c.IsSeeded(true);
         c.RespawnedAtGameHours(1.5f);
         return deltaOf(c);
       },
       "03 01 00 00 C0 3F"},
      {"base id of a run-time form",
       [] { return snapshotOf(BaseIdComponent(NetworkFormId(FormId(0x2AF42), NetworkId(1, PlayerId(2))))); },
       "42 AF 02 00 02 01"},
      {"spawner state with an unknown state byte",
       [] {
         SpawnerStateComponent c;
         c.Area(AreaId("Ab", true));
         c.LevelOffset(-2);
         // A state without a name goes out as the byte it is. The offset -2 before it is FE FF FF
         // FF in two's complement.
         c.State(SpawnState(7));
         return snapshotOf(c);
       },
       "02 02 41 62 FE FF FF FF 07"},
      {"door follow: only the followed player",
       [] {
         // Result was never set, so bit 0 is down and its byte is absent, whereas the snapshot
         // below has it.
         DoorFollowComponent c;
         c.FollowedPlayer(PlayerId(300));
         return deltaOf(c);
       },
       "02 AC 02"},
      {"door follow snapshot",
       [] {
         DoorFollowComponent c;
         c.Result(DoorFollowResult::Followed);
         c.FollowedPlayer(PlayerId(300));
         return snapshotOf(c);
       },
       "01 AC 02"},
      {"parent cell delta of X and Y",
       [] {
         ParentCellComponent c;
         c.Kind(ParentCellKind::Exterior);
         c.X(-3);
         c.Y(7);
         // The three setters raised bits 0 to 2; mask 6 drops Kind and leaves X and Y.
         c._dirtyMask = 6;
         return deltaOf(c);
       },
       "06 FD FF FF FF 07 00 00 00"},
      {"cell hand-off target, area then cell",
       [] {
         CellHandoffTargetComponent c;
         // The two halves use different string forms, so the bytes show both the order and that
         // each half keeps its own form.
         c.Cell(Api::Idents::FullCellId(AreaId("A", false), Api::Idents::CellId("B", true)));
         return deltaOf(c);
       },
       "01 01 00 41 01 02 42"},
      {"difficulty", [] {
         DifficultyComponent c;
         c.DamageDealt(DifficultyTier::Adept);
         c.DamageTaken(DifficultyTier::Expert);
         return snapshotOf(c);
       },
       "03 05"},
      {"scaling snapshot",
       [] {
         ScalingComponent c;
         c.Policy(ScalingPolicy::BlendedLevel);
         c.LevelBlend(0.5f);
         return snapshotOf(c);
       },
       "01 00 00 00 3F"},
      {"scaling delta of the blend alone",
       [] {
         ScalingComponent c;
         c.LevelBlend(0.5f);
         return deltaOf(c);
       },
       "02 00 00 00 3F"},
      {"spell form without an effect list",
       [] {
         // Made without an allocator, so there is no list, and the last four bytes are its zero
         // count. The flags before it take one byte, the spell type four.
         SpellFormComponent c;
         c.MagickaCost(25);
         c.SpellType(SpellType::Power);
         c.Flags(1);
         return snapshotOf(c);
       },
       "19 00 00 00 02 00 00 00 01 00 00 00 00"},
      {"spell form delta of the flags alone",
       [] {
         SpellFormComponent c;
         c.Flags(0x21);
         return deltaOf(c);
       },
       "04 21"},
      {"enchanted item delta of the flag byte alone: an 8-byte mask",
       [] {
         // Thirty-five fields do not fit a 32-bit mask. The flag byte is bit 33, which is the
         // value 02 in the fifth byte of the little-endian mask.
         EnchantedItemFormComponent c;
         c.EnchantmentFlags(0x5A);
         return deltaOf(c);
       },
       "00 00 00 00 02 00 00 00 5A"},
      {"enchanted item delta with nothing dirty", [] { return deltaOf(EnchantedItemFormComponent{}); },
       "00 00 00 00 00 00 00 00"},
      {"all-zero dialogue", [] { return snapshotOf(DialogueComponent{}); }, "00 00 00 00 00 00 00 00"},
      {"all-zero spoken topics", [] { return snapshotOf(SpokenTopicsComponent{}); }, "00 00 00 00"},
      {"journal delta of the compass targets alone",
       [] {
         Created<JournalComponent> c;
         c.AddQuests(QuestEntry{});
         QuestCompassTarget t;
         t.QuestId = 9;
         t.GateFlag = NativeString64("F", false);
         t.RefId = 0x20;
         t.GateAtLeast = 1.0f;
         t.Stage = 3;
         c.AddCompassTargets(t);
         // Adding a quest marked bit 0 as well. Mask 2 leaves the quests out and keeps the
         // targets, whose GateFlag is written as 01 00 46.
         c._dirtyMask = 2;
         return deltaOf(c);
       },
       "02 01 00 00 00 09 00 00 00 01 00 46 20 00 00 00 00 00 80 3F 03"},
      {"spoken topics", [] {
         Created<SpokenTopicsComponent> c;
         c.AddTopics(SpokenTopicEntry{0x11, 0x22});
         return deltaOf(c);
       },
       "01 01 00 00 00 11 00 00 00 22 00 00 00"},
  };
  // Goes on after a mismatch, so one run names all the failing cases.
  for (const WireCase& wc : cases) EXPECT_EQ(wc.encode(), hex(wc.expected)) << wc.what;
}

// An enchanted item is 97 bytes of fields plus a four-byte count, and an effect is six four-byte
// numbers. Two effects give 101 + 2 * 24 = 149; the spell form gives 13 + 48 = 61.
TEST(ComponentsIiWire, RunTimeFormSnapshotSizes) {
  MagicEffectEntry effect{1, 2, 3, 4, MagicEffectRange::Target, 6};
  EnchantedItemFormComponent stored;  // as the store adds it: no list
  EXPECT_EQ(snapshotOf(stored), Bytes(101, 0));
  EnchantedItemFormComponent made(AllocatorKind::Cpp);
  // An existing but empty list encodes the same as a missing one.
  EXPECT_EQ(snapshotOf(made), Bytes(101, 0));
  made.AddEffects(effect);
  made.AddEffects(effect);
  const Bytes two = snapshotOf(made);
  ASSERT_EQ(two.size(), 149u);
  // The effect count sits right behind the 97 bytes of plain fields.
  EXPECT_EQ(Bytes(two.begin() + 97, two.begin() + 101), hex("02 00 00 00"));
  EXPECT_EQ(Bytes(two.begin() + 101, two.begin() + 125), hex("01000000 02000000 03000000 04000000 02000000 06000000"));
  made.Dispose();

  SpellFormComponent spell(AllocatorKind::Cpp);
  spell.AddEffects(effect);
  spell.AddEffects(effect);
  EXPECT_EQ(snapshotOf(spell).size(), 61u);
  spell.Dispose();
}

TEST(ComponentsIiWire, SixtyFourBitMasksReachTheHighFields) {
  EnchantedItemFormComponent c;
  // The effects are the last field, bit 34, and 1 << 34 is 0x400000000.
  c.SetEffectsDirty();
  EXPECT_EQ(c._dirtyMask, 0x400000000ull);
  c.MarkAllChangedFromApi();
  // All 35 bits set: 2^35 - 1.
  EXPECT_EQ(c._apiMask, 0x7FFFFFFFFull);
  c.ClearApiFlag(34);
  EXPECT_EQ(c._apiMask, 0x3FFFFFFFFull);
  c.MarkAllChangedFromApi();
  // Bit 32 is the lowest one that a 32-bit shift could not reach.
  c.ClearApiFlag(32);
  EXPECT_EQ(c._apiMask, 0x7FFFFFFFFull & ~(1ull << 32));

  // A mask bit beyond the fields reads nothing.
  EnchantedItemFormComponent target;
  // The 01 is in the sixth byte, which makes it bit 40. The reader takes the eight mask bytes and
  // nothing more.
  const Bytes delta = hex("00 00 00 00 00 01 00 00");
  ByteReader r(delta.data(), delta.size());
  target.ReadDelta(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(target.IsDirty());
}

// Applies a snapshot sent at tick 40 to an entity whose enchantment cost changed locally at tick
// 50. The cost must keep its local value and tick, while the other fields take the sent values and
// tick 40.
TEST(ComponentsIiWire, TrackedReadSkipsOnlyTheFieldChangedLocallyLater) {
  Testing::FakeChangeTrackingStore store;
  auto& ticks = store.add<EnchantedItemFormComponent::ChangeComponent>(7);
  ticks.EnchantmentCostLastChanged = 50;

  EnchantedItemFormComponent source(AllocatorKind::Cpp);
  source.EnchantmentCost(12);
  source.EnchantmentFlags(3);
  source.Name(utf8("Blade"));
  source.AddEffects(MagicEffectEntry{9, 1, 0, 5, MagicEffectRange::Touch, 0});
  const Bytes bytes = snapshotOf(source);
  source.Dispose();

  EnchantedItemFormComponent target;
  target.EnchantmentCost(99);
  // With no bit left up, the cost can be spared only because of its tick, not because it is still
  // marked dirty.
  target.ClearDirty();
  {
    // The context must live until the read is done; the block ends it before the checks.
    auto scope = Halyard::Relay::ComponentWriteContext::EnterServerApplyDelta(100, 40, &store);
    ByteReader r(bytes.data(), bytes.size());
    target.DeserializeTracking(r, 7);
    // The skipped cost still has to be read past, or the fields behind it would be decoded from
    // the wrong bytes.
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(target.EnchantmentCost(), 99);
  EXPECT_EQ(ticks.EnchantmentCostLastChanged, 50u);
  EXPECT_EQ(target.EnchantmentFlags(), 3);
  EXPECT_EQ(target.EffectsCount(), 1);
  EXPECT_EQ(ticks.EnchantmentFlagsLastChanged, 40u);
  EXPECT_EQ(ticks.ItemFormTypeLastChanged, 40u) << "applied fields take the sender's tick even unchanged";
  EXPECT_EQ(ticks.EffectsLastChanged, 40u);
  target.Dispose();
}

// Shows that setters judge a change by a rule of the field's own, and that a value judged equal
// raises no bit.
TEST(ComponentsIiWire, FieldSpecificChangeTests) {
  EquipmentComponent e;
  e.CurrentPoison(NetworkFormId(FormId(5), NetworkId(1, PlayerId(2))));
  e.ClearDirty();
  e.CurrentPoison(NetworkFormId(FormId(5), NetworkId(1, PlayerId(3))));
  EXPECT_EQ(e._dirtyMask, 2) << "a change of the creator alone is a change";

  struct FloatCase {
    float from, to;
    bool changes;
  };
  // Between values above zero, a step of 0.05 is ignored and one of 0.15 counts. Starting from
  // zero, even 0.01 counts.
  for (const FloatCase fc : {FloatCase{1.0f, 0.95f, false}, {1.0f, 0.8f, true}, {0.0f, 0.01f, true},
                             {0.5f, 0.55f, false}, {0.5f, 0.65f, true}, {0.0f, 0.05f, true}}) {
    DroppedItemExtraDataComponent d(fc.from, fc.from);
    d.Durability(fc.to);
    EXPECT_EQ(d.IsDurabilityDirty(), fc.changes) << fc.from << " -> " << fc.to;
    // An ignored step is not stored either, so the getter still returns the old value.
    EXPECT_EQ(d.Durability(), fc.changes ? fc.to : fc.from);
  }

  CellDiscoveryComponent cell;
  // Stores 2 directly, which no bool setter would write. Compared as numbers, 2 and 1 would count
  // as a change.
  cell._isDiscovered = 2;
  cell.IsDiscovered(true);
  EXPECT_FALSE(cell.IsDirty()) << "a flag byte compares as a truth value";

  CellHandoffTargetComponent handoff;
  handoff.Cell(Api::Idents::FullCellId(AreaId("A", false), Api::Idents::CellId("B", false)));
  handoff.ClearDirty();
  handoff.Cell(Api::Idents::FullCellId(AreaId("A", false), Api::Idents::CellId("B", false)));
  EXPECT_FALSE(handoff.IsDirty());
  handoff.Cell(Api::Idents::FullCellId(AreaId("A", false), Api::Idents::CellId("B", true)));
  EXPECT_TRUE(handoff.IsDirty()) << "the other string form is another value";

  PlayerActivityComponent activity;
  activity.InDialogue(false);
  EXPECT_FALSE(activity.IsDirty());
  activity.MarkAllChangedFromApi();
  // Marking for the API raises all three field bits whether or not anything changed.
  EXPECT_EQ(activity._apiMask, 7);

  // A received ChanceNone equal to the stored one raises no bit.
  LeveledListTemplateComponent list;
  // Written past the setter, so the mask starts clean and any bit seen later comes from the read.
  list._chanceNone = 255;
  const Bytes bytes = hex("02 FF");
  ByteReader r(bytes.data(), bytes.size());
  list.ReadDelta(r);
  EXPECT_FALSE(list.IsDirty());
  EXPECT_EQ(list.ChanceNone(), 255);
}

// Constructing and Init must leave the masks clean, or a new component would be sent as changed
// before anyone touched it.
TEST(ComponentsIiLifecycle, ConstructorsAndInit) {
  SpellFormComponent spell(AllocatorKind::Cpp);
  EXPECT_EQ(spell._dirtyMask, 0);
  EXPECT_EQ(spell.SpellType(), SpellType::Spell);
  EXPECT_EQ(spell.GetEffects().Count(), 0);
  EXPECT_EQ(spell.GetEffects().Capacity(), 8);
  EXPECT_EQ(spell.GetEffects().Kind(), AllocatorKind::Cpp);
  spell.Dispose();
  EXPECT_THROW(spell.Dispose(), InvalidOperationException) << "a second release finds no list";

  EnchantedItemFormComponent item(AllocatorKind::Cpp);
  EXPECT_EQ(item.GetEffects().Capacity(), 8);
  EXPECT_EQ(item.EnchantmentType(), EnchantmentType::Scroll);
  EXPECT_EQ(item._apiMask, 0u);
  item.Dispose();

  EXPECT_FALSE(DroppedItemExtraDataComponent(0.5f, -1.0f).IsDirty());
  EXPECT_EQ(DroppedItemExtraDataComponent(0.5f, -1.0f).Charge(), -1.0f);
  EXPECT_EQ(RefIdComponent(7).RefId(), 7u);
  const BaseIdComponent base(NetworkFormId(FormId(0x2AF42)));
  EXPECT_FALSE(base.IsDirty());
  EXPECT_EQ(base.BaseId().FormId.Value, 175938u);

  Created<DialogueComponent> dialogue;
  EXPECT_EQ(dialogue.GetTopics().Capacity(), 8);
  EXPECT_EQ(dialogue.GetResponses().Capacity(), 32);
  EXPECT_EQ(dialogue.GetResponses().Kind(), AllocatorKind::Cpp);
  EXPECT_EQ(dialogue._dirtyMask, 0);

  Created<EffectsAttributesComponent> effects;
  Created<SkillAttributesComponent> skills;
  Created<SocialAttributesComponent> social;
  Created<ItemValuesComponent> values;
  // These are table sizes, not entry counts: the effects dictionary is empty, as its zero count
  // and its empty array below show.
  EXPECT_EQ(effects._attribute.Table().Size(), 97);
  EXPECT_EQ(skills._attribute.Table().Size(), 53);
  EXPECT_EQ(social._attribute.Table().Size(), 53);
  EXPECT_EQ(values._values.Table().Size(), 12289);
  EXPECT_EQ(snapshotOf(effects), hex("00 00 00 00"));
  EXPECT_EQ(saveOf(effects), R"({"Attribute":[]})");
}

TEST(ComponentsIiLifecycle, DisposeOfTwoListsStopsAtTheFirstMissingOne) {
  JournalComponent journal;
  // Only the first list is made. Dispose releases it and then throws at the missing compass
  // targets, so a caller who catches the error is left with a half-released component.
  journal._quests = NativeList<QuestEntry>(8, AllocatorKind::Cpp);
  EXPECT_THROW(journal.Dispose(), InvalidOperationException);
  EXPECT_FALSE(journal._quests.IsCreated()) << "the first list is released before the error";

  // Every reader creates a missing list on demand.
  DialogueComponent dialogue;
  // No topics, then one response with id 5 and the text "A".
  readSnapshot(dialogue, hex("00 00 00 00 01 00 00 00 05 00 00 00 01 00 41"));
  EXPECT_EQ(dialogue.TopicsCount(), 0);
  EXPECT_EQ(dialogue.GetResponses(0).Text, utf8("A"));
  // Dispose throws on a missing list, so passing here shows that the reader also created the empty
  // topics list.
  dialogue.Dispose();
}

// The text is compared exactly, so the order of the keys, the spacing and the number format are
// all part of what is checked.
struct SaveCase {
  const char* what;
  std::function<std::string()> save;
  const char* expected;
};

TEST(ComponentsIiSave, WorkedExamplesByteForByte) {
  const SaveCase cases[] = {
      {"container template",
       [] {
         // Flags are saved as 0 or 1, and list items become objects with named members.
         Created<ContainerTemplateComponent> c;
         c.IsOwnedByMerchant(true);
         c.IsRollPending(true);
         c.MerchantRefId(7);
         c.BarterGold(100);
         c.AddItems(BaseContainerItem(FormId(15), 25, FormType(27)));
         return saveOf(c);
       },
       R"({"IsOwnedByMerchant":1,"Respawns":0,"IsRollPending":1,"MerchantRefId":7,"BarterGold":100,)"
       R"("Items":[{"Form":15,"Count":25,"Kind":27}]})"},
      {"identity saves the flag as a number",
       [] {
         CharacterIdentityComponent c;
         c.Name(utf8("Ann"));
         // 0x907 is 2311. Strings keep their form through the "wide" member, which the name in
         // this case shows as false.
         c.Race(FormId(0x907));
         c.IsFemale(true);
         return saveOf(c);
       },
       R"({"Name":{"wide":false,"value":"Ann"},"Race":2311,"IsFemale":1,"Class":0,"Birthsign":0})"},
      {"nickname", [] {
         NicknameComponent c;
         c.Nickname(utf16("Zed"));
         return saveOf(c);
       },
       R"({"Nickname":{"wide":true,"value":"Zed"}})"},
      {"main character's base form", [] { return saveOf(BaseIdComponent(NetworkFormId(FormId(0x2AF42), NetworkId(4, PlayerId(1))))); },
       R"({"BaseId":175938})"},
      {"flora leaves the harvester out",
       [] {
         FloraComponent c;
         c.IsHarvested(true);
         // Set so that its absence from the text proves it is left out; the wire form does carry
         // it.
         c.HarvestedBy(PlayerId(4));
         return saveOf(c);
       },
       R"({"IsHarvested":1})"},
      {"equipment keeps the poison's form id only",
       [] {
         Created<EquipmentComponent> c;
         c.CurrentPoison(NetworkFormId(FormId(77), NetworkId(3, PlayerId(2))));
         return saveOf(c);
       },
       R"({"Items":[],"CurrentPoison":77,"IsServerSeeded":0})"},
      {"parent cell", [] {
         ParentCellComponent c;
         c.Kind(ParentCellKind::Exterior);
         c.X(-3);
         c.Y(7);
         return saveOf(c);
       },
       R"({"Kind":2,"X":-3,"Y":7})"},
      {"difficulty", [] {
         DifficultyComponent c;
         c.DamageDealt(DifficultyTier::Adept);
         c.DamageTaken(DifficultyTier::Expert);
         return saveOf(c);
       },
       R"({"DamageDealt":3,"DamageTaken":5})"},
      {"leveled list", [] {
         Created<LeveledListTemplateComponent> c;
         c.ChanceNone(255);
         c.AddEntries(LeveledListItem(1, 2, FormId(3), FormType(4)));
         return saveOf(c);
       },
       R"({"Id":0,"ChanceNone":255,"CalcAllLevels":0,"CalcEachCount":0,"CreatureTemplate":0,)"
       R"("Entries":[{"Level":1,"Count":2,"Form":3,"Kind":4}]})"},
      {"item values", [] {
         Created<ItemValuesComponent> c;
         // Dictionary entries are saved as an array of pairs, with the key in "k" and the value in
         // "v".
         c.SetValues(5, ItemValue(120, true));
         return saveOf(c);
       },
       R"({"Values":[{"k":5,"v":{"Value":120,"HasComputedValue":1}}]})"},
      {"spawner: the area as plain text", [] {
         SpawnerStateComponent c;
         // The UTF-16 flag given here does not appear in the text, so a load has to choose the
         // string form by itself.
         c.Area(AreaId("Cave", true));
         c.LevelOffset(-2);
         c.State(SpawnState::Spawned);
         return saveOf(c);
       },
       R"({"area":"Cave","levelOffset":-2,"state":1})"},
      {"empty spawner", [] { return saveOf(SpawnerStateComponent{}); }, R"({"area":"","levelOffset":0,"state":0})"},
  };
  for (const SaveCase& sc : cases) EXPECT_EQ(sc.save(), sc.expected) << sc.what;
}

// Loading is lenient about missing keys and strict about values. A value that does not fit gives
// FormatException, and one of the wrong JSON kind gives InvalidOperationException.
TEST(ComponentsIiSave, LoadsStoreWhatTheyFindAndFailOnBadValues) {
  LevelComponent level;
  level.Level(12);
  EXPECT_THROW(loadSave(level, R"({"Level":70000})"), FormatException);
  loadSave(level, "{}");
  // Still 12 after both loads: the failed one stored nothing, and the empty object leaves the
  // field alone.
  EXPECT_EQ(level.Level(), 12);

  ParentCellComponent cell;
  cell.Y(9);
  cell.ClearDirty();
  loadSave(cell, R"({"Kind":1,"X":4})");
  EXPECT_EQ(cell.Y(), 9);
  EXPECT_FALSE(cell.IsDirty()) << "a load stores without marking";
  EXPECT_THROW(loadSave(cell, R"({"X":2.5})"), FormatException);

  DifficultyComponent difficulty;
  // A tier is kept as the byte found, even at 7. 300 does not fit a byte and is refused.
  loadSave(difficulty, R"({"DamageDealt":7})");
  EXPECT_EQ(difficulty.DamageDealt(), DifficultyTier(7));
  EXPECT_THROW(loadSave(difficulty, R"({"DamageTaken":300})"), FormatException);

  Created<NpcTemplateComponent> npc;
  EXPECT_THROW(loadSave(npc, R"({"PcLevelOffset":true})"), InvalidOperationException);
  loadSave(npc, R"({"PcLevelOffset":7})");
  EXPECT_EQ(npc._pcLevelOffset, 7) << "a saved flag byte loads as it was written";
  // The second item has no Kind, so the load fails after the first item is already in the list.
  EXPECT_THROW(loadSave(npc, R"({"Items":[{"Form":1,"Count":2,"Kind":3},{"Form":4,"Count":5}]})"),
               KeyNotFoundException);
  ASSERT_EQ(npc.ItemsCount(), 1) << "elements read before the fault stay";
  EXPECT_EQ(npc.GetItems(0).Form.Value, 1u);
  // An empty array replaces the stored items, so the one left by the failed load is gone.
  loadSave(npc, R"({"Items":[]})");
  EXPECT_EQ(npc.ItemsCount(), 0);

  // The poison keeps its network id across a load: only the form id is saved.
  Created<EquipmentComponent> fresh;
  loadSave(fresh, R"({"CurrentPoison":77})");
  EXPECT_EQ(fresh.CurrentPoison(), NetworkFormId(FormId(77)));
  BaseIdComponent base(NetworkFormId(FormId(1), NetworkId(4, PlayerId(1))));
  // The form id is replaced, while the network id given to the constructor stays.
  loadSave(base, R"({"BaseId":175938})");
  EXPECT_EQ(base.BaseId(), NetworkFormId(FormId(175938), NetworkId(4, PlayerId(1))));
  EXPECT_FALSE(base.IsDirty());
}

TEST(ComponentsIiSave, SpawnerStateLoadsWhatItSaves) {
  // Any state byte arrives on the wire and is saved; its own save must load again.
  SpawnerStateComponent wired;
  // Length 2, form 00 for UTF-8, "AB", the offset 5 in four bytes, then state 7.
  readSnapshot(wired, hex("02 00 41 42 05 00 00 00 07"));
  const std::string saved = saveOf(wired);
  EXPECT_EQ(saved, R"({"area":"AB","levelOffset":5,"state":7})");
  SpawnerStateComponent loaded;
  loadSave(loaded, saved);
  EXPECT_EQ(loaded.State(), SpawnState(7));
  EXPECT_EQ(loaded.LevelOffset(), 5);
  EXPECT_EQ(loaded.Area(), AreaId("AB", true)) << "the area comes back in UTF-16 form";
  // Unlike the parent cell above, this component marks what it loads. All three values differ from
  // the defaults, so bits 0 to 2 are up.
  EXPECT_EQ(loaded._dirtyMask, 7) << "loaded values go through the setters";

  // An area held as UTF-8 that UTF-16 cannot hold loads back in UTF-8.
  const std::string longText(200, 'x');
  SpawnerStateComponent longArea;
  longArea.Area(AreaId(longText, false));
  SpawnerStateComponent reloaded;
  loadSave(reloaded, saveOf(longArea));
  EXPECT_EQ(reloaded.Area(), AreaId(longText, false));

  // An area of bytes that are not UTF-8 (the wire takes them) saves as U+FFFD, three bytes each;
  // its save must load all the same: the whole characters that fit, with a warning.
  std::string wire = "C8 00";
  // The byte FF never occurs in valid UTF-8, so each of the 200 becomes one replacement character.
  for (int i = 0; i < 200; ++i) wire += " FF";
  SpawnerStateComponent invalidArea;
  readSnapshot(invalidArea, hex(wire + " 05 00 00 00 07"));
  auto sink = std::make_shared<Core::TestLogSink>();
  // Routes the global log into the sink, so the warning raised during the load can be counted.
  Core::Logger::setGlobal(Core::LoggerConfiguration().writeTo(sink).createLogger());
  SpawnerStateComponent invalidLoaded;
  loadSave(invalidLoaded, saveOf(invalidArea));
  // Put back before the checks, because a failing ASSERT would leave the test with the sink still
  // installed.
  Core::Logger::setGlobal(Core::Logger());
  // 254 bytes are 127 whole UTF-16 units of the 200 replacement characters.
  EXPECT_EQ(invalidLoaded._area.Value.length, 254);
  EXPECT_TRUE(invalidLoaded._area.Value.isUtf16());
  EXPECT_EQ(invalidLoaded.LevelOffset(), 5);
  // An ASSERT, since the next line reads the first event.
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->events()[0].level, Core::LogLevel::Warning);
  // Saved again, it loads unchanged and quietly.
  SpawnerStateComponent secondLoad;
  loadSave(secondLoad, saveOf(invalidLoaded));
  EXPECT_EQ(secondLoad.Area(), invalidLoaded.Area());
  EXPECT_EQ(sink->count(), 1u);

  // Failures leave the component as it was, whatever was read before them.
  SpawnerStateComponent kept;
  kept.LevelOffset(3);
  kept.ClearDirty();
  // A missing offset is an error here, whereas the level component accepts an empty object.
  EXPECT_THROW(loadSave(kept, R"({"area":"Cave","state":1})"), KeyNotFoundException);
  // Area and offset are valid and the state is bad, so an unchanged offset of 3 below shows that
  // nothing is stored until all the values have passed.
  EXPECT_THROW(loadSave(kept, R"({"area":"Cave","levelOffset":1,"state":256})"), FormatException);
  EXPECT_THROW(loadSave(kept, R"({"area":5,"levelOffset":1,"state":1})"), InvalidOperationException);
  EXPECT_EQ(kept.LevelOffset(), 3);
  EXPECT_EQ(kept.Area(), AreaId());
  EXPECT_FALSE(kept.IsDirty());

  // A null area is the empty text in UTF-16 form.
  SpawnerStateComponent nullArea;
  // Starts from a non-empty UTF-8 area, so that both the text and the form have to change.
  nullArea.Area(AreaId("Cave", false));
  loadSave(nullArea, R"({"area":null,"levelOffset":0,"state":0})");
  EXPECT_EQ(nullArea._area.Value.length, 0);
  EXPECT_EQ(nullArea._area.Value.form, NativeString256::Utf16);

  // Only a changed value is marked: the same text in the other form is a change.
  SpawnerStateComponent same;
  // Already in the UTF-16 form that a load produces, so nothing differs and no bit is raised.
  same.Area(AreaId("Cave", true));
  same.LevelOffset(-2);
  same.ClearDirty();
  loadSave(same, R"({"area":"Cave","levelOffset":-2,"state":0})");
  EXPECT_FALSE(same.IsDirty());
  same.Area(AreaId("Cave", false));
  same.ClearDirty();
  loadSave(same, R"({"area":"Cave","levelOffset":-2,"state":0})");
  // Only bit 0, the area, is marked: the load turned its UTF-8 text into UTF-16, while offset and
  // state stayed equal.
  EXPECT_EQ(same._dirtyMask, 1);
  EXPECT_EQ(SpawnerStateComponent::SaveName(), "SpawnerState");
  EXPECT_EQ(SpawnerStateComponent::SaveVersion(), 2);
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
