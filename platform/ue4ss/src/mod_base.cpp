/*
 * Ties key bindings to the mod that made them. A mod registers through its base class, which
 * stores the binding in the program-wide list with customData 2 and a heap-allocated
 * KeyDownEventData naming the mod. The destructor and KeyBindingsOf both pick out a mod's bindings
 * by that pair. The list is changed and read here without a lock.
 */
#include <Mod/CppUserModBase.hpp>
#include <UE4SSProgram.hpp>

#include <algorithm>

#include "hly/standin/ue4ss.h"

namespace RC {

CppUserModBase::CppUserModBase() = default;

// As the loader's own: the bindings this mod made go, and their event data with them; bindings of
// other mods or of scripts stay.
CppUserModBase::~CppUserModBase() {
  auto& bindings = UE4SSProgram::get_program().KeyBindings();
  std::erase_if(bindings, [this](const UE4SSProgram::KeyBinding& binding) {
    auto* data = static_cast<KeyDownEventData*>(binding.customData2);
    // The tag is tested before data is dereferenced, because under any other customData value the
    // pointer may be of another type.
    if (binding.customData != 2 || data == nullptr || data->mod != this) return false;
    delete data;
    return true;
  });
}

void CppUserModBase::register_keydown_event(Input::Key key, const Input::EventCallbackCallable& callback,
                                            std::uint8_t customData) {
  // The caller's customData travels inside the event data, since the binding's own field carries
  // the tag 2. The destructor of this mod deletes the allocation.
  UE4SSProgram::get_program().register_keydown_event(key, callback, 2, new KeyDownEventData{customData, this});
}
void CppUserModBase::register_keydown_event(Input::Key key, const Input::Handler::ModifierKeyArray& modifiers,
                                            const Input::EventCallbackCallable& callback, std::uint8_t customData) {
  UE4SSProgram::get_program().register_keydown_event(key, modifiers, callback, 2,
                                                     new KeyDownEventData{customData, this});
}

void UE4SSProgram::register_keydown_event(Input::Key key, const Input::EventCallbackCallable& callback,
                                          std::uint8_t customData, void* customData2) {
  // An empty modifier array marks a binding without modifiers.
  keyBindings_.push_back({key, Input::ModifierKeyArray{}, callback, customData, customData2});
}
void UE4SSProgram::register_keydown_event(Input::Key key, const Input::Handler::ModifierKeyArray& modifiers,
                                          const Input::EventCallbackCallable& callback, std::uint8_t customData,
                                          void* customData2) {
  keyBindings_.push_back({key, modifiers, callback, customData, customData2});
}

}  // namespace RC

namespace hly::standin::ue {

// Returns copies, but their customData2 still points at event data that dies with the mod.
std::vector<RC::UE4SSProgram::KeyBinding> KeyBindingsOf(const RC::CppUserModBase* mod) {
  std::vector<RC::UE4SSProgram::KeyBinding> out;
  for (const auto& binding : RC::UE4SSProgram::get_program().KeyBindings()) {
    const auto* data = static_cast<const RC::KeyDownEventData*>(binding.customData2);
    if (binding.customData == 2 && data != nullptr && data->mod == mod) out.push_back(binding);
  }
  return out;
}

}  // namespace hly::standin::ue
