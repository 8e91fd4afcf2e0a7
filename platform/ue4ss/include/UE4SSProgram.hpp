// UE4SS stand-in: the loader's program object. Its memory is opaque; the client reads one byte of
// it by offset (3297), which a test sets through hly::standin::ue::SetProgramByte. Key bindings
// live here: a C++ mod's carry custom data 2 and a KeyDownEventData that the mod base class frees
// when the mod is destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include <Input/Handler.hpp>

#include "hly/platform.h"

namespace RC {

class CppUserModBase;

struct KeyDownEventData {
  // The C++ mod's own custom data; the program's custom data (2) says what custom_data2 is.
  std::uint8_t custom_data{};
  // The C++ mod that created this event.
  CppUserModBase* mod{};
};

class HLY_STANDIN_API UE4SSProgram {
 public:
  static UE4SSProgram& get_program();

  void register_keydown_event(Input::Key, const Input::EventCallbackCallable&, std::uint8_t custom_data = 0,
                              void* custom_data2 = nullptr);
  void register_keydown_event(Input::Key, const Input::Handler::ModifierKeyArray&, const Input::EventCallbackCallable&,
                              std::uint8_t custom_data = 0, void* custom_data2 = nullptr);

  // Stand-in control: the registered bindings, in order.
  struct KeyBinding {
    Input::Key key;
    Input::ModifierKeyArray modifiers;
    Input::EventCallbackCallable callback;
    std::uint8_t customData;
    void* customData2;
  };
  std::vector<KeyBinding>& KeyBindings() { return keyBindings_; }

 private:
  UE4SSProgram() = default;
  alignas(16) std::uint8_t raw_[4096] = {};
  std::vector<KeyBinding> keyBindings_;
  friend struct ProgramAccess;
};

}  // namespace RC
