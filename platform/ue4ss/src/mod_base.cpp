#include <Mod/CppUserModBase.hpp>

namespace RC {

CppUserModBase::CppUserModBase() = default;
CppUserModBase::~CppUserModBase() = default;

void CppUserModBase::register_keydown_event(Input::Key key, const Input::EventCallbackCallable& callback,
                                            std::uint8_t customData) {
  keyBindings_.push_back({key, {Input::MOD_NONE, Input::MOD_NONE, Input::MOD_NONE}, callback, customData, nullptr});
}
void CppUserModBase::register_keydown_event(Input::Key key, const Input::ModifierKeyArray& modifiers,
                                            const Input::EventCallbackCallable& callback, std::uint8_t customData,
                                            void* customData2) {
  keyBindings_.push_back({key, modifiers, callback, customData, customData2});
}

}  // namespace RC
