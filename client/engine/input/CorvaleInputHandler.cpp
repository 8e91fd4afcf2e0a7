#include "client/engine/input/CorvaleInputHandler.h"

#include <Mod/CppUserModBase.hpp>
#include <UE4SSProgram.hpp>

#include "client/core/Log.h"

namespace Hly::Input {

namespace {

void RegisterKeyThunk(void* context, std::uint32_t key, std::uint32_t modifiers, std::uint32_t source,
                   KeyCallback callback) {
  try {
    static_cast<CorvaleInputHandler*>(context)->RegisterKeydownEvent(key, modifiers, source, callback);
  } catch (const std::exception& e) {
    Keel::Core::Log(Keel::Core::kLogError, "[Input] Key binding failed: {}", e.what());
  } catch (...) {
    Keel::Core::Log(Keel::Core::kLogError, "[Input] Key binding failed.");
  }
}

// The loader's one-byte flag, as the loader keeps it.
std::uint8_t ProgramFlagThunk() {
  return reinterpret_cast<const std::uint8_t*>(&RC::UE4SSProgram::get_program())[3297];
}

}  // namespace

void CorvaleInputHandler::RegisterKeydownEvent(std::uint32_t key, std::uint32_t modifiers, std::uint32_t source,
                                               KeyCallback callback) {
  const auto code = static_cast<std::uint8_t>(key);
  const auto mask = static_cast<std::uint8_t>(modifiers);
  if (source == KeySourceSlate) {
    if (slateKeys_ != nullptr) slateKeys_->AddBinding(code, mask, callback);
    return;
  }
  if (callback == nullptr) return;
  if (mod_ == nullptr) {
    Keel::Core::Log(Keel::Core::kLogError, "[Input] A key binding on key {} came before the mod object was stored; it is dropped.",
                    code);
    return;
  }
  // The modifiers fill the loader's list from its front, the rest left empty: a list that began
  // with empty entries would let the binding fire without its modifiers.
  RC::Input::Handler::ModifierKeyArray list{};
  std::size_t next = 0;
  if ((mask & ModifierAlt) != 0) list[next++] = RC::Input::ALT;
  if ((mask & ModifierControl) != 0) list[next++] = RC::Input::CONTROL;
  if ((mask & ModifierShift) != 0) list[next++] = RC::Input::SHIFT;
  // Custom data 2: the record names the mod, whose destructor removes the binding and frees it.
  RC::UE4SSProgram::get_program().register_keydown_event(static_cast<RC::Input::Key>(code), list,
                                                         [callback] { (void)callback(); }, 2,
                                                         new RC::KeyDownEventData{0, mod_});
}

void CorvaleInputHandler::GetNativeBinding(NativeBinding& out) {
  out.Context = this;
  out.RegisterKeydownEvent = &RegisterKeyThunk;
  out.ProgramFlag = &ProgramFlagThunk;
}

}  // namespace Hly::Input
