#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace engine_exit {

constexpr std::uint64_t kEngineLoopExit = Game::Offsets::EngineLoopExit;
using ExitFn = void(GAME_CALL*)(void* object);
ExitFn g_exit = nullptr;
const HookContext* g_context = nullptr;

// The browser overlay goes down before the engine it renders into.
void GAME_CALL EngineLoopExit(void* object) {
  if (g_context != nullptr && g_context->Load.DestroyOverlay) {
    try {
      Core::Log(Core::kLogDefault, "[Cef] The engine is exiting; shutting CEF down.");
      g_context->Load.DestroyOverlay();
    } catch (...) {
      // The engine exits all the same.
    }
  }
  g_exit(object);
}

}  // namespace engine_exit

HookGroup MakeEngineLoopExitHooks(const HookContext& context) {
  engine_exit::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&engine_exit::EngineLoopExit>(engine_exit::kEngineLoopExit, &engine_exit::g_exit,
                                                    HLY_W("EngineLoopExit"), true);
  return group;
}

}  // namespace Keel::Hooks
