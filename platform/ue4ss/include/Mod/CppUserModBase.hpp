// UE4SS stand-in: the native mod base class. Virtual slots in UE4SS's order (0 destructor,
// 1 on_update, 2 on_unreal_init, 3 on_ui_init, 4 on_program_start, 5-8 on_lua_start, 9-12
// on_lua_stop, 13 on_dll_load, 14 render_tab). Key bindings made through the object die with it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <DynamicOutput/DynamicOutput.hpp>
#include <Input/KeyDef.hpp>

namespace RC {

namespace LuaMadeSimple {
class Lua;
}

namespace Input {
using EventCallbackCallable = std::function<void()>;
using ModifierKeyArray = std::array<ModifierKey, 3>;
}  // namespace Input

class HLY_STANDIN_API CppUserModBase {
 public:
  StringType ModName;
  StringType ModVersion;
  StringType ModDescription;
  StringType ModAuthors;
  StringType ModIntendedSDKVersion;

  CppUserModBase();
  virtual ~CppUserModBase();

  virtual void on_update() {}
  virtual void on_unreal_init() {}
  virtual void on_ui_init() {}
  virtual void on_program_start() {}
  virtual void on_lua_start(StringViewType, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&,
                            std::vector<LuaMadeSimple::Lua*>&) {}
  virtual void on_lua_start(LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&,
                            std::vector<LuaMadeSimple::Lua*>&) {}
  virtual void on_lua_start(StringViewType, LuaMadeSimple::Lua&) {}
  virtual void on_lua_start(LuaMadeSimple::Lua&) {}
  virtual void on_lua_stop(StringViewType, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&,
                           std::vector<LuaMadeSimple::Lua*>&) {}
  virtual void on_lua_stop(LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&,
                           std::vector<LuaMadeSimple::Lua*>&) {}
  virtual void on_lua_stop(StringViewType, LuaMadeSimple::Lua&) {}
  virtual void on_lua_stop(LuaMadeSimple::Lua&) {}
  virtual void on_dll_load(StringViewType) {}
  virtual void render_tab() {}

  void register_keydown_event(Input::Key key, const Input::EventCallbackCallable& callback, std::uint8_t customData = 0);
  // The second custom value is the caller's; the loader keeps it with the binding.
  void register_keydown_event(Input::Key key, const Input::ModifierKeyArray& modifiers,
                              const Input::EventCallbackCallable& callback, std::uint8_t customData = 0,
                              void* customData2 = nullptr);

  struct KeyBinding {
    Input::Key key;
    Input::ModifierKeyArray modifiers;
    Input::EventCallbackCallable callback;
    std::uint8_t customData;
    void* customData2;
  };
  const std::vector<KeyBinding>& KeyBindings() const { return keyBindings_; }

 private:
  std::vector<KeyBinding> keyBindings_;
};

}  // namespace RC
