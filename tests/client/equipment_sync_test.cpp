// The equipment sync system: desired equipment handed to the control by policy or API, read-backs
// written into the entity's own list whenever they differ from it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "client/sync/EquipmentSyncSystem.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

using namespace Hly::ECS::Components;
using Hly::ECS::Systems::EquipmentSyncSystem;
using hly::test::ScriptedPolicy;
using Keel::Control::EquipmentSnapshot;
using Keel::Control::EquipmentItem;
using Quenby::Native::LowLevel::AllocatorKind;
using RC::Unreal::UObject;

// One call to the control's desired-equipment hook, copied by value, so a test can still check it
// after the component's list or mask has moved on.
struct Applied {
  std::vector<EquipmentItem> items;
  std::uint32_t poison;
  bool seeded;
  bool flag;
};

// Both ends of the system are within a test's reach: what it sends to the control is appended to
// applied_, and what it reads from the control is whatever observed_ holds at that moment. A test
// fills the component, sets observed_ and calls Run once per update.
class EquipmentSync : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    actor_ = build_.Object(build_.Class(engine_, u"Actor", nullptr), u"Pawn");
    // Items needs a created list before a test can add to it; an update on an uncreated one ends
    // in a logged exception, as the last test shows.
    local_.Items.TryCreate(AllocatorKind::Cpp);
    other_.Items.TryCreate(AllocatorKind::Cpp);
    control_.OnSetDesiredEquipment = [this](UObject*, const EquipmentSnapshot& d, bool flag) {
      applied_.push_back({d.Items, d.PoisonFormId, d.ServerSeeded != 0, flag});
    };
    control_.OnReadEquipment = [this](UObject*, EquipmentSnapshot& out) { out = observed_; };
  }
  void TearDown() override {
    // A test may already have disposed of a list itself, so only those that still have data are
    // released, and that before the base fixture is torn down.
    for (LocalEquipmentComponent* c : {&local_, &other_})
      if (c->Items.Data() != nullptr) c->Items.Dispose();
    EngineWorldFixture::TearDown();
  }
  void Run(EquipmentSyncSystem& system, ScriptedPolicy& policy, LocalEquipmentComponent& local) {
    // The system was built with slot_ while it was still null. Pointing the slot at a policy here
    // is what gives every run its own script of answers.
    slot_ = &policy;
    EquipmentSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor_};
    Hly::ECS::MetadataComponent metadata{};
    // The 9 is the entity, and it comes back as RawEntity[9] in the logged exception.
    block.Update(block.Context, &metadata, &mapping, &equipment_, &local, 9);
  }
  static std::vector<EquipmentItem> Items(const LocalEquipmentComponent& c) {
    return {c.Items.begin(), c.Items.end()};
  }

  UObject* actor_ = nullptr;
  hly::test::FakeEquipmentControl control_;
  Hly::MappingPolicy* slot_ = nullptr;
  // Must stay below control_ and slot_: members are initialised in declaration order, and this
  // constructor takes both.
  EquipmentSyncSystem system_{control_, slot_};
  EquipmentComponent equipment_{};
  LocalEquipmentComponent local_{};
  LocalEquipmentComponent other_{};
  EquipmentSnapshot observed_;
  std::vector<Applied> applied_;
  const EquipmentItem sword_{0x100, 1, 1, 50, 0};
  const EquipmentItem bread_{0x200, 3, 0, 0, 0};
};

TEST_F(EquipmentSync, DataGoesToTheControlByPolicyOrOnceByApi) {
  local_.Items.Add(sword_);
  local_.CurrentPoison = 0x300;
  equipment_._isServerSeeded = 1;
  equipment_._apiMask = 1;
  // The lists answer the questions in the order they are asked, the first one recorded as E and
  // the second as A. The two later true answers would cause further work if the system went on
  // asking after the first copy.
  ScriptedPolicy policy({true}, {true}, {true});
  Run(system_, policy, local_);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].items, std::vector<EquipmentItem>{sword_});
  EXPECT_EQ(applied_[0].poison, 0x300u);
  EXPECT_TRUE(applied_[0].seeded);
  EXPECT_FALSE(applied_[0].flag);
  EXPECT_EQ(equipment_._apiMask, 1) << "a policy copy leaves the API write pending";
  EXPECT_EQ(policy.asked, "E") << "exclusive: nothing more is asked after a copy";

  // Relies on the mask still being 1 from the first run. With the first answer now false, the
  // pending API write goes out with the flag set, and the mask drops to 0 so that it is sent once.
  ScriptedPolicy api({false}, {true}, {true});
  Run(system_, api, local_);
  ASSERT_EQ(applied_.size(), 2u);
  EXPECT_TRUE(applied_[1].flag);
  EXPECT_EQ(equipment_._apiMask, 0);
  EXPECT_EQ(control_.ReadEquipmentCalls.load(), 0) << "nothing read back in that call";
  EXPECT_EQ(api.asked, "EA");
}

TEST_F(EquipmentSync, GameToDataReadsAnEmptyListAndAppliesAKnownOneUntilTheControlHasOne) {
  observed_ = {{sword_, bread_}, 0x300, false};
  ScriptedPolicy g1({false}, {false}, {true});
  Run(system_, g1, local_);
  EXPECT_EQ(Items(local_), (std::vector<EquipmentItem>{sword_, bread_}));
  EXPECT_EQ(local_.CurrentPoison, 0x300u);

  // A known list goes to the game while the control has nothing pending for the actor.
  control_.OnIsEquipmentSeeded = [](UObject*) { return false; };
  ScriptedPolicy g2({false}, {false}, {true});
  Run(system_, g2, local_);
  // A count of one also proves that the first run, which filled the empty list, sent nothing to
  // the control.
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_TRUE(applied_[0].flag);

  // An empty read changes nothing, not even the poison.
  control_.OnIsEquipmentSeeded = [](UObject*) { return true; };
  observed_ = {{}, 0x999, false};
  ScriptedPolicy g3({false}, {false}, {true});
  Run(system_, g3, local_);
  // The two items and poison 0x300 from the first run are still there; 0x999 came with an empty
  // read and was dropped together with it.
  EXPECT_EQ(Items(local_).size(), 2u);
  EXPECT_EQ(local_.CurrentPoison, 0x300u);
}

// The read-back used to be compared with the last read of any actor: a second entity whose stale
// list had the same length as that read kept its stale items.
TEST_F(EquipmentSync, AReadThatDiffersFromTheEntitysItemsIsAlwaysWritten) {
  observed_ = {{sword_}, 0, false};
  control_.OnIsEquipmentSeeded = [](UObject*) { return true; };
  local_.Items.Add(bread_);
  // Both entities hold one bread while the read holds one sword, so the lengths agree at 1 and
  // only comparing the items themselves can show the difference.
  other_.Items.Add(bread_);
  ScriptedPolicy first({false}, {false}, {true});
  Run(system_, first, local_);
  ScriptedPolicy second({false}, {false}, {true});
  Run(system_, second, other_);
  EXPECT_EQ(Items(local_), std::vector<EquipmentItem>{sword_});
  EXPECT_EQ(Items(other_), std::vector<EquipmentItem>{sword_});

  // The same read again writes nothing; a not-a-number health is written every time.
  EquipmentItem* data = local_.Items.Data();
  data[0].Charge = 7;  // a write would restore 0
  observed_.Items[0].Charge = 7;
  ScriptedPolicy third({false}, {false}, {true});
  Run(system_, third, local_);
  EXPECT_EQ(local_.Items[0].Charge, 7);
  // Not-a-number compares unequal even to itself, so an item holding it can never match the read
  // and is written again.
  observed_.Items[0].Health = std::numeric_limits<float>::quiet_NaN();
  ScriptedPolicy fourth({false}, {false}, {true});
  Run(system_, fourth, local_);
  EXPECT_TRUE(std::isnan(local_.Items[0].Health));
}

TEST_F(EquipmentSync, AnUncreatedListStaysInsideTheGuard) {
  local_.Items.Dispose();
  ScriptedPolicy policy({false}, {false}, {true});
  Run(system_, policy, local_);
  ASSERT_EQ(Lines().size(), 1u);
  // rfind with position 0 matches only at the start of the line, which makes this a prefix check;
  // the exception's own text after the colon is left open.
  EXPECT_EQ(Lines()[0].rfind("4|[EquipmentSyncSystem] Exception in Update for entity RawEntity[9]: ", 0), 0u) << Lines()[0];
}

}  // namespace
