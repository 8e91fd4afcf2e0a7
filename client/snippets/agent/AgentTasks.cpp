/*
 * Asks the game for its open menu through a function at a known offset from the module's base, and
 * turns the game's state into either leave to act or an exception whose text tells the caller what
 * to do next.
 */
#include "client/snippets/agent/AgentTasks.h"

#include <stdexcept>

#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "hly/platform.h"

namespace Keel::GameAgent {

namespace {
using OpenMenuFn = std::int32_t(GAME_CALL*)();
}  // namespace

std::int32_t GetOpenMenuCode() { return reinterpret_cast<OpenMenuFn>(Core::g_GameBase + Game::Offsets::CurrentMenuId)(); }

void RequireGameplay(Control::Contract::GameFlowControl* flow, bool allowMenu) {
  if (flow == nullptr || flow->IsLoading()) {
    throw std::runtime_error(
        "The game is loading. Wait a few seconds and call again; game_state() says when the load is over.");
  }
  if (!flow->IsInGameplay()) {
    throw std::runtime_error("The game is at the main menu, not in gameplay; a save has to be loaded first.");
  }
  // Asked last, so the game's menu function is called only once gameplay is certain.
  if (!allowMenu && GetOpenMenuCode() != 0) {
    throw std::runtime_error("A menu is open. Close it first: press esc until game_state() says \"menu\": \"none\".");
  }
}

}  // namespace Keel::GameAgent
