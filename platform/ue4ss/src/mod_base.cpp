#include <Mod/CppUserModBase.hpp>

namespace RC {

CppUserModBase::CppUserModBase() = default;
CppUserModBase::~CppUserModBase() = default;

void CppUserModBase::register_keydown_event(Input::Key key, const Input::EventCallbackCallable& callback,
                                            std::uint8_t customData) {
  keyBindings_.push_back({key, {Input::MOD_NONE, Input::MOD_NONE, Input::MOD_NONE}, callback, customData});
}
void CppUserModBase::register_keydown_event(Input::Key key, const Input::ModifierKeyArray& modifiers,
                                            const Input::EventCallbackCallable& callback, std::uint8_t customData) {
  keyBindings_.push_back({key, modifiers, callback, customData});
}

}  // namespace RC
