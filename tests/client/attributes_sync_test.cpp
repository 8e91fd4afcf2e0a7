// The attributes sync system: three dictionaries with their own id tables, resets for removed ids,
// no reads while the actor lies ragdolled, and an uncreated dictionary kept inside the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/sync/AttributesSyncSystem.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/controls/TableAttributeControl.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

using namespace Hly::ECS::Components;
using Hly::ECS::Systems::AttributesSyncSystem;
using hly::test::ScriptedPolicy;
using Quenby::Native::LowLevel::AllocatorKind;
using RC::Unreal::UObject;

// Drives the sync system against fakes. The three components and the recorders live in the
// fixture, so state carries over from one Run to the next within a test, while each test starts
// with fresh dictionaries.
class AttributesSync : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because the actor below is built from its engine_ and build_.
    EngineWorldFixture::SetUp();
    actor_ = build_.Object(build_.Class(engine_, u"Actor", nullptr), u"Pawn");
    // Update throws on a dictionary that was not created, so all three must exist before the first
    // Run.
    for (auto* c : Components()) c->_attribute.TryCreate(AllocatorKind::Cpp);
    attributes_.OnGetFloatModifiedActorValue = [this](UObject*, std::uint32_t id) { return game_[id]; };
    // A map keeps one entry per id, so its size counts distinct ids over all runs of a test;
    // reset_ below is a list and counts every call, repeats included.
    attributes_.OnSetAttributeValue = [this](UObject*, std::uint32_t id, float value, bool) { written_[id] = value; };
    attributes_.OnResetActorValue = [this](UObject*, std::uint32_t id) { reset_.push_back(id); };
    movement_.OnFindEntry = [this](UObject*) { return &entry_; };
    // Every id starts with its own number as value (id 31 reads 31.0), so a value stored under the
    // wrong id shows up.
    for (std::uint32_t id = 0; id < 72; ++id) game_[id] = static_cast<float>(id);
  }
  void TearDown() override {
    for (auto* c : Components())
      if (c->_attribute.IsCreated()) c->_attribute.Dispose();
    EngineWorldFixture::TearDown();
  }
  std::vector<AttributeDictionaryComponent*> Components() { return {&effects_, &skills_, &social_}; }
  // Performs one Update for one entity with a system built anew, so anything remembered between
  // two calls sits in the components or the fakes.
  void Run(ScriptedPolicy& policy) {
    Hly::MappingPolicy* slot = &policy;
    AttributesSyncSystem system(
        viaTables_ ? static_cast<Keel::Control::Contract::CorvaleAttributeControl&>(tables_) : attributes_, movement_, slot);
    AttributesSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor_};
    Hly::ECS::MetadataComponent metadata{};
    // The last argument is the raw entity, which the expected log lines show as RawEntity[5].
    block.Update(block.Context, &metadata, &mapping, &effects_, &skills_, &social_, 5);
  }
  // The third answer allows reading from the game. Elsewhere the first one sends data to the game
  // and the second applies API writes.
  static ScriptedPolicy GameToData() { return ScriptedPolicy({false}, {false}, {true}); }

  UObject* actor_ = nullptr;
  hly::test::FakeCorvaleAttributeControl attributes_;
  // Wraps attributes_, so table calls still end up in written_, reset_ and its call counter. It
  // must be declared after attributes_, which it takes on construction.
  hly::test::TableAttributeControl tables_{attributes_};
  bool viaTables_ = false;
  hly::test::FakeMovementControl movement_;
  Keel::Control::ActorControlEntry entry_;
  EffectsAttributesComponent effects_{};
  SkillAttributesComponent skills_{};
  SocialAttributesComponent social_{};
  float game_[72] = {};
  std::map<std::uint32_t, float> written_;
  std::vector<std::uint32_t> reset_;
};

TEST_F(AttributesSync, TheFirstReadFillsEveryTableAndLaterOnlyChangesMark) {
  ScriptedPolicy first = GameToData();
  Run(first);
  EXPECT_EQ(effects_._attribute.Count(), 28);
  EXPECT_EQ(skills_._attribute.Count(), 29);
  EXPECT_EQ(social_._attribute.Count(), 7);
  for (auto* c : Components()) {
    EXPECT_EQ(c->_dirtyMask, 0x01);
    // Cleared so that the next run shows just its own changes.
    c->_dirtyMask = 0;
  }
  EXPECT_FALSE(effects_._attribute.ContainsKey(46)) << "not in any table";

  game_[31] += 0.01f;  // Sneak; Blade (14) unchanged
  ScriptedPolicy second = GameToData();
  Run(second);
  EXPECT_FLOAT_EQ(skills_._attribute[31], 31.01f);
  EXPECT_EQ(skills_._dirtyMask, 0x01);
  EXPECT_EQ(effects_._dirtyMask, 0);
  EXPECT_EQ(social_._dirtyMask, 0);
  EXPECT_EQ(second.asked, "EAAGEAAGEAAG") << "each component asks with its own type id, in order";

  // Lying ragdolled: no reads, while data still goes to the game.
  entry_.Dead = 1;
  // A read that slipped through would replace the stored 31.01 with 99.
  game_[31] = 99;
  ScriptedPolicy ragdolled = GameToData();
  Run(ragdolled);
  EXPECT_FLOAT_EQ(skills_._attribute[31], 31.01f);
  ScriptedPolicy toGame({true}, {false}, {false});
  Run(toGame);
  EXPECT_EQ(written_.size(), 28u + 29u + 7u);
}

TEST_F(AttributesSync, RemovedIdsResetAndUntabledIdsAreNeverTouched) {
  effects_._attribute.Set(40, 1.0f);
  effects_._attribute.Set(46, 2.0f);
  effects_._attribute.Set(61, 50.0f);  // ResistFire
  // Social keeps a zero mask, so the same policy lets it fall through to a read.
  effects_._apiMask = 1;
  skills_._apiMask = 1;
  ScriptedPolicy api({false}, {true}, {true});
  Run(api);
  EXPECT_EQ(written_, (std::map<std::uint32_t, float>{{61, 50.0f}}));
  // Effects has 28 ids and only 61 holds data, which leaves 27 resets.
  EXPECT_EQ(reset_.size(), 27u + 29u) << "the empty skill dictionary resets every id; social has no write";
  EXPECT_EQ(social_._attribute.Count(), 7) << "and is read instead";
  for (std::uint32_t id : {40u, 46u, 8u, 11u}) EXPECT_EQ(std::count(reset_.begin(), reset_.end(), id), 0) << id;
  EXPECT_EQ(effects_._apiMask, 0);
  EXPECT_EQ(skills_._apiMask, 0);
}

TEST_F(AttributesSync, AnUncreatedDictionaryStaysInsideTheGuard) {
  // Skills comes second, so effects is already filled when the exception is thrown.
  skills_._attribute.Dispose();
  ScriptedPolicy policy = GameToData();
  Run(policy);
  EXPECT_EQ(effects_._attribute.Count(), 28) << "the component before it was read";
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[AttributesSyncSystem] Exception in Update for entity RawEntity[5]: NativeDictionary is not created"});
}

// The same reads, writes and resets through the table calls: one call per component and step.
TEST_F(AttributesSync, TheTableCallsCarryTheSameIdsValuesAndResets) {
  viaTables_ = true;
  ScriptedPolicy first = GameToData();
  Run(first);
  EXPECT_EQ(tables_.tableReads, 3);
  EXPECT_EQ(effects_._attribute.Count(), 28);
  EXPECT_EQ(skills_._attribute.Count(), 29);
  EXPECT_EQ(social_._attribute.Count(), 7);
  for (auto* c : Components()) c->_dirtyMask = 0;
  game_[31] += 0.01f;
  ScriptedPolicy second = GameToData();
  Run(second);
  EXPECT_FLOAT_EQ(skills_._attribute[31], 31.01f);
  EXPECT_EQ(skills_._dirtyMask, 0x01);
  EXPECT_EQ(effects_._dirtyMask | social_._dirtyMask, 0);

  entry_.Dead = 1;
  ScriptedPolicy ragdolled = GameToData();
  Run(ragdolled);
  EXPECT_EQ(tables_.tableReads, 6) << "no reads while ragdolled";
  // The last run below expects reads again, which a ragdolled actor would suppress.
  entry_.Dead = 0;

  effects_._attribute.Clear();
  effects_._attribute.Set(61, 50.0f);
  effects_._attribute.Set(46, 2.0f);
  ScriptedPolicy toGame({true}, {false}, {false});
  Run(toGame);
  EXPECT_EQ(tables_.tableWrites, 3);
  // Effects writes just 61; skills and social still hold all their ids from the earlier reads and
  // need no reset.
  EXPECT_EQ(written_.size(), 1u + 29u + 7u);
  EXPECT_EQ(written_[61], 50.0f);
  EXPECT_EQ(written_[31], skills_._attribute[31]);
  EXPECT_EQ(reset_.size(), 27u) << "the effects removed from the data; 46 is in no table";
  EXPECT_EQ(std::count(reset_.begin(), reset_.end(), 46u), 0);

  // An uncreated dictionary still reads one value and stays inside the guard.
  skills_._attribute.Dispose();
  // The counter runs through the whole test, so only the difference counts: 28 effects reads, one
  // for skills before it throws, none for social.
  const int readsBefore = attributes_.GetFloatModifiedActorValueCalls.load();
  ScriptedPolicy uncreated = GameToData();
  Run(uncreated);
  EXPECT_EQ(attributes_.GetFloatModifiedActorValueCalls.load() - readsBefore, 28 + 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[AttributesSyncSystem] Exception in Update for entity RawEntity[5]: NativeDictionary is not created"});
}

}  // namespace
