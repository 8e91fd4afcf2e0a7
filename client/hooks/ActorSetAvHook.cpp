#include "client/hooks/ActorSetAvHook.h"

#include <atomic>
#include <memory>

#include <polyhook2/Detour/x64Detour.hpp>

#include "client/core/CallGuard.h"
#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"

namespace Keel::Hooks::ActorSetAvHook {

namespace {

Core::CallGuard g_guard;
std::uint64_t g_trampoline = 0;  // written by the engine before the jump; cleared first on removal

// Deletes a still-held engine object at process exit.
struct EngineOwner {
  std::unique_ptr<PLH::x64Detour> engine;
} g_owner;

std::uint64_t GAME_CALL Detour(void* actor, std::uint32_t actorValue, float value, void* source) {
  Core::CallGuard::Scope scope(g_guard);
  auto trampoline = reinterpret_cast<Fn>(std::atomic_ref<std::uint64_t>(g_trampoline).load(std::memory_order_acquire));
  if (trampoline == nullptr) return 0;
  return trampoline(actor, actorValue, value, source);
}

}  // namespace

std::uint64_t Trampoline() { return std::atomic_ref<std::uint64_t>(g_trampoline).load(); }

void Install() {
  using Core::Log;
  if (Core::g_GameBase == 0) {
    Log(Core::kLogDefault, "[ActorSetAV_Impl] Game base not initialized");
    return;
  }
  const std::uint64_t target = Core::g_GameBase + Game::Offsets::ActorSetAV_Impl;
  Uninstall();
  g_owner.engine = std::make_unique<PLH::x64Detour>(target, reinterpret_cast<std::uint64_t>(&Detour), &g_trampoline);
  if (g_owner.engine->hook()) {
    Log(Core::kLogDefault, "[ActorSetAV_Impl] Hooked at 0x{:X}, trampoline=0x{:X}", target, Trampoline());
  } else {
    Log(Core::kLogDefault, "[ActorSetAV_Impl] Failed to hook at 0x{:X}", target);
  }
}

void Uninstall() {
  // A call entering now finds no trampoline; one already inside keeps the trampoline until it leaves.
  std::atomic_ref<std::uint64_t>(g_trampoline).store(0, std::memory_order_release);
  if (!g_owner.engine) return;
  if (g_owner.engine->isHooked() && !g_owner.engine->unHook()) {
    // The jump stays: keep the engine (and the relay it leads to); calls now return 0.
    Core::Log(Core::kLogError, "[ActorSetAV_Impl] Failed to restore the target; the detour stays in place.");
    Core::KeepModuleLoaded("A hook could not be removed from the game's code");
    return;
  }
  if (g_guard.WaitQuiescent()) {
    g_owner.engine.reset();
  } else {
    Core::Log(Core::kLogError, "[ActorSetAV_Impl] Calls still running after removal; the trampoline is left allocated.");
    (void)g_owner.engine.release();
    Core::KeepModuleLoaded("Calls were still running in a hook after its removal");
  }
}

}  // namespace Keel::Hooks::ActorSetAvHook
