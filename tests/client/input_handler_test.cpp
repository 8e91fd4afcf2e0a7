// Key bindings of the managed client: the loader's key-down events and the Slate key hook.
#include <gtest/gtest.h>

#include <Windows.h>

#include <Mod/CppUserModBase.hpp>
#include <UE4SSProgram.hpp>

#include <memory>
#include <string>
#include <vector>

#include "client/engine/game/GameModule.h"
#include "client/engine/input/CorvaleInputHandler.h"
#include "client/engine/input/SlateKeysHook.h"
#include "hly/standin/ue4ss.h"
#include "hly/standin/win32.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace input_handler_test {

using Hly::Input::CorvaleInputHandler;
using Hly::Input::SlateKeysHook;

int g_fired = 0;
std::uint8_t g_answer = 0;
std::uint8_t Fire() {
  ++g_fired;
  return g_answer;
}
int g_second = 0;
std::uint8_t Second() {
  ++g_second;
  return 1;
}

class InputHandlerTest : public hly::test::ClientFixture {
 protected:
  void TearDown() override {
    hly::standin::ue::SetProgramByte(0);
    ClientFixture::TearDown();
  }
  struct Mod : RC::CppUserModBase {};
  Mod mod_;
  SlateKeysHook slate_;
  CorvaleInputHandler handler_{&slate_};
};

std::uint8_t Callback() { return Fire(); }

// A modifier list filled from its front, the rest empty.
RC::Input::ModifierKeyArray Modifiers(std::initializer_list<RC::Input::ModifierKey> keys) {
  RC::Input::ModifierKeyArray list{};
  std::size_t i = 0;
  for (const auto key : keys) list[i++] = key;
  return list;
}

TEST_F(InputHandlerTest, LoaderBindingsCarryTheirModifiersFromTheFront) {
  handler_.SetModObject(&mod_);
  struct Case {
    std::uint32_t modifiers;
    RC::Input::ModifierKeyArray list;
  };
  using namespace RC::Input;
  const Case cases[] = {{0, Modifiers({})},           {7, Modifiers({ALT, CONTROL, SHIFT})}, {2, Modifiers({CONTROL})},
                        {5, Modifiers({ALT, SHIFT})}, {4, Modifiers({SHIFT})}};
  for (const Case& c : cases) handler_.RegisterKeydownEvent(0x74, c.modifiers, 0, &Callback);
  handler_.RegisterKeydownEvent(0x75, 0, 3, &Callback);  // any source but 1 is the loader's
  handler_.RegisterKeydownEvent(0x76, 0, 0, nullptr);
  const auto bindings = hly::standin::ue::KeyBindingsOf(&mod_);
  ASSERT_EQ(bindings.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(bindings[i].key, F5);
    EXPECT_EQ(bindings[i].modifiers, cases[i].list) << cases[i].modifiers;
    EXPECT_EQ(bindings[i].customData, 2);
    ASSERT_NE(bindings[i].customData2, nullptr);
    const auto* record = static_cast<const std::uint8_t*>(bindings[i].customData2);
    EXPECT_EQ(record[0], 0);
    RC::CppUserModBase* stored = nullptr;
    std::memcpy(&stored, record + 8, sizeof stored);
    EXPECT_EQ(stored, &mod_);
  }
  EXPECT_EQ(bindings[5].key, F6);
  g_fired = 0;
  g_answer = 0;
  bindings[0].callback();
  EXPECT_EQ(g_fired, 1) << "the callback runs, its answer ignored";
  EXPECT_FALSE(slate_.Installed()) << "loader bindings need no hook";
}

// The record has one owner, the mod: destroying it drops its bindings and frees their records
// (the sanitizer tree finds a second free), whatever became of the handler.
TEST_F(InputHandlerTest, AModsBindingsAndTheirRecordsGoWithTheModAlone) {
  const std::size_t before = RC::UE4SSProgram::get_program().KeyBindings().size();
  {
    auto mod = std::make_unique<Mod>();
    {
      SlateKeysHook slate;
      CorvaleInputHandler handler{&slate};
      handler.SetModObject(mod.get());
      handler.RegisterKeydownEvent(0x74, 1, 0, &Callback);
      handler.RegisterKeydownEvent(0x75, 0, 0, &Callback);
    }
    EXPECT_EQ(hly::standin::ue::KeyBindingsOf(mod.get()).size(), 2u) << "the handler owns nothing of them";
  }
  EXPECT_EQ(RC::UE4SSProgram::get_program().KeyBindings().size(), before);
}

TEST_F(InputHandlerTest, ABindingBeforeTheModObjectIsDropped) {
  handler_.RegisterKeydownEvent(0x74, 0, 0, &Callback);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[Input] A key binding on key 116 came before the mod object was stored; it is dropped."});
}

TEST_F(InputHandlerTest, TheBindingBlockReachesTheHandlerAndTheLoadersFlag) {
  handler_.SetModObject(&mod_);
  CorvaleInputHandler::NativeBinding block{};
  handler_.GetNativeBinding(block);
  EXPECT_EQ(block.Context, &handler_);
  block.RegisterKeydownEvent(block.Context, 0x41, 2, 0, &Callback);
  ASSERT_EQ(hly::standin::ue::KeyBindingsOf(&mod_).size(), 1u);
  EXPECT_EQ(hly::standin::ue::KeyBindingsOf(&mod_)[0].key, RC::Input::A);
  hly::standin::ue::SetProgramByte(9);
  EXPECT_EQ(block.ProgramFlag(), 9);
  hly::standin::ue::SetProgramByte(0);
  EXPECT_EQ(block.ProgramFlag(), 0);
}

TEST_F(InputHandlerTest, UnhandledUiKeysNeedTheGameModule) {
  handler_.RegisterKeydownEvent(0x74, 2, 1, &Callback);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[SlateKeys] The game module is not resolved yet, so nothing can be hooked.",
                         "4|[SlateKeys] A bind on key 116 asked for unhandled UI presses and there is no hook to give "
                         "them, so it will never fire."}));
  EXPECT_FALSE(slate_.Installed());
}

// --- the Slate key hook on a fake image ---
constexpr std::uint64_t kKeyDown = 0x133C680, kKeyChar = 0x133C600;
std::vector<std::string> g_game;
std::uint8_t g_uiHandles = 0;
std::uint8_t GAME_CALL GameKeyDown(void*, std::int32_t key, std::uint64_t, std::uint64_t) {
  g_game.push_back("down " + std::to_string(key));
  return g_uiHandles;
}
std::uint8_t GAME_CALL GameKeyChar(void*, std::uint64_t character, std::uint64_t, std::uint64_t) {
  g_game.push_back("char " + std::to_string(character));
  return 0;
}

class SlateKeysTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    g_game.clear();
    g_uiHandles = 0;
    g_fired = g_second = 0;
    g_answer = 1;
    hly::standin::win32::ResetDesktop();
  }
  void TearDown() override {
    hly::standin::win32::ResetDesktop();
    ClientFixture::TearDown();
  }
  void Build(bool charHookable = true) {
    image_.PlaceInSection(kKeyDown);
    image_.Function(kKeyDown, reinterpret_cast<const void*>(&GameKeyDown));
    if (charHookable) {
      image_.Function(kKeyChar, reinterpret_cast<const void*>(&GameKeyChar));
    } else {
      image_.Code(kKeyChar, {0xC3});  // ends at once: nothing to relocate a jump over
    }
    image_.Seal();
    Keel::Core::RecordGameModule();
  }
  std::uint8_t Down(std::int32_t key, std::vector<int> held = {}) {
    for (int k : {VK_MENU, VK_CONTROL, VK_SHIFT}) hly::standin::win32::SetKeyDown(k, false);
    for (int k : held) hly::standin::win32::SetKeyDown(k, true);
    return image_.At<std::uint8_t GAME_CALL(void*, std::int32_t, std::uint64_t, std::uint64_t)>(kKeyDown)(nullptr, key, 0, 0);
  }
  std::uint8_t Char(std::uint64_t c) {
    return image_.At<std::uint8_t GAME_CALL(void*, std::uint64_t, std::uint64_t, std::uint64_t)>(kKeyChar)(nullptr, c, 0, 0);
  }
  hly::test::GameImageBuilder image_{hly::test::GameImageBuilder::DefaultPlacement()};
};

TEST_F(SlateKeysTest, ABindingFiresOnlyForItsExactModifiersAndSwallowsOneCharacter) {
  Build();
  SlateKeysHook slate;
  slate.AddBinding(0x74, Hly::Input::ModifierControl, &Fire);
  ASSERT_TRUE(slate.Installed());
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[SlateKeys] Hooked Slate's key down and character."});

  struct Case {
    std::int32_t key;
    std::vector<int> held;
    std::uint8_t handled;
    int fired;
  };
  const Case cases[] = {
      {0x74, {}, 0, 0},                          // F5 alone
      {0x74, {VK_CONTROL, VK_SHIFT}, 0, 0},      // Ctrl+Shift+F5
      {0x75, {VK_CONTROL}, 0, 0},                // another key
      {0x74, {VK_CONTROL}, 1, 1},                // Ctrl+F5
  };
  for (const Case& c : cases) {
    g_fired = 0;
    EXPECT_EQ(Down(c.key, c.held), c.handled) << c.key << " " << c.held.size();
    EXPECT_EQ(g_fired, c.fired) << c.key << " " << c.held.size();
  }
  EXPECT_EQ(Char('a'), 1) << "the character after a taken key is swallowed";
  EXPECT_EQ(Char('b'), 0) << "once";
  EXPECT_EQ(g_game, (std::vector<std::string>{"down 116", "down 116", "down 117", "down 116", "char 98"}))
      << "the game sees every key first";

  // the user interface used the key: no binding, no swallowing
  g_uiHandles = 1;
  g_fired = 0;
  EXPECT_EQ(Down(0x74, {VK_CONTROL}), 1);
  EXPECT_EQ(g_fired, 0);
  EXPECT_EQ(Char('c'), 0);
  EXPECT_EQ(g_game.back(), "char 99");

  slate.Uninstall();
  EXPECT_TRUE(image_.VerifyRestored().empty());
}

TEST_F(SlateKeysTest, OnlyTheFirstBindingOfAKeyIsAskedAndAFalseAnswerKeepsTheCharacter) {
  Build();
  SlateKeysHook slate;
  g_answer = 0;
  slate.AddBinding(0x41, 0, &Fire);
  slate.AddBinding(0x41, 0, &Second);
  slate.AddBinding(0x42, 0, nullptr);  // ignored
  EXPECT_EQ(Down(0x41), 0);
  EXPECT_EQ(g_fired, 1);
  EXPECT_EQ(g_second, 0);
  EXPECT_EQ(Char('a'), 0) << "not swallowed after a false answer";
  EXPECT_EQ(Down(0x42), 0);
}

// A key detour whose target cannot be made writable again at removal stays, and keeps the module.
TEST_F(SlateKeysTest, ADetourThatCannotBeRemovedKeepsTheModule) {
  Build();
  SlateKeysHook slate;
  slate.AddBinding(0x74, 0, &Fire);
  ASSERT_TRUE(slate.Installed());
  ClearLines();
  image_.DropWriteAccess(kKeyDown);
  slate.Uninstall();
  image_.RestoreWriteAccess(kKeyDown);
  const std::string stays = "4|[SlateKeys] A Slate key detour could not be removed; it stays in place.";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         stays, "0|[CorvaleMp] A hook could not be removed from the game's code; this copy of the plug-in "
                                "stays loaded.",
                         stays}));
  EXPECT_TRUE(Keel::Core::ModuleKeptLoaded());
  EXPECT_FALSE(image_.VerifyRestored().empty()) << "both jumps stay";
}

TEST_F(SlateKeysTest, AHalfInstalledHookIsTakenBackAndTriedAgainLater) {
  Build(false);
  SlateKeysHook slate;
  slate.AddBinding(0x74, 0, &Fire);
  EXPECT_FALSE(slate.Installed());
  const std::string target = hly::test::Hex(image_.Base() + kKeyChar);
  const std::string bindLost =
      "4|[SlateKeys] A bind on key 116 asked for unhandled UI presses and there is no hook to give them, so it will "
      "never fire.";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[SlateKeys] Could not hook OnKeyChar at " + target + ".", bindLost}));
  EXPECT_TRUE(image_.VerifyRestored().empty()) << "the key-down detour is removed again";
  EXPECT_EQ(Down(0x74), 0);
  EXPECT_EQ(g_fired, 0);
  ClearLines();
  slate.AddBinding(0x75, 0, &Fire);
  EXPECT_EQ(Lines().size(), 2u) << "each later binding tries again";
}

}  // namespace input_handler_test
