// Potions and enchanted items of other players, from the replicated component through the form
// systems' passes and the KSR-thread creation into the older engine and back to the managed side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/FormMaterialization.h"
#include "client/controls/LocalPlayerForms.h"
#include "client/sync/FormMaterializationSystems.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace {

using hly::test::FakeKsrEngine;
using Keel::Control::AlchemyFormMaterializationControl;
using Keel::Control::AlchemyFormMaterializationParams;
using Keel::Control::EnchantedItemFormMaterializationControl;
using Keel::Control::EnchantedItemFormMaterializationParams;
using Keel::Control::MagicEffectEntry;
using Keel::Control::UeItemClasses;

// The item classes as the enchanted items hand them over (any thread).
class RecordingItemClasses final : public Keel::Control::ItemClassesAccess {
 public:
  // One recorded call. The two class paths are flattened into plain strings so a test can compare
  // them directly, and an empty string means that path was not supplied.
  struct Write {
    std::uint32_t formId;
    std::uint8_t formType;
    std::string blueprint;
    std::string bodyPart;
  };
  // Reads find nothing here. Tests that publish items use LateItemClasses instead, which answers
  // them.
  std::optional<UeItemClasses> ReadClasses(std::uint32_t, std::uint8_t) override { return std::nullopt; }
  // Appends under the lock because the call may come from a different thread than the test's.
  // Calls keep their order, and duplicates are kept too, so a second write for the same form shows
  // up in the count.
  void QueueWrite(std::uint32_t formId, std::uint8_t formType, UeItemClasses classes) override {
    std::lock_guard lock(mutex_);
    writes_.push_back({formId, formType, classes.blueprintClassPath, classes.bodyPartActorClassPath});
  }
  // Returns a copy made under the lock, so the caller can index and iterate it while further
  // writes may still arrive.
  std::vector<Write> Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Write> writes_;
};

// Follows the text pointer stored at object + offset; the characters are not inline in the form.
// The result is null when the stored pointer is null, which the armor test uses to check for a
// path that was not set.
const char* TextAt(const void* object, std::size_t offset) { return FakeKsrEngine::Read<const char*>(object, offset); }
// A form without a name part gives a marker text, so a comparison fails with a readable message
// instead of dereferencing null.
std::string NameOf(void* form) {
  void* part = FakeKsrEngine::Current()->NameOf(form);
  return part == nullptr ? "<no name part>" : TextAt(part, 0x08);
}
// The effect items of the list whose first node is embedded at `node`: (code, magnitude, range).
std::vector<std::vector<std::uint32_t>> EffectsAt(const void* node) {
  // Each node holds its item at 0 and the next node at 8. Because the first node is embedded, an
  // empty list still has one node, with a null item.
  std::vector<std::vector<std::uint32_t>> out;
  for (; node != nullptr; node = FakeKsrEngine::Read<void*>(node, 8)) {
    const void* item = FakeKsrEngine::Read<void*>(node, 0);
    // Skipping a null item still runs the loop's step to the next node, so items behind an empty
    // first node are found.
    if (item == nullptr) continue;
    // Copies the six consecutive 32-bit values from 0x08 to 0x1C, in the same order in which the
    // tests initialise a MagicEffectEntry. An entry {0x11, 20, 0, 5, 0, 7} therefore comes back as
    // exactly those six numbers.
    out.push_back({FakeKsrEngine::Read<std::uint32_t>(item, 0x08), FakeKsrEngine::Read<std::uint32_t>(item, 0x0C),
                   FakeKsrEngine::Read<std::uint32_t>(item, 0x10), FakeKsrEngine::Read<std::uint32_t>(item, 0x14),
                   FakeKsrEngine::Read<std::uint32_t>(item, 0x18), FakeKsrEngine::Read<std::uint32_t>(item, 0x1C)});
  }
  return out;
}
// Only computes an address and reads nothing. It is meant for parts embedded in a form; pointers
// stored in a form are read with FakeKsrEngine::Read.
const std::uint8_t* At(const void* object, std::size_t offset) { return static_cast<const std::uint8_t*>(object) + offset; }

// Runs the two materialization controls against the fake engine. A test queues a job, lets
// Frames() do the engine's work, takes the results and then inspects the created form's memory by
// offset. The fake engine's records accumulate over a whole test, so loops over cases compare
// against the newest entries or against sizes noted beforehand.
class ItemFormsTest : public hly::test::KsrWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder&) override { engine_->InstallCreatedItems(); }
  void SetUp() override {
    KsrWorldFixture::SetUp();
    // Set before the controls are built, so that session resets they register through flow_ are
    // captured in resets_ and LoadStarts can run them.
    flow_.OnRegisterKsrSessionReset = [this](std::function<void()> reset) { resets_.push_back(std::move(reset)); };
    // These two effect codes are the ones for which effect items can be made. Other codes used
    // below, such as 0x99 or 0x71, make CreateEffectItem return null.
    engine_->AddEffectSetting(0x11);
    engine_->AddEffectSetting(0x22);
    // Two existing forms of different types: 13 is accepted as an item's script, while 28 lets a
    // test show that an id that exists but has the wrong type is turned down.
    script_ = engine_->AddBaseForm(0x00005A01, 13);
    notScript_ = engine_->AddBaseForm(0x00005A02, 28);
    potions_ = std::make_unique<AlchemyFormMaterializationControl>(gate_, flow_);
    items_ = std::make_unique<EnchantedItemFormMaterializationControl>(gate_, flow_, classes_);
  }
  // The controls are destroyed before the base fixture takes down what they were built on.
  void TearDown() override {
    potions_.reset();
    items_.reset();
    KsrWorldFixture::TearDown();
  }
  // Stands for the start of a load by running the captured resets in the order of registration.
  // Controls that later fixtures build with flow_ are reached the same way.
  void LoadStarts() {
    for (auto& reset : resets_) reset();
  }
  // The forms the engine created since the test began, in order, found by their ids.
  void* Form(std::uint32_t formId) { return engine_->FindForm(formId); }
  // Compares by address, not by form id. The list is held in a local so that both iterators belong
  // to the same container.
  bool Registered(const void* form) const {
    const auto forms = engine_->RegisteredForms();
    return std::find(forms.begin(), forms.end(), form) != forms.end();
  }

  hly::test::FakeGameFlowControl flow_;
  // Session resets captured from flow_, in registration order. The callbacks refer to the
  // controls, so they may be run only while those are alive.
  std::vector<std::function<void()>> resets_;
  RecordingItemClasses classes_;
  // Form 0x00005A01, which Sword() names as its script. Tests compare this pointer with the one
  // stored in the item's script part.
  void* script_ = nullptr;
  void* notScript_ = nullptr;
  std::unique_ptr<AlchemyFormMaterializationControl> potions_;
  std::unique_ptr<EnchantedItemFormMaterializationControl> items_;
};

// Parameters with fixed numbers (value 75, weight 0.5, flags 0x03) that the tests check again
// after creation and after publishing. The texts and effects are what the cases vary.
AlchemyFormMaterializationParams Potion(std::string name, std::string model, std::string icon,
                                        std::vector<MagicEffectEntry> effects = {}) {
  AlchemyFormMaterializationParams p;
  p.value = 75;
  p.weight = 0.5f;
  p.flags = 0x03;
  p.name = std::move(name);
  p.modelPath = std::move(model);
  p.iconPath = std::move(icon);
  p.effects = std::move(effects);
  return p;
}

TEST_F(ItemFormsTest, PotionIsFilledHandedToTheGameAndRegisteredInThatOrder) {
  struct Case {
    const char* name;
    AlchemyFormMaterializationParams params;
    // A text the engine is told to refuse before the job runs; empty means nothing is refused.
    std::string refused;
    std::vector<std::string> lines;  // besides the pass's success line
    std::vector<std::string> texts;  // name, model, icon afterwards
  };
  // The unknown effect stands between two known ones on purpose: code 0x99 (153 in the log) must
  // be left out without stopping the loop, so the list ends as heal, then shield.
  const MagicEffectEntry heal{0x11, 20, 0, 5, 0, 7}, unknown{0x99, 1, 1, 1, 1, 1}, shield{0x22, 30, 4, 60, 2, 0};
  std::vector<Case> cases;
  cases.push_back({"every value", Potion("Tonic", "Potions\\Tonic.nif", "Icons\\tonic.dds", {heal, unknown, shield}),
                   "",
                   {"3|[FormMaterialization] CreateEffectItem(effectCode=153) returned null."},
                   {"Tonic", "Potions\\Tonic.nif", "Icons\\tonic.dds"}});
  // Missing texts do not fail the job. The name falls back to "(unnamed)", both paths stay unset,
  // and each missing text gets its own error line.
  cases.push_back({"texts missing", Potion("", "", ""), "",
                   {"4|[AlchemyFormMaterialization] Form arrived with no name",
                    "4|[AlchemyFormMaterialization] Form arrived with no model path",
                    "4|[AlchemyFormMaterialization] Form arrived with no icon path"},
                   {"(unnamed)", "", ""}});
  // The game text holds the character as the single byte E6, and the refusal is matched in that
  // form. The log shows it as C3 A6, its UTF-8 encoding, so this case also covers the conversion
  // for log lines. A refused name ends in the same fallback as a missing one.
  cases.push_back({"texts refused", Potion("Br\xE6w", "Br\xE6w", "Br\xE6w"), "Br\xE6w",
                   {"4|[AlchemyFormMaterialization] Could not set name \"Br\xC3\xA6w\"",
                    "4|[AlchemyFormMaterialization] Could not set model path \"Br\xC3\xA6w\"",
                    "4|[AlchemyFormMaterialization] Could not set icon path \"Br\xC3\xA6w\""},
                   {"(unnamed)", "", ""}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused.empty()) engine_->RefuseText(c.refused);
    // Drops lines from the previous case, because the whole log is compared below.
    ClearLines();
    // The job only waits in the control until Frames() lets the engine side run, so results can be
    // taken only after that.
    potions_->QueueJob(41, c.params);
    Frames();
    const auto results = potions_->TakeResults();
    ASSERT_EQ(results.size(), 1u);
    void* potion = Form(results[0].formId);
    ASSERT_NE(potion, nullptr);
    EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(potion, 0x08), 40);
    EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(potion, 0x118), 75u);
    EXPECT_EQ(FakeKsrEngine::Read<float>(potion, 0x110), 0.5f);
    EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(potion, 0x11C), 0x03);
    EXPECT_EQ(NameOf(potion), c.texts[0]);
    auto text = [&](std::size_t offset) {
      const std::uint64_t raw = FakeKsrEngine::Read<std::uint64_t>(potion, offset);
      // A slot the control did not write still holds the 0xCD fill pattern, or zero. Both count as
      // an empty text, because following the fill pattern as a pointer would crash.
      return raw == 0xCDCDCDCDCDCDCDCDull || raw == 0 ? std::string() : std::string(TextAt(potion, offset));
    };
    EXPECT_EQ(text(0xB0), c.texts[1]);
    EXPECT_EQ(text(0xE0), c.texts[2]);
    std::vector<std::string> lines = c.lines;
    // The pass's summary comes after the lines for single fields, and it counts the potion as
    // materialized even when texts or effects were left out.
    lines.push_back("0|[FormMaterialization] Materialized 1 form(s) of type 40.");
    EXPECT_EQ(Lines(), lines);
    if (!c.params.effects.empty()) {
      // Only the case with effects gets here. The unknown code leaves no gap in the list.
      EXPECT_EQ(EffectsAt(At(potion, 0x68)), (std::vector<std::vector<std::uint32_t>>{{0x11, 20, 0, 5, 0, 7},
                                                                                      {0x22, 30, 4, 60, 2, 0}}));
    }
    // Filled, handed to the game, then registered.
    EXPECT_EQ(engine_->PotionsPostCreated().back(), potion);
    EXPECT_TRUE(Registered(potion));
    // The engine's call record covers earlier cases as well. Filtering it to the two calls of
    // interest and looking at the last two entries isolates the current potion.
    std::vector<std::uint64_t> order;
    for (const auto& call : engine_->Calls()) {
      if (call.first == FakeKsrEngine::kPotionPostCreate || call.first == FakeKsrEngine::kRegisterCreatedForm) {
        order.push_back(call.first);
      }
    }
    // Must stop the test here if it fails: order.size() - 2 below would wrap around for a shorter
    // list.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], FakeKsrEngine::kPotionPostCreate);
    EXPECT_EQ(order.back(), FakeKsrEngine::kRegisterCreatedForm);
  }
}

// A weapon with every field that applies to it filled. Numbers that could be confused are kept
// apart, such as the item's maximum charge of 800 and the enchantment's charge of 600, so a value
// written to the wrong place shows. Tests change single fields of this record to build their
// cases.
EnchantedItemFormMaterializationParams Sword() {
  EnchantedItemFormMaterializationParams p;
  p.itemFormType = 33;
  p.name = "Ember Edge";
  p.maxCharge = 800;
  p.value = 1200;
  p.weight = 18.5f;
  p.scriptFormId = 0x00005A01;
  p.health = 900;
  p.attackDamage = 14;
  p.weaponType = 1;
  p.weaponSpeed = 1.1f;
  p.weaponReach = 0.9f;
  p.weaponFlags = 0x4;
  p.modelPath = "Weapons\\Ember.nif";
  p.modelBound = 12.5f;
  p.iconPath = "Icons\\ember.dds";
  // Only this class path is set; the body part path stays empty, and the pair is still handed on.
  p.blueprintClassPath = "/Game/Items/BP_Ember.BP_Ember_C";
  p.enchantmentType = 2;
  p.enchantmentCharge = 600;
  p.enchantmentCost = 40;
  p.enchantmentFlags = 1;
  p.effects = {{0x11, 10, 0, 1, 1, 0}, {0x22, 5, 0, 0, 1, 0}};
  return p;
}

TEST_F(ItemFormsTest, EnchantedSwordCarriesItsPartsAndEnchantmentAndHandsItsClassesOn) {
  items_->QueueJob(58, Sword());
  Frames();
  const auto results = items_->TakeResults();
  ASSERT_EQ(results.size(), 1u);
  // The result carries the id of the item, not that of its enchantment, even though the control's
  // log lines speak of type 15.
  void* sword = Form(results[0].formId);
  ASSERT_NE(sword, nullptr);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(sword, 0x08), 33);
  EXPECT_EQ(NameOf(sword), "Ember Edge");
  // Where a part lies depends on the form type, so the offset is looked up for type 33 with the
  // part's descriptor. The result points into the sword itself and is valid as long as the sword
  // is.
  const auto part = [&](std::uint64_t descriptor) { return At(sword, FakeKsrEngine::PartOffset(33, descriptor)); };
  EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(part(FakeKsrEngine::kValueDescriptor), 0x08), 1200);
  EXPECT_EQ(FakeKsrEngine::Read<float>(part(FakeKsrEngine::kWeightDescriptor), 0x08), 18.5f);
  // The id 0x00005A01 from the parameters has been resolved, and the part stores the pointer to
  // that form.
  EXPECT_EQ(FakeKsrEngine::Read<void*>(part(FakeKsrEngine::kScriptDescriptor), 0x08), script_);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(part(FakeKsrEngine::kHealthDescriptor), 0x08), 900u);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint16_t>(part(FakeKsrEngine::kAttackDamageDescriptor), 0x08), 14);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(sword, 0x118), 1u);
  EXPECT_EQ(FakeKsrEngine::Read<float>(sword, 0x11C), 1.1f);
  EXPECT_EQ(FakeKsrEngine::Read<float>(sword, 0x120), 0.9f);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(sword, 0x124), 4u);
  EXPECT_STREQ(TextAt(part(FakeKsrEngine::kModelDescriptor), 0x08), "Weapons\\Ember.nif");
  EXPECT_EQ(FakeKsrEngine::Read<float>(part(FakeKsrEngine::kModelDescriptor), 0x18), 12.5f);
  EXPECT_STREQ(TextAt(part(FakeKsrEngine::kIconDescriptor), 0x08), "Icons\\ember.dds");

  const std::uint8_t* enchantable = part(FakeKsrEngine::kEnchantableDescriptor);
  // The enchantment is a separate form of type 15. The item's enchantable part links to it at 0x08
  // and keeps the item's own charge at 0x10.
  void* enchantment = FakeKsrEngine::Read<void*>(enchantable, 0x08);
  ASSERT_NE(enchantment, nullptr);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint16_t>(enchantable, 0x10), 800);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(enchantment, 0x08), 15);
  // There is no separate name for the enchantment in the parameters; it gets the item's.
  EXPECT_EQ(NameOf(enchantment), "Ember Edge");
  EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(enchantment, 0x90), 2);
  EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(enchantment, 0x94), 600);
  EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(enchantment, 0x98), 40);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(enchantment, 0x9C), 1);
  EXPECT_EQ(EffectsAt(At(enchantment, 0x50)).size(), 2u);
  EXPECT_TRUE(Registered(sword));
  EXPECT_TRUE(Registered(enchantment));
  // The engine's update is called once and receives the address of the enchantable part, not that
  // of the sword. The const_cast only makes the pointer types match for the comparison.
  EXPECT_EQ(engine_->EnchantablesUpdated(), std::vector<void*>{const_cast<std::uint8_t*>(enchantable)});
  const auto writes = classes_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].formId, results[0].formId);
  EXPECT_EQ(writes[0].formType, 33);
  EXPECT_EQ(writes[0].blueprint, "/Game/Items/BP_Ember.BP_Ember_C");
  EXPECT_EQ(writes[0].bodyPart, "");
  // One job creates two forms, but the summary counts one, under type 15, which is the type this
  // control reports for its jobs whatever the item's own type is.
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[FormMaterialization] Materialized 1 form(s) of type 15."});
}

// Covers the parts that differ from a weapon's: four models and two icons in the biped part. Some
// paths are left out and some refused, to show that each one is handled by itself and that the
// item is created anyway.
TEST_F(ItemFormsTest, ArmorGetsItsBipedModelsAndEveryPathItCannotTakeIsNamed) {
  EnchantedItemFormMaterializationParams p;
  p.itemFormType = 20;
  p.name = "Warden Plate";
  p.armorRating = 45;
  p.bipedSlots = 0x0004;
  p.bipedFlags = 0x02;
  p.maleBipedModelPath = "M.nif";
  p.maleBipedModelBound = 1.5f;
  p.femaleBipedModelPath = "F.nif";
  p.femaleBipedModelBound = 2.5f;
  p.maleGroundModelPath = "refused";
  // A bound without a path. The bound is written all the same, the text pointer stays null, and no
  // error is logged because nothing was refused.
  p.femaleGroundModelBound = 4.5f;
  p.maleIconPath = "mi.dds";
  p.femaleIconPath = "refused";
  // Has no line in the expected log: a part the item type does not have is passed over silently.
  p.modelPath = "ignored: armour has no model part";
  p.bodyPartActorClassPath = "/Game/Items/BP_Plate.BP_Plate_C";
  p.effects = {{0x11, 1, 0, 0, 0, 0}};
  engine_->RefuseText("refused");
  items_->QueueJob(1, p);
  Frames();
  const auto results = items_->TakeResults();
  ASSERT_EQ(results.size(), 1u);
  void* plate = Form(results[0].formId);
  const std::uint8_t* biped = At(plate, FakeKsrEngine::PartOffset(20, FakeKsrEngine::kBipedDescriptor));
  EXPECT_EQ(FakeKsrEngine::Read<std::uint16_t>(plate, 0x1C0), 45);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint16_t>(biped, 0x08), 4);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(biped, 0x0A), 2);
  // The model entries checked here lie 0x30 apart, with the bound 0x10 behind its text: male biped
  // at 0x18 and 0x28, female biped at 0x48 and 0x58, female ground at 0xA8 and 0xB8.
  EXPECT_STREQ(TextAt(biped, 0x18), "M.nif");
  EXPECT_EQ(FakeKsrEngine::Read<float>(biped, 0x28), 1.5f);
  EXPECT_STREQ(TextAt(biped, 0x48), "F.nif");
  EXPECT_EQ(FakeKsrEngine::Read<float>(biped, 0x58), 2.5f);
  EXPECT_EQ(FakeKsrEngine::Read<float>(biped, 0xB8), 4.5f);
  EXPECT_EQ(TextAt(biped, 0xA8), nullptr);
  EXPECT_STREQ(TextAt(biped, 0xD8), "mi.dds");
  // The refused paths are named in the order in which they are set, and the job still counts as a
  // success.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[EnchantedItemFormMaterialization] Could not set male ground model path \"refused\"",
                         "4|[EnchantedItemFormMaterialization] Could not set female icon path \"refused\"",
                         "0|[FormMaterialization] Materialized 1 form(s) of type 15."}));
  // Either class path alone hands both on.
  const auto writes = classes_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].blueprint, "");
  EXPECT_EQ(writes[0].bodyPart, "/Game/Items/BP_Plate.BP_Plate_C");
}

// A given-up item leaves nothing of itself in the game's registry: neither the item nor its
// enchantment was registered before the plug-in destroyed it.
TEST_F(ItemFormsTest, GivenUpItemsAreDestroyedWithoutEverBeingRegistered) {
  struct Case {
    const char* name;
    // Alters the parameters or arms the engine for one failure. An empty function means that side
    // stays as it is, so it is tested before the call.
    std::function<void(EnchantedItemFormMaterializationParams&)> change;
    std::function<void(FakeKsrEngine&)> engine;
    std::size_t created;    // form creations asked
    std::size_t destroyed;  // forms the plug-in destroyed
    std::vector<std::string> lines;
  };
  // The drop line names type 15 even when the item form itself was the problem.
  const std::string dropped = "4|[FormMaterialization] Creating a form of type 15 failed for jobId=9; job dropped.";
  // The counts follow the order of work: check the type, create the item, create the enchantment,
  // link them. A book fails the check, so nothing is asked for. A failed item costs one request
  // and leaves nothing to destroy. A failed enchantment costs two requests and leaves the item to
  // destroy. If linking fails, both forms exist and both must go.
  const std::vector<Case> cases = {
      {"a book", [](auto& p) { p.itemFormType = 21; }, nullptr, 0, 0,
       {"4|[EnchantedItemFormMaterialization] Form type 21 is not an enchantable item type", dropped}},
      {"no item form", nullptr, [](FakeKsrEngine& e) { e.FailFormCreationsOfType(33, 1); }, 1, 0,
       {"4|[EnchantedItemFormMaterialization] Could not create a form of type 33", dropped}},
      {"no enchantment form", nullptr, [](FakeKsrEngine& e) { e.FailFormCreationsOfType(15, 1); }, 2, 1,
       {"4|[EnchantedItemFormMaterialization] Could not create the enchantment of item {item}", dropped}},
      {"an item that cannot carry one", nullptr,
       [](FakeKsrEngine& e) { e.DropPart(33, FakeKsrEngine::kEnchantableDescriptor); }, 2, 2,
       {"4|[EnchantedItemFormMaterialization] Item {item} of type 33 cannot carry an enchantment", dropped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = Sword();
    if (c.change) c.change(params);
    if (c.engine) c.engine(*engine_);
    // The engine's records grow from case to case, so the sizes noted here are what separates this
    // case's forms and calls from earlier ones.
    const auto registeredBefore = engine_->RegisteredForms().size();
    const auto destroyedBefore = engine_->DestroyedForms().size();
    std::size_t createdBefore = 0;
    // The comparison adds 0 or 1, so this counts the creation calls made so far.
    for (const auto& call : engine_->Calls()) createdBefore += call.first == FakeKsrEngine::kCreateFormInstance;
    ClearLines();
    items_->QueueJob(9, params);
    Frames();
    EXPECT_TRUE(items_->TakeResults().empty());
    // A failed job yields no result, but its id must come back here; otherwise whoever queued it
    // could not tell a failure from a job that is still waiting.
    EXPECT_EQ(items_->TakeDropped(), std::vector<std::uint64_t>{9});
    std::size_t created = 0;
    for (const auto& call : engine_->Calls()) created += call.first == FakeKsrEngine::kCreateFormInstance;
    EXPECT_EQ(created - createdBefore, c.created);
    const auto destroyed = engine_->DestroyedForms();
    ASSERT_EQ(destroyed.size() - destroyedBefore, c.destroyed);
    // With no result to take the id from, it is read from the destroyed item for use in the
    // expected lines. It stays empty when no item was created, and those cases have no placeholder
    // to fill.
    std::string itemId;
    for (std::size_t i = destroyedBefore; i < destroyed.size(); ++i) {
      EXPECT_FALSE(destroyed[i].registered) << i;
      // The 0x40 flag must be clear on each form by the time it is destroyed.
      EXPECT_EQ(destroyed[i].flags & 0x40, 0) << i;
      const std::uint32_t id = FakeKsrEngine::Read<std::uint32_t>(destroyed[i].form, 0x10);
      // The type check matters when both forms were destroyed: the log names the item of type 33,
      // not the enchantment of type 15.
      if (FakeKsrEngine::Read<std::uint8_t>(destroyed[i].form, 0x08) == 33) itemId = fmt::format("{:08X}", id);
    }
    EXPECT_EQ(engine_->RegisteredForms().size(), registeredBefore);
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      if (auto at = line.find("{item}"); at != std::string::npos) line.replace(at, 6, itemId);
    }
    EXPECT_EQ(Lines(), lines);
    // Class paths are handed on only for an item that was completed, although Sword() supplies one
    // here.
    EXPECT_TRUE(classes_.Writes().empty());
  }
}

// Faults that do not cost the item: unusable effects leave an empty enchantment in place, and an
// unusable script leaves the script pointer null. Each is logged, and the job succeeds.
TEST_F(ItemFormsTest, ItemKeepsAnEnchantmentWithoutEffectsAndAScriptThatIsNone) {
  struct Case {
    const char* name;
    std::vector<MagicEffectEntry> effects;
    std::uint32_t script;
    // How many of the effects end up in the enchantment's list.
    std::size_t appended;
    std::vector<std::string> lines;
  };
  // Codes 0x71 and 0x72 appear as 113 and 114 in the log. The summary line gives the number of
  // effects asked for, so it reads 2 in the first case and 0 in the second. Script 00005A02 is an
  // existing form of another type and is reported with the same words as an id that is not there
  // at all.
  const std::vector<Case> cases = {
      {"no effect settings", {{0x71, 1, 0, 0, 0, 0}, {0x72, 1, 0, 0, 0, 0}}, 0x00005A01, 0,
       {"3|[FormMaterialization] CreateEffectItem(effectCode=113) returned null.",
        "3|[FormMaterialization] CreateEffectItem(effectCode=114) returned null.",
        "4|[EnchantedItemFormMaterialization] Enchantment of item {item} has none of its 2 effect(s)"}},
      {"no effects at all", {}, 0x00005A01, 0, {"4|[EnchantedItemFormMaterialization] Enchantment of item {item} has none of its 0 effect(s)"}},
      {"a script that is not one", {{0x11, 1, 0, 0, 0, 0}}, 0x00005A02, 1,
       {"4|[EnchantedItemFormMaterialization] Script 00005A02 does not exist; the item is created without it"}},
      {"a script that does not exist", {{0x11, 1, 0, 0, 0, 0}}, 0x00777777, 1,
       {"4|[EnchantedItemFormMaterialization] Script 00777777 does not exist; the item is created without it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = Sword();
    params.effects = c.effects;
    params.scriptFormId = c.script;
    // Leaves both class paths empty, which the check after the loop depends on.
    params.blueprintClassPath.clear();
    ClearLines();
    items_->QueueJob(3, params);
    Frames();
    const auto results = items_->TakeResults();
    ASSERT_EQ(results.size(), 1u);
    void* sword = Form(results[0].formId);
    // For the sword's type, the enchantable part lies at 0x200 and the script part at 0x240; each
    // keeps its form pointer at 0x08.
    void* enchantment = FakeKsrEngine::Read<void*>(At(sword, 0x200), 0x08);
    ASSERT_NE(enchantment, nullptr);
    EXPECT_TRUE(Registered(enchantment));
    EXPECT_EQ(EffectsAt(At(enchantment, 0x50)).size(), c.appended);
    EXPECT_EQ(FakeKsrEngine::Read<void*>(At(sword, 0x240), 0x08), c.script == 0x00005A01 ? script_ : nullptr);
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      // The id is known only after creation, so it replaces the placeholder here, in the
      // eight-digit hexadecimal form of the log.
      if (auto at = line.find("{item}"); at != std::string::npos) line.replace(at, 6, fmt::format("{:08X}", results[0].formId));
    }
    lines.push_back("0|[FormMaterialization] Materialized 1 form(s) of type 15.");
    EXPECT_EQ(Lines(), lines);
  }
  EXPECT_TRUE(classes_.Writes().empty()) << "no class path: nothing handed on";
}

// Jobs are queued and the load starts before any frame runs, so all three are still pending. Each
// control reports its own count with its own type.
TEST_F(ItemFormsTest, ALoadCancelsEachControlsPendingJobsWithItsOwnType) {
  potions_->QueueJob(1, Potion("a", "b", "c"));
  potions_->QueueJob(2, Potion("a", "b", "c"));
  items_->QueueJob(3, Sword());
  LoadStarts();
  // The order of the two lines is that in which the controls registered their resets: potions were
  // built first.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[FormMaterialization] KSR session ended: cancelled 2 pending job(s) of type 40.",
                         "0|[FormMaterialization] KSR session ended: cancelled 1 pending job(s) of type 15."}));
  // Running frames after the reset shows that the cancelled jobs are really gone and do not create
  // forms in the new session.
  Frames();
  EXPECT_TRUE(engine_->RegisteredForms().empty());
  // Cancelled jobs come back as dropped, in queue order. This is how a system learns that it has
  // to ask again.
  EXPECT_EQ(potions_->TakeDropped(), (std::vector<std::uint64_t>{1, 2}));
}


// --- the whole way: component, the system's passes, the KSR thread, the managed callback ---

using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::LowLevel::AllocatorKind;

// Global because the callback is a plain function pointer and cannot capture the fixture. Each
// test that uses it must start from an empty list.
std::vector<std::pair<std::uint64_t, std::uint32_t>> g_materialized;
// Stands in for the managed callback. The context is the handle that was passed to updateEntity,
// which lets a test tie a form id to its entity.
void OnFormMaterialized(std::uint64_t context, std::uint32_t formId) { g_materialized.emplace_back(context, formId); }

// Owns the components whose addresses a pass hands to the system.
struct PotionEntity {
  Hly::ECS::MetadataComponent metadata{};
  Hly::ECS::LocalDynamicFormComponent form{};
  Hly::ECS::AlchemyFormComponent component{};
  std::uint64_t handle = 0;
};

// Adds the potion system on top of the potion control and drives it through its native binding, as
// the managed side would. The usual sequence is a pass that requests, frames that create, and a
// further pass that delivers the id through the callback.
class ItemFormSystemsTest : public ItemFormsTest {
 protected:
  void SetUp() override {
    ItemFormsTest::SetUp();
    g_materialized.clear();
    alchemy_ = std::make_unique<Hly::ECS::Systems::AlchemyFormMaterializationSystem>(*potions_);
    alchemy_->SetOnMaterialized(&OnFormMaterialized);
  }
  void TearDown() override {
    // The effect lists own native memory and are released by hand. The system was built on
    // potions_, so it goes before the base class destroys that control.
    for (auto& e : entities_) e->component._effects.Dispose();
    alchemy_.reset();
    ItemFormsTest::TearDown();
  }
  // Builds a potion with one known effect. The returned reference stays valid when more potions
  // are added, because entities_ holds pointers and only those move when the vector grows.
  PotionEntity& NewPotion(std::uint32_t id, std::uint16_t creator, const std::string& name) {
    auto& e = *entities_.emplace_back(std::make_unique<PotionEntity>());
    e.metadata.NetId = {id, creator};
    // Larger than 32 bits, so a context that lost its upper half on the way to the callback would
    // not match.
    e.handle = 0x5000000000ull + id;
    e.component._value = 9;
    e.component._weight = 0.25f;
    e.component._name = NativeString256(name, false);
    e.component._modelPath = NativeString256("m.nif", false);
    e.component._iconPath = NativeString256("i.dds", false);
    e.component._effects = NativeList<MagicEffectEntry>(2, AllocatorKind::Cpp);
    e.component._effects.Add({0x11, 3, 0, 9, 0, 0});
    return e;
  }
  // One update of the system: begin, one call per entity, end. The components are passed by
  // address, so what the system writes, such as form.Requested, is visible to the test afterwards.
  void Pass(std::vector<PotionEntity*> entities) {
    Hly::ECS::Systems::AlchemyFormMaterializationSystem::NativeBinding block{};
    alchemy_->GetNativeBinding(&block);
    block.beginUpdate(block.context);
    for (PotionEntity* e : entities) block.updateEntity(block.context, &e->metadata, &e->form, &e->component, e->handle);
    block.endUpdate(block.context);
  }

  std::vector<std::unique_ptr<PotionEntity>> entities_;
  std::unique_ptr<Hly::ECS::Systems::AlchemyFormMaterializationSystem> alchemy_;
};

TEST_F(ItemFormSystemsTest, AReplicatedPotionBecomesAGameFormWhoseIdReachesTheManagedSide) {
  PotionEntity& a = NewPotion(7, 2, "Draught");
  PotionEntity& b = NewPotion(7, 3, "Draught");  // same counter, another creator: another form
  Pass({&a, &b});
  // Marks that a job is on its way; the next pass relies on it to avoid queuing the same potion
  // twice.
  EXPECT_EQ(a.form.Requested, 1);
  Pass({&a, &b});  // waiting: no second job
  Frames();
  // The forms exist after the frames, but their ids reach the callback only in a pass.
  Pass({&a, &b});
  ASSERT_EQ(g_materialized.size(), 2u);
  EXPECT_EQ(g_materialized[0].first, a.handle);
  EXPECT_EQ(g_materialized[1].first, b.handle);
  EXPECT_NE(g_materialized[0].second, g_materialized[1].second);
  void* potion = Form(g_materialized[0].second);
  ASSERT_NE(potion, nullptr);
  EXPECT_EQ(NameOf(potion), "Draught");
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(potion, 0x118), 9u);
  EXPECT_EQ(EffectsAt(At(potion, 0x68)), (std::vector<std::vector<std::uint32_t>>{{0x11, 3, 0, 9, 0, 0}}));
  EXPECT_EQ(a.form.FormId, 0u) << "the managed side records the id, never the steps";
  // Does what the managed side would do on the callback. With the id recorded, the following pass
  // and frames must neither create another form nor report one again.
  a.form.FormId = g_materialized[0].second;
  b.form.FormId = g_materialized[1].second;
  Pass({&a, &b});
  Frames();
  EXPECT_EQ(g_materialized.size(), 2u);
  EXPECT_EQ(engine_->PotionsPostCreated().size(), 2u);
}

// An error with one entity is logged inside the pass and does not escape it. The entity is not
// marked as requested, so it is tried again on the next pass without any further action.
TEST_F(ItemFormSystemsTest, AnUnusableEffectListSkipsTheEntityUntilItIsFixed) {
  PotionEntity& e = NewPotion(4, 1, "Mist");
  // A disposed list is no longer created, and reading it makes the system's update throw.
  e.component._effects.Dispose();
  Pass({&e});
  EXPECT_EQ(e.form.Requested, 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[AlchemyFormMaterializationSystem] Exception in Update for entity "
                                              "RawEntity[4]: NativeList is not created"});
  // A fresh list, though empty, is enough: the potion is then requested, created and reported.
  e.component._effects = NativeList<MagicEffectEntry>(1, AllocatorKind::Cpp);
  Pass({&e});
  Frames();
  Pass({&e});
  EXPECT_EQ(g_materialized.size(), 1u);
}

// The second pass has to notice the cancelled job and queue a new one at once, since only one run
// of frames follows before the id is expected. The callback must fire once, for the second job
// only.
TEST_F(ItemFormSystemsTest, AJobALoadCancelledIsAskedForAgainInTheNextSession) {
  PotionEntity& e = NewPotion(12, 1, "Haze");
  Pass({&e});
  LoadStarts();
  Pass({&e});
  Frames();
  Pass({&e});
  ASSERT_EQ(g_materialized.size(), 1u);
  EXPECT_EQ(g_materialized[0].first, e.handle);
}

// A pass without a callback must keep finished results rather than drop them. No frames run after
// the callback is set, so the id delivered by the last pass comes from the form created earlier.
TEST_F(ItemFormSystemsTest, ResultsWaitForTheManagedCallback) {
  alchemy_->SetOnMaterialized(nullptr);
  PotionEntity& e = NewPotion(13, 1, "Dew");
  Pass({&e});
  Frames();
  Pass({&e});
  alchemy_->SetOnMaterialized(&OnFormMaterialized);
  Pass({&e});
  ASSERT_EQ(g_materialized.size(), 1u);
}

// --- the local player's own potions and enchanted items ---

using Hly::ECS::Values::LocalAlchemyFormEntry;
using Hly::ECS::Values::LocalEnchantedItemFormEntry;
using Keel::Control::LocalPlayerAlchemyFormsControl;
using Keel::Control::LocalPlayerEnchantedItemFormsControl;

// Builds the string from the stored length, so it does not depend on a terminating zero behind the
// payload.
std::string Text(const NativeString256& text) { return std::string(reinterpret_cast<const char*>(text.payload), text.length); }

// Classes that the game's Unreal side makes for a form only after a number of reads.
class LateItemClasses final : public Keel::Control::ItemClassesAccess {
 public:
  // A negative count never runs out, and a form without an entry is found on the first read.
  std::map<std::uint32_t, int> missingReads;  // form id -> reads that still find no object
  int reads = 0;
  std::optional<UeItemClasses> ReadClasses(std::uint32_t formId, std::uint8_t) override {
    ++reads;
    auto it = missingReads.find(formId);
    // A count of 2 gives two misses and then the classes: 2 becomes 1, 1 becomes 0, and the third
    // read passes this check. A value of -1 is not decremented and misses for good.
    if (it != missingReads.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      return std::nullopt;
    }
    // The same fixed paths for every form, different from those in Sword(), so a test can tell
    // that published classes came from this read and not from the creation parameters.
    return UeItemClasses{"/Game/BP.BP_C", "/Game/Body.Body_C"};
  }
  void QueueWrite(std::uint32_t, std::uint8_t, UeItemClasses) override {}
};

// Adds a player with an inventory and the two controls that publish the player's own created
// forms. Tests create items with the materialization controls, put them into the inventory and
// compare what is published with the original parameters.
class LocalItemFormsTest : public ItemFormsTest {
 protected:
  void SetUp() override {
    ItemFormsTest::SetUp();
    player_ = engine_->AddActor(0x14, engine_->AddBaseForm(0x07, 35));
    engine_->SetPlayer(player_);
    // The text lookup notes every key it is asked for and returns the key itself when there is no
    // text, which the control must recognise as an unresolved name.
    potionForms_ = std::make_unique<LocalPlayerAlchemyFormsControl>(gate_, [this](const char* key) {
      looked_.push_back(key);
      auto it = texts_.find(key);
      return it == texts_.end() ? std::string(key) : it->second;
    });
    itemForms_ = std::make_unique<LocalPlayerEnchantedItemFormsControl>(gate_, flow_, late_, nullptr);
  }
  // The publishing controls go first, then the native lists they filled, and last the base fixture
  // with the gate and the engine they work on.
  void TearDown() override {
    potionForms_.reset();
    itemForms_.reset();
    potionEntries_.Dispose();
    itemEntries_.Dispose();
    effects_.Dispose();
    ItemFormsTest::TearDown();
  }
  // The engine's form for a materialized params record.
  template <class Control, class Params>
  void* Materialized(Control& control, Params params) {
    // Gives null unless exactly one form came out, so callers check the pointer before using it.
    control.QueueJob(1, std::move(params));
    Frames();
    const auto results = control.TakeResults();
    return results.size() == 1 ? Form(results[0].formId) : nullptr;
  }
  // The frames let the control read the player's inventory; publish then fills the native lists
  // with what was found. The entries are returned as a copy, while the effects stay in effects_
  // and are reached through Effects().
  std::vector<LocalAlchemyFormEntry> PublishPotions() {
    Frames();
    auto block = potionForms_->GetNativeBinding();
    block.publish(block.context, &potionEntries_, &effects_);
    return {potionEntries_.begin(), potionEntries_.end()};
  }
  // With refresh off, no frames run and the call is one more publish of what was already read. The
  // test that counts publishes needs this.
  std::vector<LocalEnchantedItemFormEntry> PublishItems(bool refresh = true) {
    if (refresh) Frames();
    auto block = itemForms_->GetNativeBinding();
    block.publish(block.context, &itemEntries_, &effects_);
    return {itemEntries_.begin(), itemEntries_.end()};
  }
  // All entries share this one list. An entry's own effects are the EffectsCount elements from
  // EffectsStart on.
  std::vector<MagicEffectEntry> Effects() const { return {effects_.begin(), effects_.end()}; }

  void* player_ = nullptr;
  std::map<std::string, std::string> texts_;
  std::vector<std::string> looked_;
  LateItemClasses late_;
  std::unique_ptr<LocalPlayerAlchemyFormsControl> potionForms_;
  std::unique_ptr<LocalPlayerEnchantedItemFormsControl> itemForms_;
  // The lists start with room for two elements. The first test below publishes five effects, so
  // publishing has to be able to grow them.
  NativeList<LocalAlchemyFormEntry> potionEntries_{2, AllocatorKind::Cpp};
  NativeList<LocalEnchantedItemFormEntry> itemEntries_{2, AllocatorKind::Cpp};
  NativeList<MagicEffectEntry> effects_{2, AllocatorKind::Cpp};
};

// The potions have two, three and no effects, which makes mixed-up ranges in the shared effect
// list visible.
TEST_F(LocalItemFormsTest, AMaterializedPotionPublishesTheValuesItWasMadeFrom) {
  const MagicEffectEntry a{0x11, 1, 2, 3, 0, 4}, b{0x22, 5, 6, 7, 2, 8};
  void* first = Materialized(*potions_, Potion("Tonic", "t.nif", "t.dds", {a, b}));
  auto second = Potion("Elixir", "e.nif", "e.dds", {b, a, b});
  second.weight = 1.75f;
  void* again = Materialized(*potions_, second);
  void* empty = Materialized(*potions_, Potion("Empty", "x", "x"));
  ASSERT_TRUE(first && again && empty);
  // Two kinds of potion must be left out: one that was not created at run time (00012345), and a
  // created one of which the player holds none. That leaves two entries out of four inventory
  // changes.
  engine_->AddInventoryChange(player_, engine_->AddBaseForm(0x00012345, 40, "Game Potion"), 2);
  engine_->AddInventoryChange(player_, empty, 0);
  engine_->AddInventoryChange(player_, first, 1);
  engine_->AddInventoryChange(player_, again, 3);
  const auto entries = PublishPotions();
  ASSERT_EQ(entries.size(), 2u);
  // Keyed by id so that the checks do not depend on the order of publishing.
  std::map<std::uint32_t, LocalAlchemyFormEntry> byId;
  for (const auto& e : entries) byId[e.FormId] = e;
  const auto& one = byId.at(FakeKsrEngine::Read<std::uint32_t>(first, 0x10));
  const auto& two = byId.at(FakeKsrEngine::Read<std::uint32_t>(again, 0x10));
  EXPECT_EQ(Text(one.Name), "Tonic");
  EXPECT_EQ(Text(one.ModelPath), "t.nif");
  EXPECT_EQ(Text(two.IconPath), "e.dds");
  EXPECT_EQ(one.Value, 75u);
  EXPECT_EQ(two.Weight, 1.75f);
  EXPECT_EQ(one.Flags, 0x03);
  EXPECT_EQ(one.EffectsCount + two.EffectsCount, 5);
  const auto effects = Effects();
  ASSERT_EQ(effects.size(), 5u);
  // The range is taken from the entry itself, because the second potion's effects may start at 0
  // or at 2, depending on which potion was published first.
  const std::vector<MagicEffectEntry> twoEffects(effects.begin() + two.EffectsStart,
                                                 effects.begin() + two.EffectsStart + two.EffectsCount);
  ASSERT_EQ(twoEffects.size(), 3u);
  // Compares whole entries bytewise, so every field of an effect has to survive the way into the
  // engine and back.
  EXPECT_EQ(std::memcmp(&twoEffects[0], &b, sizeof b), 0);
  EXPECT_EQ(std::memcmp(&twoEffects[1], &a, sizeof a), 0);
  EXPECT_TRUE(looked_.empty());
}

TEST_F(LocalItemFormsTest, PotionNamesAreLookedUpOnlyForTheTagAndCutAtTheCapacity) {
  struct Case {
    const char* name;
    std::string stored;
    std::string published;
    // Whether the text lookup may be asked at all. Names without the tag must not reach it.
    bool lookedUp;
    std::vector<std::string> lines;
  };
  // The third text still contains its own tag. It is there to show that such an answer counts as
  // unresolved.
  texts_["UI_UserInputText_7"] = "Fine Brew";
  texts_["UI_UserInputText_"] = "Tag Only";
  texts_["UI_UserInputText_8"] = "still UI_UserInputText_8";
  const std::string longName(300, 'n');
  // A resolved text is published with "##" in front. An unresolved one is published as the lookup
  // returned it, without the prefix and with an error line; for an unknown tag that is the tag
  // itself. The long name is cut from 300 to 254 characters, the capacity named in the log.
  const std::vector<Case> cases = {
      {"plain", "Sixteen bytes ok", "Sixteen bytes ok", false, {}},
      {"resolved tag", "UI_UserInputText_7", "##Fine Brew", true, {}},
      {"just the tag", "UI_UserInputText_", "##Tag Only", true, {}},
      {"tag that stays", "UI_UserInputText_8", "still UI_UserInputText_8", true,
       {"4|[NameResolution] Name tag \"UI_UserInputText_8\" of form {id} did not resolve to any text"}},
      {"unknown tag", "UI_UserInputText_9", "UI_UserInputText_9", true,
       {"4|[NameResolution] Name tag \"UI_UserInputText_9\" of form {id} did not resolve to any text"}},
      {"too long", longName, longName.substr(0, 254), false,
       {"4|[LocalPlayerAlchemyForms] Name string of form {id} has a length of 300 which exceeds the capacity of 254. "
        "The string will be truncated to fit."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    looked_.clear();
    void* potion = Materialized(*potions_, Potion(c.stored, "m", "i"));
    ASSERT_NE(potion, nullptr);
    engine_->AddInventoryChange(player_, potion, 1);
    // Removes the lines from creating the potion, so only those from reading and publishing are
    // compared.
    ClearLines();
    const auto entries = PublishPotions();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(Text(entries.back().Name), c.published);
    EXPECT_EQ(looked_.empty(), !c.lookedUp);
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      if (auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, fmt::format("{:08X}", entries.back().FormId));
    }
    EXPECT_EQ(Lines(), lines) << "one line per refresh";
    // Sets the count of this inventory change to zero, so the potion is no longer published and
    // entries.back() in the next case is the new one.
    FakeKsrEngine::Write<std::int32_t>(engine_->FindInventoryChange(player_, potion), 0x08, 0);  // used up
  }
}

// Compares every weapon and enchantment field with the parameters it was created from, so a field
// that is written and read at different places shows up here.
TEST_F(LocalItemFormsTest, AMaterializedSwordPublishesWhatItWasMadeFromWithItsClasses) {
  auto params = Sword();
  void* sword = Materialized(*items_, params);
  ASSERT_NE(sword, nullptr);
  engine_->AddInventoryChange(player_, sword, 1);
  const auto entries = PublishItems();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.FormId, FakeKsrEngine::Read<std::uint32_t>(sword, 0x10));
  EXPECT_EQ(e.ItemFormType, 33);
  EXPECT_EQ(Text(e.Name), params.name);
  EXPECT_EQ(e.MaxCharge, params.maxCharge);
  EXPECT_EQ(e.Value, params.value);
  EXPECT_EQ(e.Weight, params.weight);
  EXPECT_EQ(e.ScriptFormId, params.scriptFormId);
  EXPECT_EQ(e.Health, params.health);
  EXPECT_EQ(e.AttackDamage, params.attackDamage);
  EXPECT_EQ(e.WeaponType, params.weaponType);
  EXPECT_EQ(e.WeaponSpeed, params.weaponSpeed);
  EXPECT_EQ(e.WeaponReach, params.weaponReach);
  EXPECT_EQ(e.WeaponFlags, params.weaponFlags);
  EXPECT_EQ(Text(e.ModelPath), params.modelPath);
  EXPECT_EQ(e.ModelBound, params.modelBound);
  EXPECT_EQ(Text(e.IconPath), params.iconPath);
  EXPECT_EQ(e.EnchantmentType, params.enchantmentType);
  EXPECT_EQ(e.EnchantmentCharge, params.enchantmentCharge);
  EXPECT_EQ(e.EnchantmentCost, params.enchantmentCost);
  EXPECT_EQ(e.EnchantmentFlags, params.enchantmentFlags);
  EXPECT_EQ(e.EffectsCount, 2);
  // Read through late_, which is why these differ from the blueprint path in the parameters.
  EXPECT_EQ(Text(e.BlueprintClassPath), "/Game/BP.BP_C");
  EXPECT_EQ(Text(e.BodyPartActorClassPath), "/Game/Body.Body_C");
  // A weapon has no biped part, and such fields are published empty.
  EXPECT_EQ(Text(e.MaleBipedModelPath), "");
}

TEST_F(LocalItemFormsTest, AnEnchantedBookIsWarnedOncePerSessionAndNeverPublished) {
  void* book = engine_->AddBaseForm(0xFF100001, 21, "Tome");
  // Links an enchantment of type 15 into the book by hand, since the materialization control turns
  // type 21 down.
  FakeKsrEngine::Write<void*>(book, FakeKsrEngine::PartOffset(21, FakeKsrEngine::kEnchantableDescriptor) + 0x08,
                              engine_->AddBaseForm(0xFF100002, 15));
  engine_->AddInventoryChange(player_, book, 1);
  const std::string warning =
      "3|[LocalPlayerEnchantedItemForms] Enchanted item FF100001 has form type 21, which is not synchronized.";
  EXPECT_TRUE(PublishItems().empty());
  // Further refreshes find the same book again and must stay silent.
  Frames(3);
  EXPECT_EQ(Lines(), std::vector<std::string>{warning});
  // The new session forgets which items were already reported, so the next refresh warns again.
  LoadStarts();
  ClearLines();
  Frames();
  EXPECT_EQ(Lines(), std::vector<std::string>{warning});
}

// An item whose Unreal object is missing is withheld from 599 publishes in a row, then published
// without its classes (one warning); an object that turns up ends the run of misses.
TEST_F(LocalItemFormsTest, ItemsWithoutTheirUnrealObjectAreWithheldFor599PublishesThenSentWithoutClasses) {
  struct Case {
    const char* name;
    int missingReads;  // -1: never found
    int firstPublished;  // 1-based publish that first carries the item
    bool withClasses;
    int warnings;
  };
  // One publish makes one read for a withheld item. With 598 misses the 599th publish finds it;
  // with 599 misses the 600th read still succeeds, and the classes are included. Only when that
  // read misses too does the item go out without them, with the single warning.
  const std::vector<Case> cases = {
      {"found at once", 0, 1, true, 0},
      {"found on the 11th publish", 10, 11, true, 0},
      {"found on the 599th publish", 598, 599, true, 0},
      {"found on the 600th publish", 599, 600, true, 0},
      {"never found", -1, 600, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* sword = Materialized(*items_, Sword());
    ASSERT_NE(sword, nullptr);
    const std::uint32_t id = FakeKsrEngine::Read<std::uint32_t>(sword, 0x10);
    // Set before the item enters the inventory, so that no read can find the object early.
    late_.missingReads[id] = c.missingReads;
    engine_->AddInventoryChange(player_, sword, 1);
    // One refresh makes the item known. From here on only publishes happen, so their number equals
    // the loop's counter.
    Frames();
    ClearLines();
    int first = 0;
    // Runs two publishes past the limit to show that the item stays published once it has
    // appeared.
    for (int publish = 1; publish <= 602; ++publish) {
      const auto entries = PublishItems(false);
      const bool present = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.FormId == id; });
      if (first == 0 && present) {
        first = publish;
        const auto& e = *std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.FormId == id; });
        EXPECT_EQ(Text(e.BlueprintClassPath).empty(), !c.withClasses);
      }
      if (first != 0) {
        EXPECT_TRUE(present) << "publish " << publish << " lost the item again";
      }
    }
    EXPECT_EQ(first, c.firstPublished);
    const std::string warning = fmt::format(
        "3|[LocalPlayerEnchantedItemForms] UE has no UObject for enchanted item {:08X}; it is published without its "
        "UE classes.",
        id);
    const auto lines = Lines();
    // Counts just this warning, so a repeat on a later publish would fail the case.
    EXPECT_EQ(static_cast<int>(std::count(lines.begin(), lines.end(), warning)), c.warnings);
    // Removes the sword from what is published; the frames let the control take notice before the
    // next case starts.
    FakeKsrEngine::Write<std::int32_t>(engine_->FindInventoryChange(player_, sword), 0x08, 0);
    Frames();
  }
}

// The whole round: a replicated enchanted item component, through its system and the engine, comes
// back from this client's own publishing as the same values; a spell component fills its spell.
TEST_F(LocalItemFormsTest, AnEnchantedItemComponentComesBackFromPublishingAsItWasReplicated) {
  Hly::ECS::EnchantedItemFormComponent c{};
  // Type 22 is clothing, so this covers the biped models and icons that the sword test leaves
  // empty. All bounds differ, which reveals models that change places.
  c._itemFormType = 22;
  c._name = NativeString256("Veil of Ash", false);
  c._maxCharge = 321;
  // Negative, to show that the value keeps its sign on the whole way.
  c._value = -7;
  c._weight = 2.5f;
  c._scriptFormId = 0x00005A01;
  c._health = 11;  // clothing has no health part: not carried
  c._bipedSlots = 0x0104;
  c._bipedFlags = 0x05;
  c._maleBipedModelPath = NativeString256("mb.nif", false);
  c._maleBipedModelBound = 1.25f;
  c._femaleBipedModelPath = NativeString256("fb.nif", false);
  c._femaleBipedModelBound = 2.25f;
  c._maleGroundModelPath = NativeString256("mg.nif", false);
  c._maleGroundModelBound = 3.25f;
  c._femaleGroundModelPath = NativeString256("fg.nif", false);
  c._femaleGroundModelBound = 4.25f;
  c._maleIconPath = NativeString256("mi.dds", false);
  c._femaleIconPath = NativeString256("fi.dds", false);
  c._blueprintClassPath = NativeString256("/Game/BP_Veil.BP_Veil_C", false);
  c._enchantmentType = 3;
  c._enchantmentCharge = 50;
  c._enchantmentCost = 9;
  c._enchantmentFlags = 1;
  c._effects = NativeList<MagicEffectEntry>(2, AllocatorKind::Cpp);
  c._effects.Add({0x22, 4, 5, 6, 0, 7});
  Hly::ECS::Systems::EnchantedItemFormMaterializationSystem system(*items_);
  system.SetOnMaterialized(&OnFormMaterialized);
  g_materialized.clear();
  Hly::ECS::MetadataComponent metadata{};
  metadata.NetId = {77, 4};
  Hly::ECS::LocalDynamicFormComponent local{};
  // One update of the system for the single entity, like Pass() for potions. The first call queues
  // the job and the second, after the frames, delivers the form id.
  auto pass = [&] {
    Hly::ECS::Systems::EnchantedItemFormMaterializationSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    block.beginUpdate(block.context);
    block.updateEntity(block.context, &metadata, &local, &c, 0x99);
    block.endUpdate(block.context);
  };
  pass();
  Frames();
  pass();
  // Released only after the last pass, because the system reads the component's list during an
  // update.
  c._effects.Dispose();
  ASSERT_EQ(g_materialized.size(), 1u);
  void* veil = Form(g_materialized[0].second);
  ASSERT_NE(veil, nullptr);
  // Creation hands the classes to classes_, while publishing reads them from late_. The path is
  // therefore checked here and not among the published values.
  ASSERT_EQ(classes_.Writes().size(), 1u);
  EXPECT_EQ(classes_.Writes()[0].blueprint, "/Game/BP_Veil.BP_Veil_C");
  engine_->AddInventoryChange(player_, veil, 1);
  const auto entries = PublishItems();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.ItemFormType, 22);
  EXPECT_EQ(Text(e.Name), "Veil of Ash");
  EXPECT_EQ(e.MaxCharge, 321);
  EXPECT_EQ(e.Value, -7);
  EXPECT_EQ(e.Weight, 2.5f);
  EXPECT_EQ(e.ScriptFormId, 0x00005A01u);
  EXPECT_EQ(e.Health, 0u);
  EXPECT_EQ(e.BipedSlots, 0x0104);
  EXPECT_EQ(e.BipedFlags, 0x05);
  EXPECT_EQ(Text(e.MaleBipedModelPath), "mb.nif");
  EXPECT_EQ(e.MaleBipedModelBound, 1.25f);
  EXPECT_EQ(Text(e.FemaleBipedModelPath), "fb.nif");
  EXPECT_EQ(e.FemaleBipedModelBound, 2.25f);
  EXPECT_EQ(Text(e.MaleGroundModelPath), "mg.nif");
  EXPECT_EQ(e.MaleGroundModelBound, 3.25f);
  EXPECT_EQ(Text(e.FemaleGroundModelPath), "fg.nif");
  EXPECT_EQ(e.FemaleGroundModelBound, 4.25f);
  EXPECT_EQ(Text(e.MaleIconPath), "mi.dds");
  EXPECT_EQ(Text(e.FemaleIconPath), "fi.dds");
  EXPECT_EQ(e.EnchantmentType, 3);
  EXPECT_EQ(e.EnchantmentCharge, 50);
  EXPECT_EQ(e.EnchantmentCost, 9);
  EXPECT_EQ(e.EnchantmentFlags, 1);
  ASSERT_EQ(e.EffectsCount, 1);
  const auto effects = Effects();
  // The fourth number of the entry {0x22, 4, 5, 6, 0, 7}.
  EXPECT_EQ(effects[static_cast<std::size_t>(e.EffectsStart)].Duration, 6u);
}

TEST_F(ItemFormsTest, ASpellComponentFillsItsSpell) {
  // Declared before the system that refers to it, so it is destroyed after it.
  Keel::Control::SpellFormMaterializationControl spells(gate_, flow_);
  Hly::ECS::Systems::SpellFormMaterializationSystem system(spells);
  system.SetOnMaterialized(&OnFormMaterialized);
  // This fixture does not clear the list in its SetUp, so entries from earlier tests have to be
  // removed here.
  g_materialized.clear();
  Hly::ECS::SpellFormComponent c{};
  c._magickaCost = 44;
  c._spellType = 2;
  c._flags = 0x09;
  c._effects = NativeList<MagicEffectEntry>(1, AllocatorKind::Cpp);
  c._effects.Add({0x11, 8, 0, 3, 1, 0});
  Hly::ECS::MetadataComponent metadata{};
  metadata.NetId = {5, 1};
  Hly::ECS::LocalDynamicFormComponent local{};
  // The first round queues the job and its frames create the spell; the second round's update
  // delivers the id. The frames after that must not lead to a second spell.
  for (int i = 0; i < 2; ++i) {
    Hly::ECS::Systems::SpellFormMaterializationSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    block.beginUpdate(block.context);
    block.updateEntity(block.context, &metadata, &local, &c, 0x55);
    block.endUpdate(block.context);
    Frames();
  }
  c._effects.Dispose();
  ASSERT_EQ(g_materialized.size(), 1u);
  void* spell = Form(g_materialized[0].second);
  ASSERT_NE(spell, nullptr);
  EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(spell, 0x90), 2);
  // A spell keeps its cost at 0x94, the place where an enchantment keeps its charge. Type, flags
  // and the effect list lie at the same offsets in both.
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(spell, 0x94), 44u);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint8_t>(spell, 0x9C), 0x09);
  EXPECT_EQ(EffectsAt(At(spell, 0x50)), (std::vector<std::vector<std::uint32_t>>{{0x11, 8, 0, 3, 1, 0}}));
}

}  // namespace
