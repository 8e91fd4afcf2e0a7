// The plug-in's life cycle through the loader: exports, first-tick start-up, the pump, save and
// uninstall, with the managed fake behind NativeHost and a fake game image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <Mod/CppUserModBase.hpp>
#include <UE4SSProgram.hpp>

#include "client/engine/game/GameOffsets.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/win32.h"
#include "tests/client/LifeCycleFixture.h"
#include "tests/client/OverlayFakeLookup.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/FakeScriptLookup.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

// Load() alone logs three lines; the start-up itself happens inside the first Tick, whose log is
// compared line by line and in order with the list below. A start-up step that gains, loses or
// moves a log line breaks this test, unless the filter loop further down drops or counts that
// line. The rest of the test checks what the managed side saw in the same tick and that the next
// tick logs nothing.
TEST_F(LifeCycle, ColdStartRunsTheBuiltStepsInOrderAndPumpsInTheSameTick) {
  Load();
  // Texts() gives the "Mod loaded" line cut off after the word "build", while Lines() keeps the
  // version and commit behind it. That is why the version is checked through Lines() just below.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"0|[CorvaleMp] Mod loaded (cold start). build",
                                               "0|[CorvaleMp] Hooking tick", "0|[CorvaleMp] Hooking tick completed"}));
  // Stops the test here if nothing was logged, because the next check indexes the first line.
  ASSERT_FALSE(Lines().empty());
  // rfind with start position 0 can match only at index 0, so the result is 0 for a line with this
  // prefix and npos for any other. The same starts-with test is used throughout these tests.
  EXPECT_EQ(Lines()[0].rfind("0|[CorvaleMp] Mod loaded (cold start). build 0.2.243.1420 (commit ", 0), 0u)
      << "the library's file version: " << Lines()[0];
  ClearLines();
  loader_.Tick(0.25f);
  // At the preferred base the plug-in's code is out of a rel32 call's reach: the probe needs its
  // near stub. An image placed anywhere (sanitizer builds) may lie close enough to patch directly.
  const bool preferred = image_->Base() == 0x140000000u;
  // At the preferred base the near-stub line is required. At another base either line will do: the
  // direct-patch text is expected only when the near-stub one was not logged, so a log with
  // neither still fails the comparison.
  std::string probeLine = "0|[KSR] Tick probe installed via near stub";
  if (!preferred && !Logged(probeLine)) probeLine = "0|[KSR] Tick probe installed by patching callsite directly";
  // A prefix, not the whole line: the logged one goes on with a trampoline address that differs
  // between runs. The filter loop replaces a line that starts with this text by the text itself,
  // so the two compare equal.
  const std::string hooked =
      "0|[ActorSetAV_Impl] Hooked at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::ActorSetAV_Impl);
  // Addresses are computed from the image's real base plus the target's offset, so the list holds
  // wherever the image was placed. The "4|" entries are failures expected here, since the image
  // has no function at those offsets; start-up has to go on past every one of them to the closing
  // "completed" line. "MovementControl initialized." is listed twice because it is logged twice.
  const std::vector<std::string> expected = {
      "0|[CorvaleMp] Initializing on first tick",
      "0|[CorvaleMp] OnInit",
      "0|[SpawnControl] initialized",
      "0|[Difficulty] installed.",
      "0|[SleepWaitHook] installed.",
      "0|[DI] DotNetLoader initialized.",
      "0|[CorvaleMp] Binding native tracker.",
      "0|[CorvaleMp] Binding input.",
      "0|[CorvaleMp] Dependency injection initialized.",
      "0|[CefBridge] C:\\Game\\Mods\\HalyardCef\\dlls\\HalyardCef.dll could not be loaded; the overlay stays off.",
      "0|[CorvaleMp] Managed entry point initialized.",
      "0|[CorvaleMp] Native bindings set up.",
      "0|[CorvaleMp] Managed bindings set up.",
      "0|[CorvaleMp] g_GameBase=" + (preferred ? std::string("0x140000000") : hly::test::Hex(image_->Base())) +
          " g_GameSize=0x9600000",
      probeLine,
      hooked,
      "4|[SendCommand] Failed to hook at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::SendCommand),
      "4|[SpawnActor] Failed to hook at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::SpawnActor),
      "4|[StringParam] Failed to hook at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::StringParam),
      "0|[ScriptCommand] ExecuteCommandThroughScript initialized at " +
          hly::test::Hex((preferred ? 0x140000000ull : image_->Base()) + Keel::Game::Offsets::ExecuteCommandThroughScript),
      "0|[SendMeleeHit] class /Script/Plinth.VCorvalePlayerCharacter not found",
      "0|[SendMeleeHit] class /Script/Plinth.VPairedCharacter not found",
      "0|[SendMeleeHit] class /Script/Plinth.VPairedCreature not found",
      // this image places no dialogue or text targets
      "4|[DialogueResponseHook] Failed to hook at " + hly::test::Hex(image_->Base() + 0x6825900) + ".",
      "4|[TopicSaidHook] Failed to hook RunResultScript at " + hly::test::Hex(image_->Base() + 0x6827A40) + ".",
      "4|[LocalizationBypassHook] Failed to hook at " + hly::test::Hex(image_->Base() + 0x4883EA0) + ".",
      "4|[ItemUseHook] Failed to hook DrinkPotion at " + hly::test::Hex(image_->Base() + 0x65A9850) + ".",
      "4|[ItemUseHook] Failed to hook EatIngredient at " + hly::test::Hex(image_->Base() + 0x65AA0A0) + ".",
      "0|[MOVE] MovementControl initialized.",
      "0|[Mirror] Starting PuppetMirror...",
      "0|[ConsoleCommandsHook] Hooked at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::IsParameterFormType),
      "0|[ConsoleCommandsHook] Hooked at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::IsParameterReferenceType),
      "0|[ConsoleCommandsHook] Hooked at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::ResolveCommandByOpcode),
      "0|[ConsoleCommandsHook] Hooked at " + hly::test::Hex(image_->Base() + Keel::Game::Offsets::GetCommandParameterCount),
      "0|[Culture] Applying culture 'en'",
      "0|[MOVE] MovementControl initialized.",
      "0|[CorvaleMp] on_unreal_init completed",
  };
  // The component check's report: every registered type matched, every managed one listed.
  std::vector<std::string> lines;
  // The loop below sorts the log into three parts: lines dropped, lines only counted here, and
  // lines kept in order for the comparison. It takes each line by value because it may shorten it.
  int nativeLines = 0;
  int managedLines = 0;
  int refusedTargets = 0;
  for (std::string line : Texts()) {
    // The hook-group builders not built yet mark themselves as the root builds them (their own test).
    if (line.rfind("4|[Pending] Make", 0) == 0) continue;
    // This image places no hook-group target: each built group's targets are refused one by one and
    // the groups after them still install (their own tests install them on a full image).
    if (line.rfind("0|[DetourHook] Failed to hook at 0x", 0) == 0) {
      // These refusals are counted and not listed, so adding a hook group does not change the
      // expected log. The count has only a lower bound, checked after the loop.
      ++refusedTargets;
      continue;
    }
    if (line.rfind("0|[VTableHook] Failed to get ", 0) == 0) continue;
    // Whatever is not a component report line goes on to the ordered comparison. The two hook
    // messages lose their trampoline address first; when ", trampoline=" is absent, find gives
    // npos and substr keeps the whole line.
    if (line.find("[NativeComponent]") == std::string::npos) {
      if (line.rfind(hooked, 0) == 0) line = hooked;  // the trampoline's address varies
      if (line.rfind("0|[ConsoleCommandsHook] Hooked at ", 0) == 0) line = line.substr(0, line.find(", trampoline="));
      lines.push_back(line);
      continue;
    }
    EXPECT_EQ(line.rfind("0|", 0), 0u) << line;
    // Report lines are never added to the kept lines, so the last kept line stays the one logged
    // just before the report. Requiring it to be "Managed bindings set up." for each report line
    // pins the whole report to that one place in start-up. The empty check has to come first, as
    // back() on an empty vector is undefined.
    EXPECT_TRUE(!lines.empty() && lines.back() == "0|[CorvaleMp] Managed bindings set up.")
        << "the report is step 12's: " << line;
    // A comparison adds 1 when true and 0 when false. The managed prefix has two spaces after
    // "C#", so that its text lines up with the "C++" lines; with one space the count would stay 0.
    nativeLines += line.rfind("0|[NativeComponent] C++ ", 0) == 0;
    managedLines += line.rfind("0|[NativeComponent] C#  ", 0) == 0;
  }
  EXPECT_GE(refusedTargets, 6) << "the character creation group's six targets";
  // The two counts must agree as well as match the number. A component added to both sides changes
  // 64 in both checks; one added to a single side makes them differ.
  EXPECT_EQ(nativeLines, 64) << "every type the managed side lists has its native mirror";
  EXPECT_EQ(managedLines, 64);
  EXPECT_TRUE(Logged("0|[NativeComponent] C++ MeleeHitEvent (size: 32, managed: CorvaleMpClientMod.GameEvents.MeleeHitEvent, "
                     "CorvaleMpClientMod, resolved: CorvaleMpClientMod.GameEvents.MeleeHitEvent, CorvaleMpClientMod)"));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(managed_.Culture(), std::optional<std::u16string>(u"en"));
  // A single entry proves both that the pump ran once during the start-up tick and that the tick's
  // delta reached the managed side unchanged. 0.25 has an exact float value, so comparing with
  // equality is sound.
  EXPECT_EQ(managed_.Updates(), std::vector<float>{0.25f}) << "the pump runs in the first tick";
  // The trace log opens in the game's working directory (the game's folder), not the host's.
  EXPECT_TRUE(std::filesystem::exists(sandbox_.HostPath(u"C:\\Game\\Process.log")));

  // The restore block of a cold start; the native table's built blocks.
  std::vector<std::uint8_t> cold(258, 0);
  // On a cold start the 258-byte block has 1 in its first byte and zeros after it. A hot reload
  // passes the saved bytes instead, and a reload whose capture failed passes 258 zeros, so the
  // first byte tells a cold start from that last case.
  cold[0] = 1;
  EXPECT_EQ(managed_.RestoredState(), cold);
  ASSERT_TRUE(managed_.Bound());
  // TableWord takes a byte offset into the native table and reads the 64-bit word there. No
  // overlay library was deployed in this test, so this word is zero, while the two blocks checked
  // next are filled on every start-up that gets this far.
  EXPECT_EQ(managed_.TableWord(1288), 0u) << "no overlay: its block stays zero";
  EXPECT_NE(managed_.TableWord(192), 0u);
  EXPECT_NE(managed_.TableWord(136), 0u) << "the session block's local player id";
  std::vector<std::string> calls = managed_.Calls();
  const std::vector<std::string> order = {"InitNativeTracker", "Init",       "BindNative", "GetManagedBinding",
                                          "InitUnreal",        "SnippetCount", "BeginRestoreAfterLoad", "Update"};
  // Drops the calls that are not in the list, so managed calls of no interest here may come in
  // between. The listed ones must still appear in this order and once each: a second "Init" would
  // survive the filter and fail the comparison.
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [&](const std::string& c) { return std::find(order.begin(), order.end(), c) == order.end(); }),
              calls.end());
  EXPECT_EQ(calls, order);

  // Later ticks only pump.
  ClearLines();
  // The second tick must add one Update and no log line at all, which shows that start-up is not
  // entered again.
  loader_.Tick(0.5f);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(managed_.Updates().size(), 2u);
}

TEST_F(LifeCycle, RequestsTheManagedMethodsInMemberOrder) {
  Load();
  // Takes and discards what Load() may have requested, so that the next take holds the requests of
  // the first tick alone.
  nh::TakeRequests();
  loader_.Tick(0.1f);
  const auto requests = nh::TakeRequests();
  // Owner type (typed owners get a delegate name), then its methods in request order.
  struct Owner {
    // An assembly-qualified .NET name: the type, a comma, then the assembly. The delegate name
    // below is made by splitting it at that comma.
    std::u16string type;
    // True when requests for this owner must carry a delegate type name. The entry point's
    // requests must carry none at all, which is checked separately from an empty name further
    // down.
    bool typed;
    std::vector<std::u16string> methods;
  };
  const std::u16string entry = u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod";
  // Both the order of the owners and the order of methods inside each one are part of the check.
  // The entry point stands in the table twice, because its last three methods are requested later
  // than the others.
  const std::vector<Owner> owners = {
      {u"Halyard.Api.Mapping.Events.NativeMappedEventManagerBindings, Halyard.Api", true,
       {u"RegisterNativeEcsEventHandler", u"RegisterNativeGameEventHandler", u"NotifyEcsIfApplicable",
        u"InvokeInGameIfApplicable", u"NotifyEcsIfApplicableNoCtx", u"InvokeInGameIfApplicableNoCtx",
        u"InvokeInGameAndNotifyEcs", u"InvokeInGameAndNotifyEcsNoCtx"}},
      {u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api", true,
       {u"CanGameEventNotifyEcs", u"CanGameEventNotifyEcsNoCtx", u"CanEcsInvokeGameEvent",
        u"CanEcsInvokeGameEventNoCtx", u"CanGameEventRunLocally", u"CanGameEventRunLocallyNoCtx",
        u"ShouldGameCopyToEcs", u"ShouldEcsCopyToGame", u"CanSetFromApi", u"CanGameSetLocally",
        u"ShouldGameCopyToEcsForEntity", u"ShouldEcsCopyToGameForEntity", u"CanSetFromApiForEntity",
        u"CanGameSetLocallyForEntity"}},
      {u"CorvaleMpClientMod.Resources.CultureInterop, CorvaleMpClientMod", true, {u"SetCultureNative"}},
      {u"CorvaleMpClientMod.ECS.Managers.AreaManager, CorvaleMpClientMod", true, {u"BeginPlay", u"EndPlay"}},
      {u"CorvaleMpClientMod.ECS.Managers.CellDiscoveryManager, CorvaleMpClientMod", true,
       {u"OnCellActorTypeDiscoveryNative", u"OnCellDiscoveryCompleteNative", u"OnCellSpawnersDiscoveredNative",
        u"OnLeveledListsDiscoveredNative", u"OnNpcActorAppearedNative"}},
      {u"CorvaleMpClientMod.State.CorvaleMpAreaState, CorvaleMpClientMod", true, {u"GetIsInRoom", u"GetIsMasterClient"}},
      {entry, false,
       {u"InitNativeTracker", u"DisposeNativeTracker", u"Init", u"InitUnreal", u"Update", u"DeInit", u"BindNative",
        u"CefState", u"GetManagedBinding", u"CaptureReconnectState", u"BeginRestoreAfterLoad",
        u"IsRestoreAfterLoadComplete", u"BeginCleanUpBeforeUnload", u"IsCleanUpBeforeUnloadComplete", u"SnippetCount",
        u"SnippetEntry", u"CallSnippet", u"SnippetBegin", u"SnippetStep", u"SnippetPoll", u"SnippetCancel"}},
      // The component check's three, later in start-up.
      {entry, false, {u"GetNativeComponentCount", u"GetNativeComponentEntry", u"ResolveNativeComponentName"}},
  };
  std::vector<std::u16string> expected;
  for (const Owner& owner : owners) {
    for (const std::u16string& method : owner.methods) {
      std::u16string delegate;
      if (owner.typed) {
        // The delegate is a type nested in its owner, which .NET writes with "+", and the assembly
        // part has to stay at the end. For "CorvaleMpClientMod.Resources.CultureInterop,
        // CorvaleMpClientMod" and SetCultureNative this gives
        // "CorvaleMpClientMod.Resources.CultureInterop+SetCultureNativeDelegate,
        // CorvaleMpClientMod".
        const std::size_t comma = owner.type.find(u',');
        delegate = owner.type.substr(0, comma) + u"+" + method + u"Delegate" + owner.type.substr(comma);
      }
      expected.push_back(owner.type + u" | " + method + u" | " + delegate);
    }
  }
  // A check on the table itself: 56 methods, written as one number per owner, so that an entry
  // lost or doubled while editing is noticed before the comparison with the plug-in.
  ASSERT_EQ(expected.size(), 8u + 14u + 1u + 2u + 5u + 2u + 21u + 3u);
  std::vector<std::u16string> seen;
  for (const auto& r : requests) {
    // An absent delegate type is written as an empty string so it can be compared as text. That
    // would hide the difference between absent and empty, so has_value() is checked on its own
    // below: present for typed owners, absent for the entry point.
    seen.push_back(r.type + u" | " + r.method + u" | " + r.delegateType.value_or(u""));
    EXPECT_EQ(r.assembly, u"CorvaleMpClientMod.dll") << hly::Utf16ToUtf8(r.method);
    EXPECT_EQ(r.delegateType.has_value(), r.type != entry) << hly::Utf16ToUtf8(r.method);
  }
  EXPECT_EQ(seen, expected);
  // Index 16 is the ninth policy method, after the first owner's eight. It is spelled out in full,
  // so it does not depend on the code above that joins the expected strings.
  EXPECT_EQ(seen[8 + 8], u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api | CanSetFromApi | "
                         u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings+CanSetFromApiDelegate, Halyard.Api");
  const auto settings = nh::TakeConstructions();
  // One construction means that start-up set up the .NET host once. The fields after it are the
  // settings the plug-in passed, with the runtime configuration expected in the plug-in's own
  // directory.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(hly::ToU16(settings[0].moduleDirectory), kDir);
  EXPECT_EQ(hly::ToU16(settings[0].runtimeConfigPath), std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json");
  EXPECT_EQ(hly::ToU16(settings[0].bootstrapAssembly), u"AlcBootstrap.dll");
  EXPECT_EQ(hly::ToU16(settings[0].bootstrapType), u"AlcBootstrap.AlcHost, AlcBootstrap");
  EXPECT_TRUE(settings[0].flag);
}

// Calls the native table as the managed client would: a block's name, a slot index inside it and
// the arguments. Where a call leaves no trace to compare, the check is that the slot can be
// reached and the call returns.
TEST_F(LifeCycle, TheNativeTableReachesTheBuiltBlocks) {
  Load();
  loader_.Tick(0.1f);
  // The managed side publishes a network id through the block at 192; the area block at 1128.
  std::uint8_t record[16] = {};
  // The value is copied into the first eight of the record's sixteen bytes and the other eight
  // stay zero.
  const std::uint64_t actor = 0x1234;
  std::memcpy(record, &actor, 8);
  managed_.CallNative<void>("NetworkIdRegistry", 1, static_cast<const void*>(record), std::int32_t{1});
  ClearLines();
  // One call has to produce lines from two components: the area manager reports the join and then
  // starts the registry's discovery. Leaving the area, below, has to end that discovery in the
  // same way.
  managed_.CallNative<void>("AreaManager", 1, std::int32_t{1});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[AreaManager] Player has joined an area. isFirst = 1",
                                               "0|[KsrUeRegistry] BeginDiscovery",
                                               "0|[KsrUeRegistry] DiscoverLoadedActors: found 0 ksr ref components"}))
      << "joining an area starts the registry's discovery";
  ClearLines();
  managed_.CallNative<void>("AreaManager", 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[AreaManager] Player has left the area.", "0|[KsrUeRegistry] EndDiscovery"}));
  // The widget blocks: each names its control; without a widget ShowInfoText answers false.
  for (const char* block : {"PingIndicatorWidget", "ModVersionWidget", "LobbyStatusWidget", "InfoMessageWidget",
                            "GameMessageWidget"}) {
    // Checks the first word of each block only, so a block left unfilled is named in the failure.
    EXPECT_NE(managed_.TableWord(hly::test::NativeBlockNamed(block).offset), 0u) << block;
  }
  EXPECT_FALSE(managed_.CallNative<bool>("PingIndicatorWidget", 3));
  managed_.CallNative<void>("GameMessageWidget", 1, static_cast<const char16_t*>(u"Hello"));
  // The archetype block: seven consecutive bytes the managed side writes through, starting at zero.
  const std::uint64_t firstArchetype = managed_.TableWord(248);
  // The word at 248 is itself an address that is dereferenced below, so a zero must stop the test
  // here.
  ASSERT_NE(firstArchetype, 0u);
  for (int i = 0; i < 7; ++i) {
    // Word i of the block holds the address of byte i. For i = 3 the word at offset 272 must be
    // the first address plus 3. A gap between the bytes, or another order of the words, would fail
    // here.
    EXPECT_EQ(managed_.TableWord(248 + 8 * i), firstArchetype + i) << i;
    EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(firstArchetype + i), 0) << i;
  }
  // Deleting an entity whose animation component holds nothing releases nothing.
  void* component[3] = {};
  ClearLines();
  // The component passed is three null words. Nothing may be logged for it, so the handler has to
  // accept an empty component without treating it as an error.
  managed_.CallNative<void>("AnimationDeleteHandler", 1, std::uint64_t{5}, static_cast<void*>(component));
  EXPECT_TRUE(Lines().empty());
}

// Numeric keypad 9, no modifiers: the press is only logged and queued; the toggle runs on the game
// thread at the next tick's drain.
TEST_F(LifeCycle, TheNpcSimulationKeyQueuesItsToggleForTheGameThread) {
  Load();
  // The key is registered during the first tick and not while loading, so the list is empty here
  // and has one entry after the tick.
  EXPECT_TRUE(hly::standin::ue::KeyBindingsOf(loader_.Mod()).empty()) << "nothing is registered before start-up";
  loader_.Tick(0.1f);
  const auto bindings = hly::standin::ue::KeyBindingsOf(loader_.Mod());
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].key, 0x69);
  EXPECT_EQ(bindings[0].modifiers, RC::Input::ModifierKeyArray{});
  // customData2 arrives as an untyped pointer, so the cast must name the type the registration
  // stored there.
  EXPECT_EQ(static_cast<const RC::KeyDownEventData*>(bindings[0].customData2)->custom_data, 0);
  ClearLines();
  // Two presses before one tick show that the queue keeps each of them. A plain "pressed" flag
  // would merge them into a single toggle and give half of the lines expected after the tick.
  loader_.PressKey(RC::Input::NUM_NINE);
  loader_.PressKey(RC::Input::NUM_NINE);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[NpcSimulation] toggle key pressed",
                                               "0|[NpcSimulation] toggle key pressed"}));
  ClearLines();
  ExpectLine("Cannot find local player's pawn.");
  ExpectLine("[NpcSimulation] no local player pawn");
  loader_.Tick(0.1f);
  // The two messages come in pairs, toggle by toggle: the first queued toggle runs to its end
  // before the second starts.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|Cannot find local player's pawn.", "3|[NpcSimulation] no local player pawn",
                                               "3|Cannot find local player's pawn.", "3|[NpcSimulation] no local player pawn"}))
      << "both queued toggles ran in the drain; without a local pawn neither flips the toggle";
}

// The callback is registered as a plain function address with no context argument, so its counter
// has to live at file scope. It outlasts a single test, which is why the test sets it to zero
// before binding the key.
int g_managedKeyPresses = 0;
std::uint8_t ManagedKeyCallback() {
  ++g_managedKeyPresses;
  return 1;
}

// The managed client binds through its block of the native table; start-up stored the mod object
// the loader's bindings are made on.
TEST_F(LifeCycle, TheManagedClientsKeyBindingsReachTheLoader) {
  Load();
  loader_.Tick(0.1f);
  g_managedKeyPresses = 0;
  // The arguments are the key, then 2 and 0, then the callback. The binding that reaches the
  // loader must hold Control as its one modifier and carry the 2 as its customData.
  managed_.CallNative<void>("InputHandler", 1, std::uint32_t{RC::Input::F5}, std::uint32_t{2}, std::uint32_t{0},
                            &ManagedKeyCallback);
  const auto bindings = hly::standin::ue::KeyBindingsOf(loader_.Mod());
  // Index 0 is the key that start-up registered for itself, so the managed client's binding is at
  // index 1.
  ASSERT_EQ(bindings.size(), 2u) << "after the start-up's own key";
  EXPECT_EQ(bindings[1].key, RC::Input::F5);
  RC::Input::ModifierKeyArray control{};
  control[0] = RC::Input::CONTROL;
  EXPECT_EQ(bindings[1].modifiers, control);
  EXPECT_EQ(bindings[1].customData, 2);
  // The modifiers must match exactly: F5 alone and F5 with Control and Shift both leave the
  // counter at 0, and F5 with Control alone raises it to 1.
  loader_.PressKey(RC::Input::F5);
  EXPECT_EQ(g_managedKeyPresses, 0) << "without its modifier";
  loader_.PressKey(RC::Input::F5, {RC::Input::CONTROL, RC::Input::SHIFT});
  EXPECT_EQ(g_managedKeyPresses, 0) << "with one more";
  loader_.PressKey(RC::Input::F5, {RC::Input::CONTROL});
  EXPECT_EQ(g_managedKeyPresses, 1);
  ue::SetProgramByte(3);
  EXPECT_EQ(managed_.CallNative<std::uint8_t>("InputHandler", 2), 3);
  ue::SetProgramByte(0);
}

// A managed slot is made null before the first tick, which is when start-up reads it. Start-up
// must end with an error naming the binding, ahead of the "Managed bindings set up." line. The
// empty list of typed calls shows that the bindings were checked before the plug-in called through
// any of them.
TEST_F(LifeCycle, ANullManagedSlotStopsStartUpBeforeAnyOwnerIsBound) {
  managed_.SetContext(ManagedContext::SpellFormSystem, nullptr);
  Load();
  loader_.Tick(0.1f);
  EXPECT_TRUE(Logged("4|[CorvaleMp] on_unreal_init exception escaped: FormMaterializationSystem managed binding is not valid."));
  EXPECT_FALSE(Logged("0|[CorvaleMp] Managed bindings set up."));
  EXPECT_FALSE(Logged("0|[CorvaleMp] on_unreal_init completed"));
  EXPECT_TRUE(managed_.TypedCalls().empty());
}

// The native MeleeHitEvent has 32 bytes, as the cold-start test shows, and the managed listing is
// changed here to claim 36. The report gives the native size first. A mismatch is an error line,
// but not a reason to end start-up.
TEST_F(LifeCycle, AComponentSizeMismatchIsReportedAndStartUpCompletes) {
  auto components = FakeManagedClient::DefaultComponents();
  for (auto& c : components) {
    if (c.name == u"CorvaleMpClientMod.GameEvents.MeleeHitEvent, CorvaleMpClientMod") c.size = 36;
  }
  managed_.SetComponents(components);
  Load();
  loader_.Tick(0.1f);
  EXPECT_TRUE(Logged("4|[NativeComponent] Size mismatch for component CorvaleMpClientMod.GameEvents.MeleeHitEvent, "
                     "CorvaleMpClientMod: C++ 32 != 36 C#"));
  EXPECT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
}

// One component of version skew is named and withheld; the plug-in still starts.
TEST_F(LifeCycle, AComponentWithoutAManagedTwinIsWithheldAndStartUpCompletes) {
  // The listing is rebuilt without this one entry while the native side still has its type, so the
  // lookup by name must fail for that type alone. The error line has to name it, and start-up must
  // still reach its last line.
  const std::u16string missing = u"CorvaleMpClientMod.ECS.Components.LocalAiIntentComponent, CorvaleMpClientMod";
  std::vector<hly::test::FakeManagedClient::Component> components;
  for (const auto& c : hly::test::FakeManagedClient::DefaultComponents()) {
    if (c.name != missing) components.push_back(c);
  }
  managed_.SetComponents(components);
  Load();
  loader_.Tick(0.1f);
  EXPECT_TRUE(Logged("4|[NativeComponent] Missing C# component: " + hly::Utf16ToUtf8(hly::FromU16(missing))));
  EXPECT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
}

// Every sync system of the shipped native table, reached as the managed client reaches it: each runs
// over one entity holding its query's components, and a system that asks the mapping policy hands it
// its own component's type id (the managed listing index).
TEST_F(LifeCycle, EverySyncSystemOfTheNativeTableRunsAndAsksThePolicyWithItsComponentsTypeId) {
  Load();
  loader_.Tick(0.1f);
  ASSERT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
  // Turns a short component name into the full name the managed listing uses, so the table of
  // systems below can stay short.
  const auto name = [](const char16_t* type) { return FakeManagedClient::ComponentName(type); };
  // .NET's notation for a constructed generic type: `1 gives the number of type parameters and the
  // double brackets hold the argument with its own assembly. The text must match the listing
  // exactly, since components are found by name.
  const std::u16string mapping = u"Halyard.Api.ECS.Components.MappingComponent`1[[System.IntPtr, System.Private.CoreLib]], Halyard.Api";
  const auto interpolation = [&](const char16_t* of) {
    return u"CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1[[" + name(of) + u"]], CorvaleMpClientMod";
  };
  // A component's type id is its position in the managed listing. The default listing can be used
  // because this test does not replace it. An unknown name gives all one bits, so a misspelled
  // entry in the table fails the comparison instead of passing as id 0.
  const auto typeIdOf = [](const std::u16string& component) {
    const auto all = FakeManagedClient::DefaultComponents();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == component) return static_cast<std::uint64_t>(i);
    }
    return ~std::uint64_t{0};
  };
  // One engine object serves as the mapped actor for every system whose query includes the mapping
  // component.
  ue::WorldBuilder build;
  RC::Unreal::UClass* actorClass = build.Class(build.Package(u"/Script/Engine"), u"Actor", nullptr);
  RC::Unreal::UObject* actor = build.Object(actorClass, u"Mapped");
  const std::u16string meta = name(u"MetadataComponent"), refId = name(u"LocalRefIdComponent");
  // One row for each system: where it sits in the native table, what its entity must hold and
  // which policy questions it has to ask.
  struct System {
    const char* block;
    // In the order the system's query expects them. For the scoped systems the first three are
    // passed by position as pointers, so changing their order would hand over the wrong component.
    std::vector<std::u16string> components;
    std::vector<std::u16string> asksFor;  // the components whose type ids reach the policy
    // Such a system is called in three steps, begin, update and end, and not through the query
    // runner.
    bool scoped = false;
    bool localPlayers = false;  // the entity is the local player's
  };
  // An empty second list is a requirement too: a system in such a row must not ask the policy
  // about any component. Adding a system to the native table means adding a row here with its
  // components in query order.
  const System systems[] = {
      // Without an actor control entry these two stop before the policy (the puppet tests ask it).
      {"TransformSync", {meta, mapping, interpolation(u"TransformComponent"), name(u"TransformComponent")}, {}},
      {"AnimationSync", {meta, mapping, interpolation(u"AnimationMovementComponent"), name(u"AnimationMovementComponent"),
                         name(u"AnimationStateComponent"), name(u"LocalAnimationComponent")}, {}},
      {"AppearanceSync", {meta, mapping, name(u"AppearanceComponent"), name(u"LocalAppearanceComponent")}, {name(u"AppearanceComponent")}},
      // Only the local player's entity reaches the identity system's policy questions.
      {"CharacterIdentitySync", {meta, mapping, name(u"CharacterIdentityComponent"), name(u"LocalCharacterIdentityComponent")},
       {name(u"CharacterIdentityComponent")}, false, true},
      {"EquipmentSync", {meta, mapping, name(u"EquipmentComponent"), name(u"LocalEquipmentComponent")}, {name(u"EquipmentComponent")}},
      {"VitalsSync", {meta, mapping, name(u"VitalsComponent")}, {name(u"VitalsComponent")}},
      {"AiSync", {mapping, refId, name(u"AiIntentComponent"), name(u"LocalAiIntentComponent"), name(u"AiStateComponent")},
       {name(u"AiStateComponent")}},
      {"PlayerActivitySync", {meta, mapping, name(u"PlayerActivityComponent")}, {name(u"PlayerActivityComponent")}},
      {"AttributesSync", {meta, mapping, name(u"EffectsAttributesComponent"), name(u"SkillAttributesComponent"),
                          name(u"SocialAttributesComponent")},
       {name(u"EffectsAttributesComponent"), name(u"SkillAttributesComponent"), name(u"SocialAttributesComponent")}},
      {"ParentCellSync", {meta, refId, name(u"ParentCellComponent")}, {}},
      {"QuiverSync", {meta, mapping, name(u"QuiverComponent")}, {name(u"QuiverComponent")}},
      {"DroppedItemExtraDataSync", {meta, refId, name(u"DroppedItemExtraDataComponent"), name(u"StackCountComponent")}, {}},
      {"ContainerItemsSync", {meta, refId, name(u"LocalContainerItemsComponent")}, {}},
      {"FloraSync", {meta, refId, name(u"FloraComponent")}, {}},
      {"AlchemyFormSystem", {meta, name(u"LocalDynamicFormComponent"), name(u"AlchemyFormComponent")}, {}, true},
      {"SpellFormSystem", {meta, name(u"LocalDynamicFormComponent"), name(u"SpellFormComponent")}, {}, true},
      {"EnchantedItemFormSystem", {meta, name(u"LocalDynamicFormComponent"), name(u"EnchantedItemFormComponent")}, {}, true},
      {"TimeSyncSystem", {name(u"AreaScopeComponent"), name(u"TimeComponent")}, {}},
      {"WeatherSyncSystem", {name(u"AreaScopeComponent"), name(u"WeatherComponent")}, {}},
      {"JournalSyncSystem", {meta, name(u"JournalComponent")}, {name(u"JournalComponent")}},
      {"WorldStateSyncSystem", {meta, name(u"WorldStateComponent")}, {}},
      {"DialogueSyncSystem", {meta, name(u"DialogueComponent")}, {name(u"DialogueComponent")}},
      {"SpokenTopicsSyncSystem", {meta, name(u"SpokenTopicsComponent")}, {name(u"SpokenTopicsComponent")}},
      {"DifficultySyncSystem", {meta, name(u"DifficultyComponent")}, {name(u"DifficultyComponent")}},
      {"VisibilityUpdateSystem", {refId, name(u"LocalVisibilityComponent")}, {}},
  };
  // Typed managed calls include more than the policy. Only the methods named here count as
  // questions, and for these the second argument is the component's type id.
  const std::set<std::string> policyMethods = {"ShouldEcsCopyToGame",          "CanSetFromApi",
                                               "ShouldGameCopyToEcs",          "ShouldEcsCopyToGameForEntity",
                                               "CanSetFromApiForEntity",       "ShouldGameCopyToEcsForEntity"};
  // Raised before each use, so every system gets an entity of its own. Log messages show just the
  // low 32 bits: the alchemy system is the fifteenth row, its entity ends in 0x10F, and its
  // message says RawEntity[271].
  std::uint64_t entity = 0x0002000000000100ull;
  for (const System& system : systems) {
    // Adds the block's name to every failure inside the loop, as the checks themselves look the
    // same for all systems.
    SCOPED_TRACE(system.block);
    ++entity;
    managed_.AddEntity(entity);
    for (const std::u16string& component : system.components) managed_.AddComponent(entity, component);
    // ComponentAs gives null when the entity has no mapping component, and such systems simply run
    // without the actor.
    if (auto* mapped = managed_.ComponentAs<RC::Unreal::UObject*>(entity, mapping)) *mapped = actor;
    if (std::string(system.block) == "AiSync") *managed_.ComponentAs<std::uint32_t>(entity, refId) = 0xFF000900;
    // The session block's first word is the local player id; the metadata's owner sits at byte 7.
    auto* localPlayerId = reinterpret_cast<std::uint16_t*>(managed_.TableWord(hly::test::NativeBlockNamed("SessionState").offset));
    *localPlayerId = system.localPlayers ? 6 : 0;
    // Writes the same 6 into the metadata's owner as was just written to the session block, which
    // makes the entity the local player's. memcpy is needed because byte 7 is not aligned for a
    // 16-bit value.
    if (system.localPlayers) {
      const std::uint16_t owner = 6;
      std::memcpy(static_cast<std::uint8_t*>(managed_.ComponentOf(entity, meta)) + 7, &owner, 2);
    }
    // The set-up ends here. Calls left over from an earlier system would otherwise be counted
    // among the questions of this one.
    managed_.ClearCalls();
    // Zeroed components hold lists never created: the systems that read one name it in their guard.
    if (system.scoped || std::string(system.block) == "WorldStateSyncSystem") {
      // The form systems log under a longer name than their table block, for example
      // AlchemyFormSystem as AlchemyFormMaterializationSystem. The world state system logs under
      // its block's name.
      const std::string name = std::string(system.block) == "AlchemyFormSystem"       ? "AlchemyFormMaterializationSystem"
                               : std::string(system.block) == "SpellFormSystem"       ? "SpellFormMaterializationSystem"
                               : std::string(system.block) == "EnchantedItemFormSystem" ? "EnchantedItemFormMaterializationSystem"
                                                                                       : system.block;
      ExpectLine("[" + name + "] Exception in Update for entity RawEntity[" + std::to_string(static_cast<std::uint32_t>(entity)) +
                 "]: NativeList is not created");
    }
    if (system.scoped) {
      // Word 0 of the block is the system's context and word n is its slot n, so the update at
      // byte 16 is slot 2. It is called through its address with the context, three component
      // pointers and the entity, between slot 1, which opens the pass, and slot 3, which closes
      // it.
      const auto& block = hly::test::NativeBlockNamed(system.block);
      void* context = reinterpret_cast<void*>(managed_.TableWord(block.offset));
      auto* update = reinterpret_cast<void (*)(void*, void*, void*, void*, std::uint64_t)>(managed_.TableWord(block.offset + 16));
      managed_.CallNative<void>(system.block, 1);
      update(context, managed_.ComponentOf(entity, system.components[0]), managed_.ComponentOf(entity, system.components[1]),
             managed_.ComponentOf(entity, system.components[2]), entity);
      managed_.CallNative<void>(system.block, 3);
      // Its effects list was never created: the step is reached, and its guard reports that.
      const std::string prefix = std::string("4|[") + (system.block == std::string("AlchemyFormSystem") ? "Alchemy"
                                                       : system.block == std::string("SpellFormSystem") ? "Spell"
                                                                                                        : "EnchantedItem") +
                                 "FormMaterializationSystem] Exception in Update for entity RawEntity[" +
                                 std::to_string(static_cast<std::uint32_t>(entity)) + "]: ";
      const auto lines = Lines();
      // Compares the start of the line up to the entity's number, which is enough to show that the
      // update was reached for this very entity.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
          << prefix;
    } else {
      // The result is the number of entities that matched. It must be exactly 1: 0 would mean that
      // the components listed here do not fit the system's query.
      EXPECT_EQ(managed_.RunQuerySystem(system.block, system.components), 1u);
    }
    // Sets, so neither the order of the questions nor repeats matter. A system that asks about the
    // same component through several policy methods still counts it once.
    std::set<std::uint64_t> asked;
    for (const auto& call : managed_.TypedCalls()) {
      if (policyMethods.count(call.method) != 0) asked.insert(call.args[1]);
    }
    std::set<std::uint64_t> expected;
    for (const std::u16string& component : system.asksFor) expected.insert(typeIdOf(component));
    EXPECT_EQ(asked, expected);
    // Several systems share components, so an entity left behind could match the next system's
    // query and be counted there.
    managed_.RemoveEntity(entity);
  }
  managed_.CallNative<void>("PuppetMirrorSystem", 1);
}

// BindNative answers 3, and start-up must stop right there. The second tick shows that it is not
// tried again.
TEST_F(LifeCycle, FailingBindNativeEndsStartUpForGood) {
  managed_.SetResult("BindNative", 3);
  ExpectLine("[CorvaleMp] on_unreal_init exception escaped: Managed BindNative failed with return code: 3");
  Load();
  loader_.Tick(0.1f);
  loader_.Tick(0.1f);
  const auto lines = Lines();
  const auto init = std::find(lines.begin(), lines.end(), "0|[CorvaleMp] Managed entry point initialized.");
  // Both checks must hold before the next line dereferences the entry after the one found. The
  // error has to follow directly, with no further step logged in between.
  ASSERT_NE(init, lines.end());
  ASSERT_NE(init + 1, lines.end());
  EXPECT_EQ(*(init + 1), "4|[CorvaleMp] on_unreal_init exception escaped: Managed BindNative failed with return code: 3");
  EXPECT_FALSE(Logged("0|[CorvaleMp] Native bindings set up."));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "0|[CorvaleMp] OnInit"), 1) << "never retried";
  EXPECT_FALSE(Logged("0|[KSR] Tick probe installed via near stub"));
  EXPECT_FALSE(Logged("0|[KSR] Tick probe installed by patching callsite directly"));
  // The list holds the places where the image's code differs from its original bytes. Empty means
  // that start-up stopped ahead of every hook.
  EXPECT_TRUE(image_->VerifyRestored().empty()) << "no hook was installed";
}

// Two failing managed calls with different outcomes: Init is logged and start-up goes on, while
// Update ends the current tick's work and is called again in the next one. A queued key press
// stands for the work ahead of Update, and a begun snippet for the work behind it.
TEST_F(LifeCycle, FailingInitStillCompletesAndFailingUpdateSkipsOnlyTheRestOfTheTick) {
  managed_.SetResult("Init", 5);
  managed_.SetResult("Update", 9);
  Load();
  loader_.Tick(0.1f);
  EXPECT_TRUE(Logged("4|Managed Init failed with return code: 5"));
  EXPECT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
  // A queued job shows the steps before Update still run; a begun snippet that the pump would end
  // at once shows the step after it does not.
  struct Value {
    std::uint8_t kind;
    std::uint8_t pad[7];
    std::uint64_t value;
    const char* text;
    std::int32_t length;
    std::uint8_t pad2[4];
  };
  // Two arguments of kind 2, the int kind, with the values 2 and 3. The struct spells out its
  // padding so that it has the 32 bytes the export reads per argument: kind at 0, value at 8, text
  // at 16 and length at 24.
  const Value args[] = {{2, {}, 2, nullptr, 0, {}}, {2, {}, 3, nullptr, 0, {}}};
  ASSERT_EQ(Export<std::int32_t (*)(const char*, const Value*, std::int32_t, std::int32_t)>("keel_snippet_begin")(
                "add", args, 2, 0),
            1);
  // Pressed before ClearLines(), so the "pressed" line is gone from the log and only what the
  // ticks add is compared.
  loader_.PressKey(RC::Input::NUM_NINE);
  ExpectLine("Cannot find local player's pawn.");
  ExpectLine("[NpcSimulation] no local player pawn");
  ExpectLine("[CorvaleMp] on_update exception escaped: Managed Update failed with return code: 9");
  ClearLines();
  loader_.Tick(0.1f);
  loader_.Tick(0.1f);
  // The first tick drains the queued toggle and then fails in Update. The second has nothing
  // queued, so its only line is the Update error.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|Cannot find local player's pawn.", "3|[NpcSimulation] no local player pawn",
                                               "4|[CorvaleMp] on_update exception escaped: Managed Update failed with return code: 9",
                                               "4|[CorvaleMp] on_update exception escaped: Managed Update failed with return code: 9"}));
  // finished starts as 1, so the 0 expected below must have been written by the poll. The poll's
  // return value 1 says that a snippet is in flight.
  std::int32_t finished = 1, ok = 0, length = 0;
  std::uint64_t result = 0, message = 0;
  EXPECT_EQ(Export<std::int32_t (*)(std::int32_t*, std::int32_t*, std::uint64_t*, std::int32_t*, std::uint64_t*)>(
                "keel_snippet_poll")(&finished, &ok, &result, &length, &message),
            1);
  EXPECT_EQ(finished, 0) << "the snippet pump never ran";
  const auto calls = managed_.Calls();
  // Once in the start-up tick and once in each of the two later ticks: the error does not stop the
  // calls.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Update"), 3);
}

// The saved record has 296 bytes: its own size at 0, the loader's hand-off bytes at 8, 258
// reconnect bytes from 16 to 273, the overlay handle at 280 and the overlay status at 288. The
// loader's exports must also answer before start-up has created anything to ask.
TEST_F(LifeCycle, SaveStateSizesAndTheNeutralAnswersBeforeStartUp) {
  Load();
  auto save = Export<std::uint32_t (*)(void*, std::uint32_t)>("save_mod_state");
  auto restored = Export<bool (*)()>("is_restore_after_load_complete");
  auto cleaned = Export<bool (*)()>("is_cleanup_before_unload_complete");
  std::uint8_t buffer[300];
  // A fill value other than zero shows which bytes the save touched.
  std::memset(buffer, 0xEE, sizeof buffer);
  // Before the first tick there is nothing to save, so the size is 0. Restoring counts as not
  // complete, while clean-up counts as complete because there is nothing to wait for.
  EXPECT_EQ(save(buffer, 300), 0u) << "no root before the first tick";
  EXPECT_FALSE(restored());
  EXPECT_TRUE(cleaned());
  loader_.Tick(0.1f);
  // The return value is the size needed, whatever the buffer: a null buffer asks for it, and 295
  // bytes are one too few, so nothing is written. With 300 bytes the record is written and the
  // return value is still 296, not the buffer's size.
  EXPECT_EQ(save(nullptr, 0), 296u);
  EXPECT_EQ(save(buffer, 295), 296u);
  EXPECT_EQ(buffer[0], 0xEE) << "too small: nothing written";
  EXPECT_EQ(save(buffer, 300), 296u);
  std::uint32_t size, status;
  std::memcpy(&size, buffer, 4);
  std::memcpy(&status, buffer + 288, 4);
  EXPECT_EQ(size, 296u);
  EXPECT_EQ(status, 3u) << "no overlay library: it would not load";
  EXPECT_EQ(std::memcmp(buffer + 16, FakeManagedClient::ReconnectPattern().data(), 258), 0);
  // The first byte behind the record keeps its fill value, so the save writes 296 bytes and not
  // the whole buffer.
  EXPECT_EQ(buffer[296], 0xEE);
}

// The loader calls these exports directly, so a managed failure must become a log line and a
// usable answer. The answers match the ones given before start-up, restore not complete and
// clean-up complete, except that the save still returns its full record.
TEST_F(LifeCycle, ManagedFailuresInTheLoaderExportsAreLoggedNotThrown) {
  Load();
  loader_.Tick(0.1f);
  managed_.SetResult("CaptureReconnectState", 6);
  managed_.SetResult("IsRestoreAfterLoadComplete", 6);
  managed_.SetResult("BeginCleanUpBeforeUnload", 6);
  managed_.SetResult("IsCleanUpBeforeUnloadComplete", 6);
  for (const char* method : {"CaptureReconnectState", "IsRestoreAfterLoadComplete", "BeginCleanUpBeforeUnload",
                             "IsCleanUpBeforeUnloadComplete"}) {
    ExpectLine(std::string("exception escaped: Managed ") + method + " failed with return code: 6");
  }
  ClearLines();
  std::uint8_t buffer[296];
  EXPECT_EQ(Export<std::uint32_t (*)(void*, std::uint32_t)>("save_mod_state")(buffer, 296), 296u)
      << "the record still goes over, with empty reconnect bytes";
  EXPECT_FALSE(Export<bool (*)()>("is_restore_after_load_complete")());
  Export<void (*)()>("begin_cleanup_before_unload")();
  EXPECT_TRUE(Export<bool (*)()>("is_cleanup_before_unload_complete")());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[CorvaleMp] save_mod_state exception escaped: Managed CaptureReconnectState failed with return code: 6",
                         "4|[CorvaleMp] is_restore_after_load_complete exception escaped: Managed IsRestoreAfterLoadComplete failed with return code: 6",
                         "4|[CorvaleMp] begin_cleanup_before_unload exception escaped: Managed BeginCleanUpBeforeUnload failed with return code: 6",
                         "4|[CorvaleMp] is_cleanup_before_unload_complete exception escaped: Managed IsCleanUpBeforeUnloadComplete failed with return code: 6"}));
}

TEST_F(LifeCycle, AHotReloadHandsOverTheRuntimeAndTheReconnectState) {
  Load();
  loader_.Tick(0.1f);
  ASSERT_TRUE(loader_.Reload(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  const auto& record = loader_.LastRecord();
  ASSERT_EQ(record.size(), 296u);
  const auto lines = Texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "0|[CorvaleMp] Mod loaded (hot-reload). build"), 1);
  // The two comparisons cover the two halves of the path: first that the new copy received the
  // bytes in the loader's record, then that these are the bytes the managed side gave out at
  // capture.
  EXPECT_EQ(managed_.RestoredState(),
            std::vector<std::uint8_t>(record.begin() + 16, record.begin() + 16 + 258));
  const auto pattern = FakeManagedClient::ReconnectPattern();
  EXPECT_EQ(managed_.RestoredState(), std::vector<std::uint8_t>(pattern.begin(), pattern.end()));
  const auto settings = nh::TakeConstructions();
  // One host construction in each copy. A cold load of the runtime by the second copy would be a
  // violation, because the process already has one running.
  EXPECT_EQ(settings.size(), 2u) << "the second loader continued the runtime (no cold-load violation)";
}

// The loader runs its hot reload and its uninstall on its own event-loop thread while the game
// thread goes on ticking and dispatching ProcessEvent through the callback lists the uninstall
// erases from: the uninstall's steps run on the game thread (its next tick) while the loader waits,
// so nothing of the plug-in changes under a dispatch.
TEST_F(LifeCycle, AnUninstallAndAHotReloadFromTheLoadersEventThreadRunOnTheGameThreadWhileItDispatches) {
  ue::WorldBuilder build;
  RC::Unreal::UClass* cls = build.Class(build.Package(u"/Script/Engine"), u"EventThreadProbe", nullptr);
  // A function that does nothing: only the dispatch through ProcessEvent and its callback lists
  // matters here.
  RC::Unreal::UFunction* ping = build.Function(cls, u"Ping", {}, [](RC::Unreal::UObject*, void*) {});
  RC::Unreal::UObject* probe = build.Object(cls, u"Probe");
  const std::thread::id game = std::this_thread::get_id();
  std::vector<std::thread::id> stepThreads;
  // DeInit and DisposeNativeTracker are the managed calls that the uninstall makes, so the threads
  // they run on show where its steps run.
  managed_.OnCall("DeInit", [&] { stepThreads.push_back(std::this_thread::get_id()); });
  managed_.OnCall("DisposeNativeTracker", [&] { stepThreads.push_back(std::this_thread::get_id()); });
  // The game thread's frames until the event thread is done: a tick, then ProcessEvent calls.
  const auto runGameThread = [&] {
    std::uint8_t parms[16] = {};
    // The ticks are what moves the event thread forward, since the uninstall's steps wait for one.
    // The dispatches in between keep the callback lists in use while the loader is at work.
    while (loader_.EventThreadBusy()) {
      loader_.Tick(0.016f);
      for (int i = 0; i < 8; ++i) probe->ProcessEvent(ping, parms);
    }
    return loader_.FinishEventThread();
  };
  struct Case {
    const char* what;
    bool reload;
  };
  // The reload comes first and leaves a running copy, which the second case then stops. Load() is
  // therefore called in the first round only.
  for (const Case& c : {Case{"a hot reload", true}, Case{"an uninstall", false}}) {
    if (!loader_.Loaded()) Load();
    loader_.Tick(0.1f);
    stepThreads.clear();
    if (c.reload) {
      loader_.ReloadOnEventThread(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll);
    } else {
      loader_.StopOnEventThread();
    }
    ASSERT_TRUE(runGameThread()) << c.what << ": " << loader_.Error();
    // Exactly two entries, both from the thread that ticks: one for each managed call of the
    // uninstall.
    EXPECT_EQ(stepThreads, (std::vector<std::thread::id>{game, game})) << c.what;
    EXPECT_EQ(loader_.Loaded(), c.reload) << c.what;
  }
  EXPECT_EQ(nh::TakeConstructions().size(), 2u) << "the reloaded copy continued the runtime";
}

// Without the loader's bytes the next copy would start the runtime cold: a second runtime in one
// process. A failed capture loses only the reconnect state.
TEST_F(LifeCycle, AFailedReconnectCaptureStillHandsOverTheRuntimeAndTheOverlay) {
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO).string(), hly::test::kOverlay);
  Load();
  loader_.Tick(0.1f);
  // Set after the start-up tick and before the reload, so that the capture made for the reload is
  // what fails.
  managed_.SetResult("CaptureReconnectState", 6);
  ASSERT_TRUE(loader_.Reload(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  const auto& record = loader_.LastRecord();
  ASSERT_EQ(record.size(), 296u);
  // Bytes 8 to 15 of the record carry the loader's part, and their content is not fixed, so the
  // check is only that they are not all zero.
  EXPECT_NE(std::vector<std::uint8_t>(record.begin() + 8, record.begin() + 16), std::vector<std::uint8_t>(8, 0))
      << "the loader's hand-off bytes";
  std::uint64_t handle = 0;
  // Copied out with memcpy, since the record is a byte buffer. FakeOf finds the fake overlay
  // behind the handle, which proves that the handle in the record is a live one.
  std::memcpy(&handle, record.data() + 280, 8);
  EXPECT_NE(hly::test::FakeOf(handle), nullptr) << "the overlay goes to the next copy";
  EXPECT_EQ(managed_.RestoredState(), std::vector<std::uint8_t>(258, 0)) << "empty reconnect bytes";
  EXPECT_EQ(nh::TakeConstructions().size(), 2u) << "the second loader continued the runtime";
  EXPECT_TRUE(Logged("4|[CorvaleMp] save_mod_state exception escaped: Managed CaptureReconnectState failed with "
                     "return code: 6"));
}

// Starts the plug-in by hand and calls neither on_program_start nor a tick, so the uninstall finds
// nothing to undo. uninstall_mod receives null and cannot delete the object, so the test does that
// itself before unloading.
TEST_F(LifeCycle, UninstallBeforeTheFirstTickAndWithANullModLeavesNothingBehind) {
  ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  auto start = Export<RC::CppUserModBase* (*)()>("start_mod");
  auto uninstall = Export<void (*)(RC::CppUserModBase*)>("uninstall_mod");
  RC::CppUserModBase* mod = start();
  uninstall(nullptr);
  delete mod;
  EXPECT_EQ(managed_.Calls(), std::vector<std::string>{}) << "no root: no managed call";
  EXPECT_TRUE(loader_.Unload());
}

// uninstall_mod's order, seen from the two managed calls it makes: at DeInit (step 1) everything
// is still in place; by DisposeNativeTracker (step 9) the overlay is torn down (3), the probe and
// the detour have given the image its bytes back (4, 6) and the crash handler is gone (8); the root
// goes last (12).
TEST_F(LifeCycle, UninstallStopsInItsOrder) {
  sandbox_.Deploy(hly::test::besideProgram(HLY_FAKE_OVERLAY_SO).string(), hly::test::kOverlay);
  // Empty when the program runs on the real API, where the handlers cannot be counted. The
  // comparisons below allow for that.
  const std::optional<std::size_t> handlersBefore = hly::test::StandInVectoredHandlers();
  Load();
  loader_.Tick(0.1f);
  auto save = Export<std::uint32_t (*)(void*, std::uint32_t)>("save_mod_state");
  // The overlay's handle is taken from a saved record, at byte 280, so the test can look at the
  // fake's recorded calls while the uninstall runs.
  std::uint8_t record[296] = {};
  ASSERT_EQ(save(record, sizeof record), 296u);
  std::uint64_t handle = 0;
  std::memcpy(&handle, record + 280, 8);
  hly::test::FakeOverlayState* fake = hly::test::FakeOf(handle);
  ASSERT_NE(fake, nullptr);
  struct Seen {
    bool called = false;
    bool imagePatched = false;
    long teardowns = 0;
    std::optional<std::size_t> handlers;
    bool rootAlive = false;
  };
  Seen atDeInit, atDispose;
  // Runs inside the managed call, in the middle of the uninstall, and so records what is still in
  // place at that step. Checking after Stop() would show only the final state and not the order.
  auto snapshot = [&](Seen& seen) {
    seen.called = true;
    // The probe's call site and the single detour's target; the hook groups go with the root (12).
    const auto patched = image_->VerifyRestored();
    // Looks at two half-open ranges, the five bytes of the rel32 call and the first sixteen of the
    // detour's target. Other changed places belong to hook groups that are removed later, and
    // counting them would make the second snapshot look patched.
    seen.imagePatched = std::any_of(patched.begin(), patched.end(), [](std::uint64_t offset) {
      return (offset >= Keel::Game::Offsets::KsrFrameCallSite && offset < Keel::Game::Offsets::KsrFrameCallSite + 5) ||
             (offset >= Keel::Game::Offsets::ActorSetAV_Impl && offset < Keel::Game::Offsets::ActorSetAV_Impl + 16);
    });
    const auto names = fake->CallNames();
    seen.teardowns = std::count(names.begin(), names.end(), "HalyardCefUnreal_Teardown");
    seen.handlers = hly::test::StandInVectoredHandlers();
    // The save answers 296 while the root exists and 0 without it, so a size query shows whether
    // the root is alive without writing anything.
    seen.rootAlive = save(nullptr, 0) == 296u;
  };
  managed_.OnCall("DeInit", [&] { snapshot(atDeInit); });
  managed_.OnCall("DisposeNativeTracker", [&] { snapshot(atDispose); });
  // Removes the calls of start-up and of the save above, leaving those made during the stop.
  managed_.ClearCalls();
  ASSERT_TRUE(loader_.Stop());
  // Needed before reading the snapshots: one that never ran would keep its defaults, and its "not
  // patched" would pass for a result.
  ASSERT_TRUE(atDeInit.called && atDispose.called);
  EXPECT_TRUE(atDeInit.imagePatched);
  EXPECT_EQ(atDeInit.teardowns, 0);
  if (handlersBefore) {
    EXPECT_EQ(atDeInit.handlers, *handlersBefore + 1) << "the crash handler's";
  }
  EXPECT_TRUE(atDeInit.rootAlive);
  EXPECT_FALSE(atDispose.imagePatched);
  EXPECT_EQ(atDispose.teardowns, 1);
  EXPECT_EQ(atDispose.handlers, handlersBefore);  // both empty on the real API
  EXPECT_TRUE(atDispose.rootAlive);
  std::vector<std::string> calls = managed_.Calls();
  // A capture belongs to saving the state and not to uninstall_mod, so it is taken out before the
  // order is compared.
  calls.erase(std::remove(calls.begin(), calls.end(), "CaptureReconnectState"), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"DeInit", "DisposeNativeTracker"}));
  // The teardown is the last call the overlay receives, so no call that destroys it follows.
  EXPECT_EQ(fake->CallNames().back(), "HalyardCefUnreal_Teardown") << "the overlay itself stays for the next copy";
}

// A null mod object: every step still runs and the root is destroyed; the caller keeps its object.
TEST_F(LifeCycle, UninstallWithANullModStillStopsEverything) {
  const std::optional<std::size_t> handlersBefore = hly::test::StandInVectoredHandlers();
  ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  // Started by hand and not through Load(), because the test needs the mod pointer itself in order
  // to keep it back from uninstall_mod.
  RC::CppUserModBase* mod = Export<RC::CppUserModBase* (*)()>("start_mod")();
  mod->on_program_start();
  loader_.Tick(0.1f);
  ASSERT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
  auto save = Export<std::uint32_t (*)(void*, std::uint32_t)>("save_mod_state");
  ASSERT_EQ(save(nullptr, 0), 296u);
  managed_.ClearCalls();
  Export<void (*)(RC::CppUserModBase*)>("uninstall_mod")(nullptr);
  EXPECT_EQ(managed_.Calls(), (std::vector<std::string>{"DeInit", "DisposeNativeTracker"}));
  EXPECT_TRUE(image_->VerifyRestored().empty());
  EXPECT_EQ(hly::test::StandInVectoredHandlers(), handlersBefore);
  // Size 0 where the same query gave 296 before the uninstall: the root is gone although no mod
  // object was passed.
  EXPECT_EQ(save(nullptr, 0), 0u) << "no root any more";
  EXPECT_FALSE(Export<bool (*)()>("is_restore_after_load_complete")());
  delete mod;
  // on_program_start registered the tick callback, which lives in this copy's code. It has to be
  // dropped before the copy is unmapped, or the loader would be left with a pointer into memory
  // that is gone.
  ue::DropTickCallbacksOf(loader_.CopyPath());
  EXPECT_TRUE(ue::RegistrationsOwnedBy(loader_.CopyPath()).empty());
  EXPECT_TRUE(loader_.Unload());
}

TEST_F(LifeCycle, WrongHandoffSizesStartCold) {
  ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  auto start = Export<RC::CppUserModBase* (*)(const void*, std::int32_t)>("start_mod_with_handoff");
  // One byte longer than a valid record, so both sizes tried below, one under and one over 296,
  // stay inside the array.
  std::uint8_t record[297] = {};
  for (std::int32_t size : {295, 297}) {
    ClearLines();
    RC::CppUserModBase* mod = start(record, size);
    // The log line says cold start and not hot reload, which shows that the record was refused
    // because of its size. No tick follows, so nothing else is started.
    EXPECT_EQ(Texts(), std::vector<std::string>{"0|[CorvaleMp] Mod loaded (cold start). build"});
    delete mod;
  }
  EXPECT_TRUE(loader_.Unload());
}

// Snippets through the loaded copy's exports: the tick pumps them; managed ones come from the
// managed list and run through the driver start-up installed.
TEST_F(LifeCycle, SnippetsRunThroughTheTickAndManagedOnesJoinTheCatalog) {
  // The snippet gets its arguments in the same layout as the exports: the kind at byte 0 and the
  // value at byte 8. It writes its result the same way, kind 2 and then the int. An argument of 3
  // gives 9. Returning false reports a failure.
  managed_.AddSnippet({"m_triple", {2}, [](const std::uint8_t* args, std::int32_t count, std::uint8_t* result) {
                         if (count != 1) return false;
                         std::int32_t v;
                         std::memcpy(&v, args + 8, 4);
                         const std::int32_t triple = v * 3;
                         result[0] = 2;
                         std::memcpy(result + 8, &triple, 4);
                         return true;
                       }});
  // The managed list is read during the first tick, so the snippet has to be added before it.
  Load();
  loader_.Tick(0.1f);
  EXPECT_TRUE(Logged("0|[Snippets] registered C# snippet 'm_triple'."));

  // The catalog: every entry in name order with its native flag and parameter kinds.
  std::int32_t size = 0;
  // The catalog is a packed byte block: a 32-bit count, then for each entry the name's length, the
  // name, a flag byte, the number of parameters and, for each parameter, its name's length, its
  // name and a kind byte.
  const std::uint8_t* catalog = Export<const std::uint8_t* (*)(std::int32_t*)>("keel_snippet_catalog")(&size);
  // The count itself takes four bytes, so a shorter block must stop the test before it is read.
  ASSERT_GE(size, 4);
  // Nothing in the block is aligned, so numbers are copied out and not read through a cast
  // pointer.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, catalog + at, 4);
    return v;
  };
  std::vector<std::string> entries;
  std::size_t at = 4;
  // For the first entry, "add", the offset starts at 4: the length 3 is read there, the name
  // starts at 8, the flag is at 11, the parameter count at 12, and the parameters begin at 16. The
  // loop ends at the count or when no further length would fit.
  for (std::uint32_t i = 0, n = u32(0); i < n && at + 4 <= static_cast<std::size_t>(size); ++i) {
    std::string entry(reinterpret_cast<const char*>(catalog + at + 4), u32(at));
    at += 4 + u32(at);
    entry += "/" + std::to_string(catalog[at]) + "/";
    const std::uint32_t params = u32(at + 1);
    at += 5;
    for (std::uint32_t p = 0; p < params; ++p) {
      // Skips a parameter's name with its length and lands on the kind byte, which is added as a
      // digit. The offset then moves on to the next parameter.
      at += 4 + u32(at);
      entry += std::to_string(catalog[at++]);
    }
    entries.push_back(entry);
  }
  // Ending exactly at the block's size shows that the parse stayed in step and that no bytes
  // follow the last entry.
  EXPECT_EQ(at, static_cast<std::size_t>(size));
  // Each text is the name, the native flag and one digit per parameter: "ga_look_at/1/111" takes
  // three parameters of kind 1. The managed "m_triple" is the one entry with flag 0 and is sorted
  // in among the others. A snippet added to the plug-in has to be added here at its place in name
  // order.
  EXPECT_EQ(entries, (std::vector<std::string>{"add/1/22", "add_slow/1/22", "alch_dump/1/", "alch_selftest/1/",
                                               "alch_set/1/2", "echo/1/5", "ench_items/1/", "ench_selftest/1/5",
                                               "extra_selftest/1/", "ga_click/1/552",
                                               "ga_click_ui/1/552", "ga_console/1/5",
                                               "ga_enter_gameplay/1/", "ga_focus_game/1/", "ga_game_state/1/",
                                               "ga_input/1/55", "ga_interrupt_work/1/53",
                                               "ga_key_down/1/55", "ga_key_up/1/55", "ga_load_id/1/",
                                               "ga_look_at/1/111", "ga_look_at_object/1/5",
                                               "ga_mouse_down/1/55", "ga_mouse_up/1/55",
                                               "ga_move_along_path_to_location/1/1112",
                                               "ga_move_along_path_to_object/1/52", "ga_move_mouse_by/1/22",
                                               "ga_move_mouse_to/1/11", "ga_move_straight_to_location/1/1112",
                                               "ga_move_straight_to_object/1/52", "ga_multiplayer_connected/1/",
                                               "ga_player/1/3", "ga_players/1/",
                                               "ga_press_key/1/552", "ga_release_all_input/1/",
                                               "ga_release_program/1/5", "ga_reset/1/", "ga_session_defaults/1/",
                                               "ga_ui/1/", "ga_work_state/1/3", "item_data/1/5", "m_triple/0/2", "mul/1/22",
                                               "spin/1/"}));

  struct Value {
    std::uint8_t kind;
    std::uint8_t pad[7];
    std::uint64_t value;
    const char* text;
    std::int32_t length;
    std::uint8_t pad2[4];
  };
  // One poll's outcome, copied. polled starts at -1, which differs from the poll's answers 0,
  // nothing in flight, and 1.
  struct End {
    std::int32_t polled = -1, finished = 0, ok = 0;
    std::vector<std::uint8_t> result;
    std::string message;
  };
  auto begin = Export<std::int32_t (*)(const char*, const Value*, std::int32_t, std::int32_t)>("keel_snippet_begin");
  auto poll = Export<std::int32_t (*)(std::int32_t*, std::int32_t*, std::uint64_t*, std::int32_t*, std::uint64_t*)>("keel_snippet_poll");
  // The poll hands out addresses as 64-bit integers. Their contents are copied into the End at
  // once, so the later checks do not depend on how long the plug-in keeps them. A failed snippet
  // has no result, hence the null check that leaves it empty.
  const auto pollNow = [&] {
    End end;
    std::uint64_t result = 0, message = 0;
    std::int32_t length = 0;
    end.polled = poll(&end.finished, &end.ok, &result, &length, &message);
    if (end.finished == 1) {
      const auto* r = reinterpret_cast<const std::uint8_t*>(result);
      if (r != nullptr) end.result.assign(r, r + length);
      end.message = reinterpret_cast<const char*>(message);
    }
    return end;
  };
  // One tick per round until the end is reported (each tick pumps once).
  const auto run = [&](const char* name, std::vector<Value> args, std::int32_t timeoutMs, int* ticks) {
    // An empty argument list is passed as null with count 0.
    EXPECT_EQ(begin(name, args.empty() ? nullptr : args.data(), static_cast<std::int32_t>(args.size()), timeoutMs), 1);
    for (*ticks = 1; *ticks <= 5000; ++*ticks) {
      loader_.Tick(0.1f);
      End end = pollNow();
      if (end.finished == 1) return end;
      // Only a run with a time limit needs real time to pass. With at least a millisecond per
      // round, 5000 rounds are far more than the 50 ms used below, so a working time limit ends
      // the loop early.
      if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << name << " did not end";
    return End{};
  };
  const Value two{2, {}, 2, nullptr, 0, {}};
  const Value three{2, {}, 3, nullptr, 0, {}};
  const Value aLong{3, {}, 1, nullptr, 0, {}};
  int ticks = 0;

  End end = run("add", {two, three}, 0, &ticks);
  EXPECT_EQ(ticks, 1) << "a synchronous snippet ends in the first pump";
  EXPECT_EQ(end.ok, 1);
  // The result is one kind byte followed by the value: 02 for int, then 5 as four little-endian
  // bytes.
  EXPECT_EQ(end.result, (std::vector<std::uint8_t>{0x02, 0x05, 0x00, 0x00, 0x00}));
  EXPECT_EQ(end.message, "");

  managed_.ClearCalls();
  end = run("m_triple", {three}, 0, &ticks);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(end.ok, 1) << end.message;
  EXPECT_EQ(end.result, (std::vector<std::uint8_t>{0x02, 0x09, 0x00, 0x00, 0x00}));
  std::vector<std::string> snippetCalls;
  // Every method name containing "Snippet" is kept, which would include CallSnippet. Its absence
  // from the list below therefore proves that the one-shot call was not used.
  for (const std::string& call : managed_.Calls()) {
    if (call.find("Snippet") != std::string::npos) snippetCalls.push_back(call);
  }
  EXPECT_EQ(snippetCalls, (std::vector<std::string>{"SnippetBegin", "SnippetStep", "SnippetPoll"}))
      << "driven through the managed driver, not the one-shot call";

  // Wrong in both number and type: one long where two ints are wanted. The message has to show the
  // expected and the given signature.
  end = run("add", {aLong}, 0, &ticks);
  EXPECT_EQ(end.ok, 0);
  EXPECT_TRUE(end.result.empty());
  EXPECT_EQ(end.message, "snippet 'add' expects (arg0: int, arg1: int); got 1 args (arg0: long)");

  const auto started = std::chrono::steady_clock::now();
  end = run("spin", {}, 50, &ticks);
  // Only a lower bound: the snippet may not be ended before its time limit. An upper bound would
  // depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  EXPECT_EQ(end.ok, 0);
  EXPECT_TRUE(end.result.empty());
  EXPECT_EQ(end.message, "snippet 'spin' timed out after 50 ms");

  // An unknown name ends at once: no tick needed, and the next poll finds nothing in flight.
  ASSERT_EQ(begin("nope", nullptr, 0, 0), 1);
  // begin accepts the unknown name, and the error comes out of the poll. That poll also uses up
  // the result, so the second one reports nothing in flight.
  end = pollNow();
  EXPECT_EQ(end.polled, 1);
  EXPECT_EQ(end.finished, 1);
  EXPECT_EQ(end.ok, 0);
  EXPECT_EQ(end.message, "unknown snippet 'nope'");
  end = pollNow();
  EXPECT_EQ(end.polled, 0);
  EXPECT_EQ(end.finished, 0);
}

// A stop that leaves plug-in code reachable (a call still inside a hook, a target whose bytes
// cannot be put back) keeps the copy loaded, says so once, and the hot reload's next copy still
// starts. Without that the loader unmaps the copy and the call returns, or the next call jumps,
// into unmapped code.
struct LeftLiveRow {
  // Also the last part of the test's name, so it has to be unique among the rows and made of
  // letters and digits.
  const char* name;
  bool blockTheCall;        // a call is parked inside the hook's game function during the stop
  bool refuseTheTarget;     // VirtualProtect fails on the hook's target during the stop
  std::vector<std::string> errors;  // the error lines the stop logs
  const char* keptBecause;  // the one line saying the copy stays
};

// GoogleTest finds this by argument type in the row's own namespace. Without it a failure would
// print the struct as raw bytes.
void PrintTo(const LeftLiveRow& row, std::ostream* out) { *out << row.name; }

// Shared by the test and the hooked game function, which is a plain function and can reach nothing
// but file-scope state. The mutex guards the flag and both counters while the parked call and the
// test run side by side.
std::mutex g_harvestMutex;
std::condition_variable g_harvestWake;
bool g_harvestPark = false;
int g_harvestParked = 0;
int g_harvestCalls = 0;
// Stands in the image as the game's function. It counts the call and, while parking is on, stays
// inside until the test turns parking off. The parked count goes up before the wake-up, so the
// test knows that the call is inside. The wait releases the mutex and checks the flag again at
// each wake-up, so a spurious one does not let the call out.
void GAME_CALL SetHarvestedGame(void*, bool) {
  std::unique_lock lock(g_harvestMutex);
  ++g_harvestCalls;
  if (!g_harvestPark) return;
  ++g_harvestParked;
  g_harvestWake.notify_all();
  g_harvestWake.wait(lock, [] { return !g_harvestPark; });
}

class LifeCycleLeftLive : public LifeCycle, public ::testing::WithParamInterface<LeftLiveRow> {
 protected:
  void PlaceInImage(GameImageBuilder& image) override {
    image.PlaceInSection(Keel::Game::Offsets::SetHarvested);  // the only hooked target of its 64 KiB
    image.Function(Keel::Game::Offsets::SetHarvested, reinterpret_cast<const void*>(&SetHarvestedGame));
  }
  // Calls through the image's address and not the C++ function, so the call passes through
  // whatever jump is patched in there at that moment.
  static void CallTarget(GameImageBuilder& image) {
    reinterpret_cast<void(GAME_CALL*)(void*, bool)>(image.At(Keel::Game::Offsets::SetHarvested))(nullptr, true);
  }
};

// Makes the stop of the first copy impossible to complete in one of two ways, reloads, and checks
// that the old copy stays mapped, says so once with the right reason, and does not keep the next
// copy from starting and hooking the same function.
TEST_P(LifeCycleLeftLive, TheCopyStaysLoadedAndTheNextCopyStarts) {
  const LeftLiveRow& row = GetParam();
  for (const std::string& line : row.errors) ExpectLine(line);
  {
    // These globals outlast a row, so each run sets them anew before the hook exists.
    std::lock_guard lock(g_harvestMutex);
    g_harvestPark = row.blockTheCall;
    g_harvestParked = 0;
    g_harvestCalls = 0;
  }
  const std::uint64_t target = Keel::Game::Offsets::SetHarvested;
  std::uint8_t original[16];
  // Taken before loading, while the target is still unpatched. The bytes serve twice: to prove
  // that the hook was installed, and to repair the image at the end.
  std::memcpy(original, image_->At(target), sizeof original);
  Load();
  loader_.Tick(0.1f);
  ASSERT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
  ASSERT_NE(std::memcmp(original, image_->At(target), sizeof original), 0) << "the hook is in place";
  // The path has to be kept now: after the reload CopyPath() would name the new copy.
  const std::string first = loader_.CopyPath();

  std::atomic<bool> returned{false};
  std::thread caller;
  if (row.blockTheCall) {
    caller = std::thread([&] {
      CallTarget(*image_);
      returned = true;
    });
    // The reload may start only when the call is known to be inside the hook. Otherwise the stop
    // could finish before the thread got there, and the row would test nothing.
    std::unique_lock lock(g_harvestMutex);
    ASSERT_TRUE(g_harvestWake.wait_for(lock, std::chrono::seconds(60), [] { return g_harvestParked == 1; }));
  }
  // Refused only after the hook is in place, so installing it succeeds and removing it fails.
  // Access comes back right after the reload.
  if (row.refuseTheTarget) image_->DropWriteAccess(target);
  ClearLines();
  const bool reloaded = loader_.Reload(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll);
  if (row.refuseTheTarget) image_->RestoreWriteAccess(target);
  // The call is let go only after the reload, so it returns into the old copy's code after that
  // copy was stopped. Joining also has to come before the ASSERT on the reload: leaving the test
  // with a joinable thread would end the whole program.
  if (row.blockTheCall) {
    {
      std::lock_guard lock(g_harvestMutex);
      g_harvestPark = false;
    }
    g_harvestWake.notify_all();
    caller.join();
    EXPECT_TRUE(returned) << "the parked call returned through the old copy's detour";
  }
  ASSERT_TRUE(reloaded) << loader_.Error();
  EXPECT_TRUE(ue::IsMapped(first)) << "the old copy stays mapped";
  const auto lines = Lines();
  for (const std::string& line : row.errors) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "4|" + line), 1) << line;
  }
  const std::string kept = std::string("0|[CorvaleMp] ") + row.keptBecause + "; this copy of the plug-in stays loaded.";
  // Two counts together: one line in all says that the copy stays, and that line gives this row's
  // reason. A second line with another reason would pass the exact match alone.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("this copy of the plug-in stays loaded") != std::string::npos; }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kept), 1);
  const auto texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "0|[CorvaleMp] Mod loaded (hot-reload). build"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "0|[CorvaleMp] on_unreal_init completed"), 1)
      << "the next copy started up";

  // The target goes on working: through the next copy's hook, and with the refused target through
  // the old copy's detour it still jumps to first.
  const int before = g_harvestCalls;
  CallTarget(*image_);
  EXPECT_EQ(g_harvestCalls, before + 1);
  loader_.Tick(0.1f);
  EXPECT_TRUE(loader_.Stop());
  if (row.refuseTheTarget) {
    // The old copy's jump stays for good: the image gets its bytes back by hand.
    DWORD old = 0;
    // The page has to be writable for the copy and gets its former protection back afterwards. The
    // second call passes the address of the old value again because VirtualProtect fails without a
    // place to store one.
    ASSERT_TRUE(VirtualProtect(image_->At(target), sizeof original, PAGE_EXECUTE_READWRITE, &old));
    std::memcpy(image_->At(target), original, sizeof original);
    VirtualProtect(image_->At(target), sizeof original, old, &old);
  }
}

// The two rows expect the same line about the container but differ in the hook's own error and in
// the reason given for staying loaded. The final lambda uses the row's name for the test, so a
// failure shows the case and not an index.
INSTANTIATE_TEST_SUITE_P(
    Stops, LifeCycleLeftLive,
    ::testing::Values(
        LeftLiveRow{"ACallBlockedInsideAHook",
                    true,
                    false,
                    {"[DetourHook] Calls still running in SetHarvested after removal; its trampoline is left allocated.",
                     "[DI] hooks left in place may still reach the container; it is leaked."},
                    "Calls were still running in a hook after its removal"},
        LeftLiveRow{"ATargetWhoseProtectionCannotChange",
                    false,
                    true,
                    {"[DetourHook] Failed to remove SetHarvested; its trampoline is left allocated.",
                     "[DI] hooks left in place may still reach the container; it is leaked."},
                    "A hook could not be removed from the game's code"}),
    [](const ::testing::TestParamInfo<LeftLiveRow>& info) { return std::string(info.param.name); });

// Every copy that registered the engine-tick callback keeps itself loaded at the stop: the loader
// goes on calling that callback, which then does nothing.
TEST_F(LifeCycle, TheTickCallbackKeepsTheStoppedCopyLoadedAndDoesNothing) {
  Load();
  loader_.Tick(0.1f);
  // Read before the stop, so the checks after it still know which copy they are about.
  const std::string copy = loader_.CopyPath();
  ClearLines();
  managed_.ClearCalls();
  ASSERT_TRUE(loader_.Stop());
  EXPECT_TRUE(ue::IsMapped(copy));
  EXPECT_TRUE(Logged("0|[CorvaleMp] The loader keeps the engine-tick callback; this copy of the plug-in stays loaded."));
  // The tick callback is the only registration left, so it alone accounts for the copy staying
  // loaded.
  EXPECT_EQ(ue::RegistrationsOwnedBy(copy), std::vector<std::string>{"engine-tick callback"});
  ClearLines();
  managed_.ClearCalls();
  // The loader still runs the callback of the stopped copy. No log line and no managed call may
  // come of it, and both records were cleared just before to show that.
  loader_.Tick(0.1f);
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(managed_.Calls().empty());
}

// The loader may run this copy's tick callback after uninstall_mod deleted the mod object it
// captured: the callback must not touch it.
TEST_F(LifeCycle, TheTickCallbackDoesNothingOnceUninstalled) {
  ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string(), kDll)) << loader_.Error();
  RC::CppUserModBase* mod = Export<RC::CppUserModBase* (*)()>("start_mod")();
  mod->on_program_start();
  // uninstall_mod gets the real object here and deletes it, so unlike the tests that pass null,
  // this one must not delete it again. No tick has run yet, so the tick below would be the one
  // that starts the plug-in if the callback did not hold back.
  Export<void (*)(RC::CppUserModBase*)>("uninstall_mod")(mod);
  ClearLines();
  loader_.Tick(0.1f);
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(managed_.Calls().empty());
  // The callback's code is in this copy, so its registration has to go before the copy is
  // unmapped.
  ue::DropTickCallbacksOf(loader_.CopyPath());
  EXPECT_TRUE(loader_.Unload());
}

}  // namespace
