// The command-table hook on a fake image: the four lookups answered from the plug-in's table
// through the game's own entry points, and the thirteen code sites rewritten and put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/game/GameOffsets.h"
#include "client/plugin/CommandsRegistry.h"
#include "client/plugin/ConsoleCommandsHook.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/FakeScriptLookup.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using Keel::Commands::CommandsRegistrationBase;
using Keel::Commands::CommandsRegistry;
using Keel::Commands::ConsoleCommandsHook;
using Keel::Commands::ScriptCommand;
using Keel::Commands::ScriptParameter;
using hly::test::FakeConsole;
using hly::test::FakeScriptLookup;
using hly::test::GameImageBuilder;
using Kind = FakeScriptLookup::Kind;

// One command of the plug-in's with a parameter of each type 4 to 7 and a form type.
const ScriptParameter kParameters[] = {{"a", 4, 0}, {"b", 5, 0}, {"c", 6, 0}, {"d", 7, 0}, {"e", 9, 0}};
// Adds a single command to the table, which comes to 371 records in all with this one last, at
// index 370. The tests use that index to reach a record whose parameters they know.
class OneCommand : public CommandsRegistrationBase {
 public:
  void Register(CommandsRegistry& registry) override {
    ScriptCommand command{};
    // The braces above zero the fields not set here. The parameter count must match the array,
    // which is at namespace scope and so stays valid for as long as the table points to it.
    command.longName = "PluginCommand";
    command.parameterCount = 5;
    command.parameters = kParameters;
    registry.AddCommand(command);
  }
};

class ConsoleCommandsHookTest : public hly::test::ClientFixture {
 protected:
  // Called by each test instead of SetUp, because the options decide how the sites look before
  // they are patched. Everything is installed before Seal, and the hook comes last since it is
  // built on the finished registry.
  void Build(FakeScriptLookup::Options options = {}) {
    image_.emplace(GameImageBuilder::DefaultPlacement());
    image_->PlaceInSection(FakeScriptLookup::Sites()[1].offset);
    FakeConsole::Install(*image_);
    FakeScriptLookup::Install(*image_, options);
    image_->Seal();
    Keel::Core::RecordGameModule();
    std::vector<std::unique_ptr<CommandsRegistrationBase>> registrations;
    registrations.push_back(std::make_unique<OneCommand>());
    registry_.emplace(std::move(registrations));
    hook_.emplace(*registry_);
  }
  void TearDown() override {
    // Taken down in reverse order of need: the hook refers to the registry and patches the image,
    // so it must go while both still exist.
    hook_.reset();
    registry_.reset();
    image_.reset();
    ClientFixture::TearDown();
  }
  // Calls into the image at an offset as the game would. The parameter types are deduced from the
  // arguments, which is why the callers write 370u: a plain 370 would call through a signature
  // taking an int.
  template <typename R, typename... A>
  R Call(std::uint64_t offset, A... args) {
    return image_->At<R GAME_CALL(A...)>(offset)(args...);
  }
  const void* Resolve(std::uint32_t opcode) {
    return Call<const void*>(FakeScriptLookup::kResolveCommandByOpcode, opcode);
  }
  std::vector<std::uint64_t> Effective() {
    std::vector<std::uint64_t> out;
    for (const auto& site : FakeScriptLookup::Sites()) out.push_back(FakeScriptLookup::Effective(*image_, site));
    return out;
  }
  // What each site must make the game use with the plug-in's table (table order).
  std::vector<std::uint64_t> Expected() {
    // With 371 records the last is index 370, which gives count - 1. Adding 4096, or 0x1000, to
    // the count gives 0x1173, the first opcode behind the plug-in's range. The order must follow
    // Sites(), because the tests compare the two lists position by position.
    const auto start = reinterpret_cast<std::uint64_t>(registry_->Get(0));
    const auto last = reinterpret_cast<std::uint64_t>(registry_->Get(registry_->Count() - 1));
    const std::uint64_t count = registry_->Count();
    return {start, start, start, start, start + 8, start + 16, 0, last + 88, count - 1, count - 1, count,
            count + 4096, count + 4096};
  }
  std::optional<GameImageBuilder> image_;
  std::optional<CommandsRegistry> registry_;
  std::optional<ConsoleCommandsHook> hook_;
};

TEST_F(ConsoleCommandsHookTest, TheGamesLookupsAnswerFromThePluginTableWhileCommitted) {
  Build();
  ASSERT_EQ(registry_->Count(), 371u);
  EXPECT_EQ(Resolve(0x1000), nullptr);  // the game's own answer before the commit
  hook_->Commit();
  // Console records lie 80 bytes apart, so the record for opcode 0x185 is number 0x185 - 0x100 =
  // 133.
  const auto console = [&](std::size_t i) {
    return image_->At<std::uint8_t>(FakeScriptLookup::kConsoleTable) + i * 80;
  };
  struct Case {
    std::uint32_t opcode;
    const void* record;
  };
  // Each range is tried at both ends and just outside: 0x100 and 0x185 resolve while 0x186 does
  // not, 0xFFF lies just below the plug-in's first opcode, and 0x1000 + 371 is one past its last.
  const Case cases[] = {
      {0x100, console(0)},         {0x185, console(133)},   {0x186, nullptr},
      {0xFFF, nullptr},            {0x0, nullptr},          {0x1000, registry_->Get(0)},
      {0x1000 + 370, registry_->Get(370)}, {0x1000 + 371, nullptr}, {0xFFFFFFFF, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.opcode), c.record) << std::hex << c.opcode;
  EXPECT_EQ(FakeConsole::Opcode(Resolve(0x185)), 0x185u);

  struct Parameter {
    std::uint32_t command, parameter;
    bool isForm, isReference;
  };
  // These calls take a table index, not an opcode. Types 4 and 9 count as forms, 4 and 6 as
  // references. Parameter 5 is one past the last and command 371 one past the table, and both must
  // answer false.
  const Parameter parameters[] = {
      {370, 0, true, true},   {370, 1, false, false}, {370, 2, false, true}, {370, 3, false, false},
      {370, 4, true, false},  {370, 5, false, false}, {371, 0, false, false}, {0xFFFFFFFF, 0, false, false},
  };
  for (const auto& p : parameters) {
    EXPECT_EQ(Call<bool>(FakeScriptLookup::kIsParameterFormType, p.command, p.parameter), p.isForm)
        << p.command << "/" << p.parameter;
    EXPECT_EQ(Call<bool>(FakeScriptLookup::kIsParameterReferenceType, p.command, p.parameter), p.isReference)
        << p.command << "/" << p.parameter;
  }
  EXPECT_EQ(Call<std::uint32_t>(FakeScriptLookup::kGetCommandParameterCount, 370u), 5u);
  EXPECT_EQ(Call<std::uint32_t>(FakeScriptLookup::kGetCommandParameterCount, 371u), 0u);

  hook_->Restore();
  // After the restore the same entry point gives the game's own count again, so the call no longer
  // reaches the plug-in. An empty list from VerifyRestored means that no bytes are left changed.
  EXPECT_EQ(Call<std::uint32_t>(FakeScriptLookup::kGetCommandParameterCount, 370u), FakeScriptLookup::kGameParameterCount);
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
}

TEST_F(ConsoleCommandsHookTest, EverySiteIsRewrittenAndRestoredByteExactly) {
  Build();
  const std::vector<std::uint64_t> original = Effective();
  // The second round shows that a restored hook can be committed again and finds the sites as the
  // first round did.
  for (int round = 0; round < 2; ++round) {
    ClearLines();
    hook_->Commit();
    hook_->Commit();  // once only
    EXPECT_EQ(Effective(), Expected()) << "round " << round;
    for (const auto& site : FakeScriptLookup::Sites()) {
      if (site.kind == Kind::RipLoad) {
        // The right value alone does not show how the instruction gets it, so the load sites are
        // also checked not to form an address directly.
        EXPECT_FALSE(FakeScriptLookup::LoadsAddress(*image_, site));
      }
    }
    const auto lines = Lines();
    // One line for each of the four lookups. A second Commit that took effect would add more.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("[ConsoleCommandsHook] Hooked at 0x") != std::string::npos; }),
              4);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l[0] != '0'; }));
    ClearLines();
    hook_->Restore();
    hook_->Restore();
    // The exact list also proves the second Restore silent: it would otherwise repeat these lines.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[ConsoleCommandsHook] Unhooked IsParameterFormType",
                                                 "0|[ConsoleCommandsHook] Unhooked IsParameterReferenceType",
                                                 "0|[ConsoleCommandsHook] Unhooked ResolveCommandByOpcode",
                                                 "0|[ConsoleCommandsHook] Unhooked GetCommandParameterCount"}));
    EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{}) << "round " << round;
    EXPECT_EQ(Effective(), original);
  }
}

// A site whose bytes cannot be put back still loads through its slot: the slots stay (and the
// registry the replacements answer from), and so does the module.
TEST_F(ConsoleCommandsHookTest, ARestoreThatLeavesASiteKeepsTheSlotsAndTheModule) {
  // The same site that Build passes to PlaceInSection, so changing this index means changing that
  // call too.
  constexpr int kSite = 1;
  Build();
  hook_->Commit();
  ASSERT_EQ(Effective(), Expected());
  ClearLines();
  // The site's 64 KiB (a view of its own) takes no write access at removal; sites beside it fail too.
  image_->DropWriteAccess(FakeScriptLookup::Sites()[kSite].offset);
  EXPECT_FALSE(hook_->Restore());
  // Write access is returned before the checks, so that the fixture is not torn down with the page
  // still locked.
  image_->RestoreWriteAccess(FakeScriptLookup::Sites()[kSite].offset);
  const auto lines = Lines();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("4|[ConsoleCommandsHook] Failed to restore the instruction at 0x", 0) == 0;
                          }),
            1);
  EXPECT_EQ(lines.back(),
            "0|[CorvaleMp] The console command hooks could not be fully removed; this copy of the plug-in stays loaded.");
  EXPECT_TRUE(Keel::Core::ModuleKeptLoaded());
  EXPECT_EQ(FakeScriptLookup::Effective(*image_, FakeScriptLookup::Sites()[kSite]), Expected()[kSite])
      << "the slot the site still loads from holds its value";
}

TEST_F(ConsoleCommandsHookTest, ASiteFoundAlreadyPatchedIsHandedBackAsFound) {
  constexpr int kSite = 1;
  Build({.alreadyPatched = kSite});
  // The log names the absolute address, so the site's offset is added to the image base.
  const std::uint64_t site = image_->Base() + FakeScriptLookup::Sites()[kSite].offset;
  hook_->Commit();
  EXPECT_EQ(Effective(), Expected());
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "3|[ConsoleCommandsHook] Instruction at " + hly::test::Hex(site) +
                          " was already patched; a previous teardown did not restore it."),
            lines.end());
  hook_->Restore();
  // still a load from the earlier slot, never from this instance's released one
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
  // Restored means as found, not as the game shipped it: the site gives the same address inside
  // the image as before Commit, and none from the registry.
  EXPECT_EQ(FakeScriptLookup::Effective(*image_, FakeScriptLookup::Sites()[kSite]), image_->Base() + 0x8FBA4A0);
}

TEST_F(ConsoleCommandsHookTest, ALoadWithoutItsWideBitStopsThePatchTable) {
  constexpr int kSite = 2;
  Build({.narrowLoad = kSite});
  const std::vector<std::uint64_t> original = Effective();
  hook_->Commit();
  const std::vector<std::uint64_t> now = Effective();
  const std::vector<std::uint64_t> expected = Expected();
  for (std::size_t i = 0; i < now.size(); ++i) {
    // Patching runs in table order and stops at the bad site: sites 0 and 1 have their new values,
    // and from 2 on the originals remain.
    EXPECT_EQ(now[i], i < kSite ? expected[i] : original[i]) << "site " << i;
  }
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "4|[ConsoleCommandsHook] Failed to commit command hooks"), lines.end());
  // A commit that stopped halfway still counts as committed, so that Restore has something to
  // undo: the two patched sites and the replaced lookups.
  EXPECT_TRUE(hook_->committed());
  // the lookups are replaced all the same
  EXPECT_EQ(Resolve(0x1000), registry_->Get(0));
  hook_->Restore();
  EXPECT_EQ(image_->VerifyRestored(), std::vector<std::uint64_t>{});
}

}  // namespace
