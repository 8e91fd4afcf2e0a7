// The game agent's session snippets: the game window to the front, the session's display defaults,
// auto-move off, and whether a multiplayer session is running.
#include <stdexcept>
#include <stop_token>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/plugin/DependencyContainer.h"
#include "client/snippets/agent/EngineCalls.h"
#include "client/snippets/agent/GameWindow.h"
#include "hly/platform.h"
#include "hly/text.h"

namespace Keel::GameAgent {
namespace {

hly::WString FocusGame(std::stop_token) {
  const GameWindowInfo window = FindGameWindow();
  if (!window.Found) throw std::runtime_error("The game's window was not found.");
  if (window.InFront) return HLY_W("The game window was already in front.");
  if (!BringGameWindowToFront()) throw std::runtime_error("The game window could not be brought to the front: Windows refused.");
  return HLY_W("The game window was brought to the front.");
}

bool MultiplayerConnected(std::stop_token) {
  // The root is read under an access scope, so an unload cannot free the session block underneath.
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  return root != nullptr && root->Session.Block.ReadLocalPlayerId() != 0;
}

hly::WString SessionDefaults(std::stop_token) {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  // The root is built while the game starts: until then the game counts as loading.
  if (root == nullptr || root->HookContext.Controls.GameFlowControl == nullptr) {
    throw std::runtime_error(
        "The game is loading. Wait a few seconds and call again; game_state() says when the load is over.");
  }
  return hly::Utf8ToUtf16(ApplySessionDefaults(*root->HookContext.Controls.GameFlowControl, root->FunctionCaller));
}

bool Reset(std::stop_token) {
  Hly::DependencyContainer::Access access;
  if (Hly::DependencyContainer* root = access.Get(); root != nullptr) DisableAutoMove(root->FunctionCaller);
  return true;  // whatever that gave: there may be no controller to switch
}

struct SessionSnippetRegistrations {
  SessionSnippetRegistrations() {
    auto& registry = SnippetRuntime::SnippetRegistry::Instance();
    registry.Register("ga_focus_game", &FocusGame);
    registry.Register("ga_session_defaults", &SessionDefaults);
    registry.Register("ga_reset", &Reset);
    registry.Register("ga_multiplayer_connected", &MultiplayerConnected);
  }
};
const SessionSnippetRegistrations sessionRegistrations;

}  // namespace
}  // namespace Keel::GameAgent
