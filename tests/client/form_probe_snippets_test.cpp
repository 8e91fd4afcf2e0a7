// The snippets that create and change forms: potions, enchantments and enchanted items probed on
// the engine thread, their reports and their failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/snippets/SnippetRunner.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/text.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace form_probe_snippets_test {

using hly::test::FakeConsole;
using hly::test::FakeKsrEngine;
using Keel::SnippetRuntime::SnippetRunner;
using Keel::SnippetRuntime::SnippetValue;

struct Outcome {
  bool ok = false;
  std::vector<std::uint8_t> result;
  std::string message;
  // An integer result is one kind byte followed by four value bytes. Another size reads as 0, so a
  // test that expects 0 should also check the printed lines to tell the two apart.
  std::int32_t Int() const {
    std::int32_t v = 0;
    if (result.size() == 5) std::memcpy(&v, result.data() + 1, 4);
    return v;
  }
};

// The test thread pumps the snippet runner while a second thread plays the engine's. A snippet
// moves forward by alternating between them in Run, and the fake engine notes the thread of its
// calls so tests can check where they were made.
class FormProbeSnippets : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The fakes have to be entered before the image is sealed, and the module is recorded from the
    // sealed image.
    engine_.Install();
    engine_.InstallMenus();
    engine_.InstallWorldForms();
    engine_.InstallCreatedItems();
    FakeConsole::Install(image_, false);
    image_.Seal();
    Keel::Core::RecordGameModule();
    // Learns the id of the engine thread by asking on that thread.
    // ExpectEngineCallsOnTheEngineThread compares the recorded calls with it.
    ksr_.Run([this] { ksrThread_ = std::this_thread::get_id(); });
  }
  void TearDown() override {
    // The base is a process-wide variable, so it is cleared to keep the next test from starting
    // with the address of this test's image.
    Keel::Core::g_GameBase = 0;
    ClientFixture::TearDown();
  }
  Outcome Run(const char* name, std::vector<SnippetValue> args = {}) {
    auto& runner = SnippetRunner::Instance();
    EXPECT_TRUE(runner.Begin(name, args.data(), static_cast<std::int32_t>(args.size()), 0));
    // Each round advances the snippet, looks whether it ended, and then ticks the gate on the
    // engine thread so that work waiting there can run. The limit turns a snippet that never ends
    // into a test failure.
    for (int pump = 0; pump < 1000; ++pump) {
      runner.Pump();
      bool finished = false, ok = false;
      const std::uint8_t* data = nullptr;
      std::int32_t length = 0;
      const char* message = "";
      runner.Poll(finished, ok, data, length, message);
      // The runner hands out pointers to its result and message. They are copied here, so an
      // Outcome stays valid when another snippet is run.
      if (finished) return Outcome{ok, std::vector<std::uint8_t>(data, data + length), message};
      ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
    }
    ADD_FAILURE() << name << " did not end";
    return {};
  }
  // A string result: kind byte, 32-bit length, UTF-8 text.
  static std::string Report(const Outcome& outcome) {
    if (outcome.result.size() < 5) return "<no text>";
    return std::string(outcome.result.begin() + 5, outcome.result.end());
  }
  static SnippetValue Str(const char* text) {
    return SnippetValue{5, {}, 0, text, static_cast<std::int32_t>(std::strlen(text)), {}};
  }
  void ExpectEngineCallsOnTheEngineThread() {
    const auto calls = engine_.Calls();
    // Without this check a test whose snippet never reached the engine would pass, because the
    // loop below would have nothing to compare.
    EXPECT_FALSE(calls.empty());
    for (const auto& [function, thread] : calls) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
  }
  void* Player() {
    void* player = engine_.AddActor(0x14, engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    engine_.SetPlayer(player);
    return player;
  }
  // An item with an enchantment: (item, enchantment).
  std::pair<void*, void*> Enchanted(std::uint32_t id, std::uint8_t type, std::int32_t enchantmentType, std::uint16_t maxCharge,
                                    std::int32_t charge) {
    void* item = engine_.AddBaseForm(id, type, "Item");
    // The enchantment's id is the item's plus one, so the item FF000B00 carries FF000B01. The
    // expected report lines rely on this.
    void* enchantment = engine_.AddBaseForm(id + 1, 0x0F, "Spark");
    FakeKsrEngine::Write<std::int32_t>(enchantment, 0x90, enchantmentType);
    FakeKsrEngine::Write<std::int32_t>(enchantment, 0x94, charge);
    // The same number goes into both fields, and the reports print it as charge and as cost. A bad
    // value therefore breaks the rule for each of them.
    FakeKsrEngine::Write<std::int32_t>(enchantment, 0x98, charge);
    // The enchantable part is looked up for the form type, so the same two writes work for weapons
    // and for clothing.
    const std::size_t part = FakeKsrEngine::PartOffset(type, FakeKsrEngine::kEnchantableDescriptor);
    FakeKsrEngine::Write<void*>(item, part + 0x08, enchantment);
    FakeKsrEngine::Write<std::uint16_t>(item, part + 0x10, maxCharge);
    return {item, enchantment};
  }
  void AddEffect(void* enchantment, const char* code, std::int32_t magnitude, std::int32_t range) {
    // The array form of make_unique zeroes the block, which is why area, duration and av are
    // reported as 0 without being written.
    std::uint8_t* item = effectItems_.emplace_back(std::make_unique<std::uint8_t[]>(0x38)).get();
    // Copies exactly four characters and no terminator, so a code must have at least four.
    std::memcpy(item + 0x08, code, 4);
    FakeKsrEngine::Write<std::int32_t>(item, 0x0C, magnitude);
    FakeKsrEngine::Write<std::int32_t>(item, 0x18, range);
    FakeKsrEngine::Current()->AppendEffect(static_cast<std::uint8_t*>(enchantment) + 0x48, item);
  }

  std::vector<std::unique_ptr<std::uint8_t[]>> effectItems_;  // outlive the fake world that lists them
  hly::test::GameImageBuilder image_{hly::test::GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  hly::test::KsrCalls ksr_;
  std::thread::id ksrThread_;
};

TEST_F(FormProbeSnippets, AlchSetChangesOnlyTheFirstCreatedPotion) {
  EXPECT_EQ(Run("alch_set", {SnippetValue{2, {}, 1500, nullptr, 0, {}}}).Int(), -1) << "no player";
  void* player = Player();
  EXPECT_EQ(Run("alch_set", {SnippetValue{2, {}, 1500, nullptr, 0, {}}}).Int(), -1) << "no inventory";
  void* loaded = engine_.AddBaseForm(0x00000A01, 0x28, "Loaded");
  void* first = engine_.AddBaseForm(0xFF000A02, 0x28, "First");
  void* second = engine_.AddBaseForm(0xFF000A03, 0x28, "Second");
  // The first two entries are there to be passed over: one has an id without the FF prefix of
  // created forms, the other has a count of 0. The third is the first created potion the player
  // really holds.
  engine_.AddInventoryChange(player, loaded, 1);
  engine_.AddInventoryChange(player, engine_.AddBaseForm(0xFF000A04, 0x28, "Drunk"), 0);
  engine_.AddInventoryChange(player, first, 2);
  engine_.AddInventoryChange(player, second, 1);
  FakeConsole::Clear();
  const Outcome end = Run("alch_set", {SnippetValue{2, {}, 1500, nullptr, 0, {}}});
  EXPECT_TRUE(end.ok) << end.message;
  // Ids from 0x80000000 up are negative as a signed integer, so the result is turned back to
  // unsigned before the comparison.
  EXPECT_EQ(static_cast<std::uint32_t>(end.Int()), 0xFF000A02u);
  // The argument is in thousandths: 1500 becomes a weight of 1.5. The second potion keeps 0, which
  // shows that the search ended at the first match.
  EXPECT_EQ(FakeKsrEngine::Read<float>(first, 0x110), 1.5f);
  EXPECT_EQ(FakeKsrEngine::Read<float>(second, 0x110), 0.0f);
  EXPECT_EQ(FakeConsole::Printed(), std::vector<std::string>{"[alch_set] refid=FF000A02 -> weight=1.500 name='MP Test "
                                                             "Potion' model='Clutter\\Potions\\PotionWeak01.nif'"});
  ExpectEngineCallsOnTheEngineThread();
}

TEST_F(FormProbeSnippets, AlchSelfTestCreatesAPotionAndChecksItsWrites) {
  Outcome end = Run("alch_selftest");
  EXPECT_EQ(end.Int(), 1);
  const auto printed = FakeConsole::Printed();
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0].rfind("[alch_selftest] created refid=FF", 0), 0u) << printed[0];
  EXPECT_NE(printed[0].find("initial weight=0.000 name='(unnamed)' model=''"), std::string::npos) << printed[0];
  EXPECT_NE(printed[1].find("after write weight=2.500 name='MP SelfTest Potion' model='Clutter\\Potions\\PotionWeak01.nif' "
                            "(nameSet=1 modelSet=1)"),
            std::string::npos)
      << printed[1];
  EXPECT_EQ(printed[2], "[alch_selftest] RESULT=1 (weightOk=1 nameOk=1 modelOk=1)");

  FakeConsole::Clear();
  // Makes just the name write fail. The result becomes 0, while the weight and model checks still
  // run and report 1, so the failing part can be read from the line.
  engine_.RefuseText("MP SelfTest Potion");
  EXPECT_EQ(Run("alch_selftest").Int(), 0);
  EXPECT_EQ(FakeConsole::Printed().back(), "[alch_selftest] RESULT=0 (weightOk=1 nameOk=0 modelOk=1)");

  FakeConsole::Clear();
  engine_.FailFormCreations(1);
  // A form that could not be created gives -1, which keeps it apart from the 0 of a potion whose
  // writes did not hold.
  EXPECT_EQ(Run("alch_selftest").Int(), -1);
  EXPECT_EQ(FakeConsole::Printed(),
            std::vector<std::string>{"[alch_selftest] CreateFormInstance(FormTypeAlchemyItem) returned null"});
  ExpectEngineCallsOnTheEngineThread();
}

TEST_F(FormProbeSnippets, EnchSelfTestChecksAFreshEnchantmentTheInventoryAndListedIds) {
  void* player = Player();
  auto sword = Enchanted(0xFF000B00, 0x21, 2, 500, 500);
  AddEffect(sword.second, "FIDG", 10, 2);
  auto robe = Enchanted(0x00000C00, 0x16, 2, 0, -5);  // a robe with a weapon enchantment and a bad charge
  // The literal is split because B, A and D are hex digits: in one piece the escape would swallow
  // them. The report shows the unprintable first byte as a question mark.
  AddEffect(robe.second, "\x01" "BAD", -1, 7);
  engine_.AddInventoryChange(player, sword.first, 1);
  engine_.AddInventoryChange(player, robe.first, 1);
  void* stone = engine_.AddBaseForm(0x00000D00, 0x1B);
  (void)stone;
  // The ten failures add up as one for the sword, six for the robe, one for FF000B01 described
  // again from the list, one for D00 not being an enchantment and one for E00 not existing.
  const Outcome end = Run("ench_selftest", {Str("FF000B01, D00 E00")});
  ASSERT_TRUE(end.ok) << end.message;
  const std::string report = Report(end);
  const std::vector<std::string> expected = {
      "RESULT FAIL 10",
      "fresh FF000800 formType=0x0F type=2 charge=-1 cost=-1 flags=0x00 autoCalc=1 head=(nil) hostile=0",
      "item FF000B00 formType=0x21 maxCharge=500 (enchantment charge equal) ->",
      "ench FF000B01 'Spark' formType=0x0F type=2 charge=500 cost=500 flags=0x00 autoCalc=1 hostile=0",
      "  FAIL [FF000B01]: player-made enchantment keeps ctor charge/cost -1",
      "item 00000C00 formType=0x16 maxCharge=0 (enchantment charge differs) ->",
      "ench 00000C01 'Spark' formType=0x0F type=2 charge=-5 cost=-5 flags=0x00 autoCalc=1 hostile=0",
      "  FAIL [00000C01]: loaded enchantment has a non-negative charge",
      "  FAIL [00000C01]: loaded enchantment has a non-negative cost",
      "  FAIL [00000C01]: effect code is a printable 4cc",
      "  FAIL [00000C01]: effect range is Self/Touch/Target",
      "  FAIL [00000C01]: effect magnitude/area/duration are non-negative",
      "  FAIL [00000C01]: apparel item carries an Apparel enchantment",
      "inventory enchantments: 2",
      "ench FF000B01 'Spark' formType=0x0F type=2 charge=500 cost=500 flags=0x00 autoCalc=1 hostile=0",
      "  FAIL [FF000B01]: player-made enchantment keeps ctor charge/cost -1",
  };
  std::vector<std::string> lines;
  // Splits the report at line breaks. A last line without a break is taken up to the end of the
  // text, and the step past it then ends the loop.
  for (std::size_t at = 0, next; at < report.size(); at = next + 1) {
    next = report.find('\n', at);
    if (next == std::string::npos) next = report.size();
    const std::string line = report.substr(at, next - at);
    if (line.rfind("  effect ", 0) != 0) lines.push_back(line);  // effect lines carry addresses
  }
  // Compares the start of the report and ignores what follows. Taking the smaller size keeps a
  // short report from being read past its end, and it then fails as a plain mismatch.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())), expected);
  EXPECT_NE(report.find("  effect 1: code=FIDG mag=10 area=0 dur=0 range=2 av=0"), std::string::npos);
  EXPECT_NE(report.find("  effect 1: code=?BAD mag=-1"), std::string::npos);
  EXPECT_NE(report.find("  FAIL [FF000B01]: listed id is an enchantment\n  (id 00000D00 has formType 0x1B)\n"),
            std::string::npos)
      << "a listed id that is not an enchantment names the form described last";
  EXPECT_NE(report.find("  FAIL [FF000B01]: listed id resolves to a form\n  (id 00000E00)\n"), std::string::npos);
  ExpectEngineCallsOnTheEngineThread();
}

TEST_F(FormProbeSnippets, EnchSelfTestScansBelowALimit) {
  struct Case {
    const char* argument;
    std::string line;
    bool failed;
  };
  auto sword = Enchanted(0x00000B00, 0x21, 2, 500, 500);
  AddEffect(sword.second, "FIDG", 1, 0);
  // The limit is hexadecimal and exclusive: the enchantment has id B01, so B02 is the smallest
  // limit that includes it. A limit of 0 leaves nothing to find, which the snippet reports as a
  // failure.
  const std::vector<Case> cases = {
      {"scan:0", "scan below 00000000: 0 enchantments (scroll=0 staff=0 weapon=0 apparel=0) noAutoCalc=0 dynamic=0 effects=0", true},
      {"scan:B02", "scan below 00000B02: 1 enchantments (scroll=0 staff=0 weapon=1 apparel=0) noAutoCalc=0 dynamic=0 effects=1", false},
  };
  for (const Case& c : cases) {
    const std::string report = Report(Run("ench_selftest", {Str(c.argument)}));
    EXPECT_NE(report.find(c.line + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("FAIL [00000B01]: scan found enchantments") != std::string::npos ||
                  report.find("scan found enchantments") != std::string::npos,
              c.failed)
        << report;
  }
}

TEST_F(FormProbeSnippets, EnchItemsAndItemDataDescribeItemsPartByPart) {
  void* player = Player();
  // A created enchantment is expected to keep charge and cost at -1, so this item passes where the
  // one with 500 in the self test fails.
  auto sword = Enchanted(0xFF000B00, 0x21, 2, 500, -1);
  AddEffect(sword.second, "FIDG", 10, 2);
  FakeKsrEngine::Write<std::int32_t>(sword.first, 0x220 + 0x08, 150);
  FakeKsrEngine::Write<std::uint32_t>(sword.first, 0x118, 3);
  engine_.AddInventoryChange(player, sword.first, 2);
  // This item is enchanted too but has no FF id, so the report leaves it out and counts one item.
  engine_.AddInventoryChange(player, Enchanted(0x00000C00, 0x21, 2, 5, 5).first, 1);  // the game's own
  std::string report = Report(Run("ench_items"));
  EXPECT_EQ(report.rfind("RESULT PASS\ndynamic item FF000B00 formType=0x21 count=2 maxCharge=500 name='Item' raw='Item'\n"
                         "  value=150\n  weight=0\n  script=00000000\n  health=0\n  damage=0\n"
                         "  weapon type=3 speed=0 reach=0 flags=0x0\n  model='' bound=0\n  icon=''\n"
                         "ench FF000B01",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("dynamic enchanted items: 1\n"), std::string::npos);

  void* plate = engine_.AddBaseForm(0x00000E00, 0x14, "Plate");
  FakeKsrEngine::Write<std::uint16_t>(plate, 0x1C0, 45);
  // The second entry is not a hex number. It is reported as id 00000000, which resolves to no
  // form, and gives the single failure, while the first entry is still described in full.
  report = Report(Run("item_data", {Str("E00, xyz")}));
  EXPECT_EQ(report, "RESULT FAIL 1\nitem 00000E00 formType=0x14 name='Plate'\n  value=0\n  weight=0\n  script=00000000\n"
                    "  health=0\n  armorRating=45\n  biped slots=0x0000 flags=0x00\n"
                    "  male biped='' (0) ground='' (0) icon=''\n  female biped='' (0) ground='' (0) icon=''\n"
                    "  FAIL [00000000]: listed id resolves to a form\n");
  EXPECT_EQ(Report(Run("ench_items")).find("no player"), std::string::npos);
  ExpectEngineCallsOnTheEngineThread();
}

TEST_F(FormProbeSnippets, FailuresReachThePollAsThrownSnippets) {
  // Clearing the base makes the module look unloaded although the image and the fake engine are
  // still in place, so a snippet that went on regardless would show up in the recorded engine
  // calls.
  Keel::Core::g_GameBase = 0;
  for (const char* name : {"alch_set", "alch_selftest", "ench_selftest", "ench_items", "item_data"}) {
    SCOPED_TRACE(name);
    std::vector<SnippetValue> args;
    // Run expects the runner to accept the start, so the snippets that take an argument get a
    // valid one. The error then comes from the snippet's own work and not from its arguments.
    if (std::string(name) == "alch_set") args.push_back(SnippetValue{2, {}, 1, nullptr, 0, {}});
    if (std::string(name) == "ench_selftest" || std::string(name) == "item_data") args.push_back(Str("1"));
    const Outcome end = Run(name, args);
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.message, "snippet threw: The game module is not loaded.");
  }
  EXPECT_TRUE(engine_.Calls().empty());
}

}  // namespace form_probe_snippets_test
