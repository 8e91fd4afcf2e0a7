/*
 * Offers key presses to bound callbacks after the game's own Slate handler has declined them. The
 * static detours enter a call guard, find the one registered object through an atomic pointer and
 * pass the call to its member handler. That handler calls the game through the trampoline first,
 * then searches the bindings. The key-down and character detours share one flag, which lets a
 * taken key also suppress its character. Removal zeroes a trampoline, unhooks, and waits on the
 * guard before the engine is freed.
 */
#include "client/engine/input/SlateKeysHook.h"

#include <Windows.h>

#include <atomic>

#include <polyhook2/Detour/x64Detour.hpp>

#include "client/core/CallGuard.h"
#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"

namespace Hly::Input {

namespace {

using SlateKeyDownFn = std::uint8_t(GAME_CALL*)(void*, std::int32_t, std::uint64_t, std::uint64_t);
using SlateKeyCharFn = std::uint8_t(GAME_CALL*)(void*, std::uint64_t, std::uint64_t, std::uint64_t);

// The hook the game's calls reach while its detours are in place (one per composition root).
std::atomic<SlateKeysHook*> g_slateKeys{nullptr};
// Entered before anything else in each detour, so removal can wait for the calls inside.
Keel::Core::CallGuard g_keyDownGuard;
// Each detour has its own guard, so removing one does not wait for calls inside the other.
Keel::Core::CallGuard g_charGuard;

// The slot is a plain integer because the detour engine writes it through a pointer. The atomic
// view makes this load pair with the release store of 0 made on removal.
std::uint64_t LoadSlateTrampoline(std::uint64_t& slot) {
  return std::atomic_ref<std::uint64_t>(slot).load(std::memory_order_acquire);
}

// Reads the keys as they are at this moment; the top bit of GetAsyncKeyState means the key is
// down. Control and Shift together give 2 | 4 = 6.
std::uint8_t HeldSlateModifiers() {
  const auto held = [](int key) { return (static_cast<std::uint16_t>(GetAsyncKeyState(key)) & 0x8000u) != 0; };
  std::uint8_t mask = 0;
  if (held(VK_MENU)) mask |= ModifierAlt;
  if (held(VK_CONTROL)) mask |= ModifierControl;
  if (held(VK_SHIFT)) mask |= ModifierShift;
  return mask;
}

}  // namespace

// Defined here because the header only forward-declares the detour class, and unique_ptr needs the
// complete type to delete it.
SlateKeysHook::SlateKeysHook() = default;
SlateKeysHook::~SlateKeysHook() { Uninstall(); }

// The first binding triggers installation. A binding is stored only once the hook is in place, so
// a failed attempt leaves the list unchanged and a later call tries again.
void SlateKeysHook::AddBinding(std::uint32_t key, std::uint8_t modifiers, KeyCallback callback) {
  if (callback == nullptr) return;
  if (!EnsureInstalled()) {
    Keel::Core::Log(Keel::Core::kLogError,
                    "[SlateKeys] A bind on key {} asked for unhandled UI presses and there is no hook to give them, so "
                    "it will never fire.",
                    key);
    return;
  }
  bindings_.push_back({key, modifiers, callback});
}

bool SlateKeysHook::EnsureInstalled() {
  using Keel::Core::kLogError;
  using Keel::Core::Log;
  // The key-down engine stands for the pair: a failure on the character side takes it out again
  // before returning.
  if (keyDownDetour_ != nullptr) return true;
  if (Keel::Core::g_GameBase == 0) {
    Log(kLogError, "[SlateKeys] The game module is not resolved yet, so nothing can be hooked.");
    return false;
  }
  // Published before the first hook, since the game may enter a detour as soon as its code is
  // patched and would otherwise find no object.
  g_slateKeys.store(this, std::memory_order_release);
  const std::uint64_t keyDownTarget = Keel::Core::g_GameBase + Keel::Game::Offsets::SlateOnKeyDown;
  auto keyDown = std::make_unique<PLH::x64Detour>(keyDownTarget, reinterpret_cast<std::uint64_t>(&KeyDown),
                                                  &keyDownTrampoline_);
  if (!keyDown->hook()) {
    Log(kLogError, "[SlateKeys] Could not hook {} at 0x{:X}.", "OnKeyDown", keyDownTarget);
    std::atomic_ref<std::uint64_t>(keyDownTrampoline_).store(0, std::memory_order_release);
    return false;
  }
  keyDownDetour_ = std::move(keyDown);
  const std::uint64_t charTarget = Keel::Core::g_GameBase + Keel::Game::Offsets::SlateOnKeyChar;
  auto character =
      std::make_unique<PLH::x64Detour>(charTarget, reinterpret_cast<std::uint64_t>(&KeyChar), &charTrampoline_);
  if (!character->hook()) {
    Log(kLogError, "[SlateKeys] Could not hook {} at 0x{:X}.", "OnKeyChar", charTarget);
    std::atomic_ref<std::uint64_t>(charTrampoline_).store(0, std::memory_order_release);
    // Half a pair is not kept: without the character detour, a taken key could not have its
    // character swallowed.
    Release(keyDownDetour_, keyDownTrampoline_, true);
    return false;
  }
  charDetour_ = std::move(character);
  Log(Keel::Core::kLogDefault, "[SlateKeys] Hooked Slate's key down and character.");
  return true;
}

void SlateKeysHook::Release(std::unique_ptr<PLH::x64Detour>& detour, std::uint64_t& trampoline, bool keyDown) {
  Keel::Core::CallGuard& guard = keyDown ? g_keyDownGuard : g_charGuard;
  // A call entering now finds no trampoline; one already inside keeps its engine until it leaves.
  std::atomic_ref<std::uint64_t>(trampoline).store(0, std::memory_order_release);
  if (detour == nullptr) return;
  if (detour->isHooked() && !detour->unHook()) {
    Keel::Core::Log(Keel::Core::kLogError, "[SlateKeys] A Slate key detour could not be removed; it stays in place.");
    (void)detour.release();
    // The game's code may still jump into this module, so the engine is deliberately leaked and
    // the module must not unload.
    Keel::Core::KeepModuleLoaded("A hook could not be removed from the game's code");
    return;
  }
  // A call that took the trampoline address before it was zeroed may still be executing there, so
  // the engine that owns it is freed only after the guard drains.
  if (guard.WaitQuiescent()) {
    detour.reset();
  } else {
    Keel::Core::Log(Keel::Core::kLogError, "[SlateKeys] Key calls still running after removal; the trampoline is left allocated.");
    (void)detour.release();
    Keel::Core::KeepModuleLoaded("Calls were still running in a hook after its removal");
  }
}

void SlateKeysHook::Uninstall() {
  Release(charDetour_, charTrampoline_, false);
  Release(keyDownDetour_, keyDownTrampoline_, true);
  // Cleared after both releases, so calls still inside could find the object. The exchange leaves
  // the pointer alone if another object has registered since.
  SlateKeysHook* self = this;
  g_slateKeys.compare_exchange_strong(self, nullptr);
}

std::uint8_t GAME_CALL SlateKeysHook::KeyDown(void* application, std::int32_t key, std::uint64_t character,
                                              std::uint64_t repeat) {
  Keel::Core::CallGuard::Scope scope(g_keyDownGuard);
  SlateKeysHook* self = g_slateKeys.load(std::memory_order_acquire);
  if (self == nullptr) return 0;
  return self->OnKeyDown(application, key, character, repeat);
}

std::uint8_t GAME_CALL SlateKeysHook::KeyChar(void* application, std::uint64_t character, std::uint64_t repeat,
                                              std::uint64_t more) {
  Keel::Core::CallGuard::Scope scope(g_charGuard);
  SlateKeysHook* self = g_slateKeys.load(std::memory_order_acquire);
  if (self == nullptr) return 0;
  return self->OnKeyChar(application, character, repeat, more);
}

std::uint8_t SlateKeysHook::OnKeyDown(void* application, std::int32_t key, std::uint64_t character,
                                      std::uint64_t repeat) {
  if (auto game = reinterpret_cast<SlateKeyDownFn>(LoadSlateTrampoline(keyDownTrampoline_))) {
    const std::uint8_t handled = game(application, key, character, repeat);
    // A taken key that produces no character, such as F5, leaves the flag set. Resetting it here
    // keeps it from eating the character of this later key.
    swallowNextChar_ = false;
    if (handled != 0) return 1;
  }
  const std::uint8_t modifiers = HeldSlateModifiers();
  for (const Binding& binding : bindings_) {
    // Modifiers must match exactly: a binding with mask 2 (Control) does not fire while Control
    // and Shift give 6. The first match ends the search, so a later duplicate is not called.
    if (binding.Key != static_cast<std::uint32_t>(key) || binding.Modifiers != modifiers) continue;
    // Set before the callback runs, so a character event delivered during the callback is
    // swallowed too; a callback that declines the key clears it again.
    swallowNextChar_ = true;
    if (binding.Callback() != 0) return 1;
    swallowNextChar_ = false;
    return 0;
  }
  return 0;
}

std::uint8_t SlateKeysHook::OnKeyChar(void* application, std::uint64_t character, std::uint64_t repeat,
                                      std::uint64_t more) {
  if (swallowNextChar_) {
    // Reset at once, so one taken key costs one character; returning 1 reports it as handled
    // without calling the game.
    swallowNextChar_ = false;
    return 1;
  }
  auto game = reinterpret_cast<SlateKeyCharFn>(LoadSlateTrampoline(charTrampoline_));
  return game != nullptr ? game(application, character, repeat, more) : 0;
}

}  // namespace Hly::Input
