// Key presses the game's user interface left unhandled: a pair of detours on Slate's key-down and
// character handlers, installed on the first binding that asks for them. A bound key the UI did not
// use calls its callback; when the callback takes the key, the character event that follows is
// swallowed once. Game thread (Slate delivers keys there).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hly/platform.h"

namespace PLH {
class x64Detour;
}

namespace Hly::Input {

// Mask: 1 Alt, 2 Control, 4 Shift.
enum ModifierKey : std::uint8_t { ModifierAlt = 1, ModifierControl = 2, ModifierShift = 4 };
using KeyCallback = std::uint8_t (*)();

class SlateKeysHook {
 public:
  SlateKeysHook();
  // Unhooks the character detour, then the key-down detour.
  ~SlateKeysHook();
  SlateKeysHook(const SlateKeysHook&) = delete;
  SlateKeysHook& operator=(const SlateKeysHook&) = delete;

  // A null callback is ignored; a binding that finds no hook is dropped with an error line.
  void AddBinding(std::uint32_t key, std::uint8_t modifiers, KeyCallback callback);
  // Both detours in place (installing them now when they are not).
  bool EnsureInstalled();
  // Both detours out (character first); the engines are freed once no call is inside. Bindings stay.
  void Uninstall();
  bool Installed() const { return keyDownDetour_ != nullptr; }

 private:
  struct Binding {
    std::uint32_t Key;
    std::uint8_t Modifiers;
    KeyCallback Callback;
  };
  static std::uint8_t GAME_CALL KeyDown(void* application, std::int32_t key, std::uint64_t character,
                                        std::uint64_t repeat);
  static std::uint8_t GAME_CALL KeyChar(void* application, std::uint64_t character, std::uint64_t repeat,
                                        std::uint64_t more);
  std::uint8_t OnKeyDown(void* application, std::int32_t key, std::uint64_t character, std::uint64_t repeat);
  std::uint8_t OnKeyChar(void* application, std::uint64_t character, std::uint64_t repeat, std::uint64_t more);
  static void Release(std::unique_ptr<PLH::x64Detour>& detour, std::uint64_t& trampoline, bool keyDown);

  std::unique_ptr<PLH::x64Detour> keyDownDetour_;
  std::unique_ptr<PLH::x64Detour> charDetour_;
  alignas(8) std::uint64_t keyDownTrampoline_ = 0;
  alignas(8) std::uint64_t charTrampoline_ = 0;
  std::vector<Binding> bindings_;
  bool swallowNextChar_ = false;
};

}  // namespace Hly::Input
