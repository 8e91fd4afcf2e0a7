// Key bindings for the managed client: through the loader's key-down events, or (source 1) through
// the Slate key hook, which reports only the presses the user interface left unhandled.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/engine/input/SlateKeysHook.h"

namespace RC {
class CppUserModBase;
}

namespace Hly::Input {

// 1: the Slate key hook; any other value: the loader's key-down events.
enum KeySource : std::uint32_t { KeySourceLoader = 0, KeySourceSlate = 1 };

class CorvaleInputHandler {
 public:
  // The managed client's block of the native table (offset 208).
  struct NativeBinding {
    void* Context;
    void (*RegisterKeydownEvent)(void* context, std::uint32_t key, std::uint32_t modifiers, std::uint32_t source,
                                 KeyCallback callback);
    std::uint8_t (*ProgramFlag)();
  };
  static_assert(sizeof(NativeBinding) == 24);

  explicit CorvaleInputHandler(SlateKeysHook* slateKeys) : slateKeys_(slateKeys) {}
  CorvaleInputHandler(const CorvaleInputHandler&) = delete;
  CorvaleInputHandler& operator=(const CorvaleInputHandler&) = delete;

  // Start-up stores the loader's mod object before the managed client can bind keys.
  void SetModObject(RC::CppUserModBase* mod) { mod_ = mod; }
  RC::CppUserModBase* ModObject() const { return mod_; }

  // The key is an 8-bit virtual-key code; modifiers a mask of ModifierKey. A null callback binds
  // nothing.
  void RegisterKeydownEvent(std::uint32_t key, std::uint32_t modifiers, std::uint32_t source, KeyCallback callback);
  void GetNativeBinding(NativeBinding& out);

 private:
  SlateKeysHook* slateKeys_;
  RC::CppUserModBase* mod_ = nullptr;
};

}  // namespace Hly::Input
