/*
 * Runs client snippets by name through the snippet registry and checks the outcome a caller would
 * get, either result bytes or an error message. Call takes the snippet lock, invokes the snippet
 * and copies its outcome into a plain struct that decodes text and boolean results. The fixture
 * gives each test a desktop with one game window, which the focus test moves through its states.
 * The connection test builds the dependency container, changes its session's player id and
 * destroys it again, calling the snippets at each stage.
 */
#include <gtest/gtest.h>

#include <Windows.h>

#include <string>
#include <vector>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/plugin/DependencyContainer.h"
#include "client/snippets/agent/GameWindow.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace session_snippets_test {

namespace desk = hly::standin::win32;
using Hly::DependencyContainer;
using hly::test::kDir;

struct Outcome {
  bool ok = false;
  std::string message;
  std::vector<std::uint8_t> result;
  // Text begins after five leading bytes: an 8-byte result yields 3 characters, while one of five
  // bytes or fewer yields an empty string.
  std::string Text() const { return result.size() >= 5 ? std::string(result.begin() + 5, result.end()) : ""; }
  // False also stands for a result that is not exactly two bytes long, such as an empty one, so ok
  // has to be checked to tell a real false from a failure.
  bool Bool() const { return result.size() == 2 && result[1] != 0; }
};

Outcome Call(const std::string& name) {
  // The lock is held until the outcome has been copied, not just during the call.
  std::lock_guard lock(Keel::SnippetRuntime::SnippetLock());
  auto execution = Keel::SnippetRuntime::SnippetRegistry::Instance().Invoke(name, nullptr, 0, {});
  EXPECT_TRUE(execution.HasOutcome) << name;
  return Outcome{execution.Outcome.Ok, execution.Outcome.Message, execution.Outcome.Result};
}

class SessionSnippets : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    desk::ResetDesktop();
    desk::WindowSpec game;
    game.className = u"UnrealWindow";
    game_ = desk::AddWindow(game);
  }
  void TearDown() override {
    desk::ResetDesktop();
    ClientFixture::TearDown();
  }
  HWND game_ = nullptr;
};

TEST_F(SessionSnippets, FocusGameBringsTheWindowForwardOnlyWhenItIsBehind) {
  desk::SetForeground(game_);
  desk::RefuseForeground(true);  // a foreground request would fail: none is made
  Outcome outcome = Call("ga_focus_game");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.Text(), "The game window was already in front.");

  // The refusal set above is still in force. With no window in front the snippet now has to ask,
  // and the refusal surfaces as its error.
  desk::SetForeground(nullptr);
  outcome = Call("ga_focus_game");
  EXPECT_EQ(outcome.message, "snippet threw: The game window could not be brought to the front: Windows refused.");

  desk::RefuseForeground(false);
  ShowWindow(game_, SW_MINIMIZE);
  outcome = Call("ga_focus_game");
  EXPECT_EQ(outcome.Text(), "The game window was brought to the front.");
  EXPECT_EQ(GetForegroundWindow(), game_);
  EXPECT_EQ(Keel::GameAgent::FindGameWindow().Width, 1920) << "restored from minimised";

  // Comes last because game_ refers to no window afterwards.
  desk::RemoveWindow(game_);
  EXPECT_EQ(Call("ga_focus_game").message, "snippet threw: The game's window was not found.");
}

TEST_F(SessionSnippets, MultiplayerConnectedFollowsTheLocalPlayerId) {
  // Without a container this snippet answers false, while ga_session_defaults fails with a loading
  // message.
  EXPECT_FALSE(Call("ga_multiplayer_connected").Bool()) << "no root yet";
  EXPECT_EQ(Call("ga_session_defaults").message, "snippet threw: The game is loading. Wait a few seconds and call again; "
                                                 "game_state() says when the load is over.");
  hly::test::FreshNativeHost fresh;
  hly::test::FakeManagedClient managed;
  hly::test::Sandbox sandbox;
  sandbox.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
  sandbox.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
  DependencyContainer* root =
      DependencyContainer::GetOrCreate(kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", nullptr);
  ASSERT_NE(root, nullptr);
  const Outcome before = Call("ga_multiplayer_connected");
  EXPECT_TRUE(before.ok) << before.message;
  EXPECT_FALSE(before.Bool());
  // Before any load the game-flow control answers "not in gameplay".
  EXPECT_EQ(Call("ga_session_defaults").message,
            "snippet threw: The game is at the main menu, not in gameplay; a save has to be loaded first.");
  // A nonzero player id is enough to turn the answer true; nothing else changes between the two
  // calls.
  root->Session.Block.LocalPlayerId = 3;
  EXPECT_TRUE(Call("ga_multiplayer_connected").Bool());
  // Destroying the container takes the session and its id 3 with it, so the answer falls back to
  // false. It also happens before the sandbox and the fake client go out of scope.
  DependencyContainer::Destroy();
  EXPECT_FALSE(Call("ga_multiplayer_connected").Bool());
}

}  // namespace session_snippets_test
