// UE4SS stand-in: the native mod base class. Virtual slots in UE4SS's order (0 destructor,
// 1 on_update, 2 on_unreal_init, 3 on_ui_init, 4 on_program_start, 5-8 on_lua_start, 9-12
// on_lua_stop, 13 on_dll_load, 14 render_tab).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <DynamicOutput/DynamicOutput.hpp>
#include <Input/Handler.hpp>

namespace RC {

namespace LuaMadeSimple {
class Lua;
}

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

  // Bindings made through the object are the program's, with custom data 2 and a KeyDownEventData
  // naming this mod; the destructor removes them and frees their data.
 protected:
  void register_keydown_event(Input::Key key, const Input::EventCallbackCallable& callback, std::uint8_t customData = 0);
  void register_keydown_event(Input::Key key, const Input::Handler::ModifierKeyArray& modifiers,
                              const Input::EventCallbackCallable& callback, std::uint8_t customData = 0);
};

}  // namespace RC
