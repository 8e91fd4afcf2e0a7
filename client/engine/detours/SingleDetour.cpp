/*
 * Places one jump in the game's code, at the game base plus an offset, and takes it out again.
 * Install runs Uninstall first, then creates an engine that fills in the trampoline address the
 * detour reads. Uninstall keeps a fixed order: clear the trampoline, restore the target, wait for
 * running calls, free the engine.
 */
#include "client/engine/detours/SingleDetour.h"

#include <polyhook2/Detour/x64Detour.hpp>

#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"

namespace Keel::Hooks {

SingleDetour::SingleDetour(const char* tag, std::uint64_t offset, std::uintptr_t detour)
    : tag_(tag != nullptr ? tag : "[SingleDetour]"), offset_(offset), detour_(detour) {}

SingleDetour::SingleDetour(const char* tag, std::uint64_t offset, std::uintptr_t detour, Texts texts)
    : tag_(tag != nullptr ? tag : "[SingleDetour]"), texts_(texts), offset_(offset), detour_(detour) {}

SingleDetour::~SingleDetour() {
  // At process exit: the jump, if still in place, keeps its engine.
  if (engine_ && engine_->isHooked()) (void)engine_.release();
}

void SingleDetour::Install() {
  if (Core::g_GameBase == 0) {
    if (texts_) {
      Core::Log(Core::kLogError, "{}", texts_->notInitialized);
    } else {
      Core::Log(Core::kLogError, "{} Game base not initialized", tag_);
    }
    return;
  }
  const std::uint64_t target = Core::g_GameBase + offset_;
  Uninstall();
  engine_ = std::make_unique<PLH::x64Detour>(target, detour_, &trampoline_);
  const bool hooked = engine_->hook();
  if (texts_) {
    // These formats are known only at run time, so the compiler does not check them: their
    // placeholders must fit the arguments passed here.
    if (!hooked) {
      Core::Log(Core::kLogError, fmt::runtime(texts_->failed), target);
    } else if (texts_->withTrampoline) {
      Core::Log(Core::kLogDefault, fmt::runtime(texts_->hooked), target, Trampoline());
    } else {
      Core::Log(Core::kLogDefault, fmt::runtime(texts_->hooked), target);
    }
  } else if (hooked) {
    Core::Log(Core::kLogDefault, "{} Hooked at 0x{:X}, trampoline=0x{:X}", tag_, target, Trampoline());
  } else {
    Core::Log(Core::kLogError, "{} Failed to hook at 0x{:X}", tag_, target);
  }
  // Without an engine, a later Uninstall has nothing to restore and reports success.
  if (!hooked) engine_.reset();
}

bool SingleDetour::Uninstall() {
  // A call entering now finds no trampoline; one already inside keeps it until it leaves.
  std::atomic_ref<std::uint64_t>(trampoline_).store(0, std::memory_order_release);
  if (!engine_) return true;
  if (engine_->isHooked() && !engine_->unHook()) {
    Core::Log(Core::kLogError, "{} Failed to restore the target; the detour stays in place.", tag_);
    Core::KeepModuleLoaded("A hook could not be removed from the game's code");
    return false;
  }
  // The jump is gone, but a call that entered earlier may still run through the trampoline. The
  // engine owns that memory, so it is freed only once the guard reports nobody inside.
  if (guard.WaitQuiescent()) {
    engine_.reset();
    return true;
  }
  Core::Log(Core::kLogError, "{} Calls still running after removal; the trampoline is left allocated.", tag_);
  (void)engine_.release();
  // The calls return through the detour.
  Core::KeepModuleLoaded("Calls were still running in a hook after its removal");
  return false;
}

}  // namespace Keel::Hooks
