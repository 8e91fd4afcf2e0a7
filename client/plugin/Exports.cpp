/*
 * Carries calls from the managed side into native code, log text to the loader's output devices
 * and nicknames to the PlayerNicknames singleton, and stops C++ exceptions at that boundary.
 */
#include "client/plugin/PluginApi.h"

#include <DynamicOutput/DynamicOutput.hpp>

#include "client/engine/detours/PlayerNicknames.h"

HLY_EXPORT void LogMessage(std::int32_t level, const hly_wchar* text) {
  if (text == nullptr || level == 2) return;
  try {
    const RC::StringViewType view(text);
    for (const auto& device : RC::Output::DefaultTargets::get_default_devices_ref()) {
      // Only devices that take an optional argument see the level.
      if (device->has_optional_arg()) {
        device->receive_with_optional_arg(view, level);
      } else {
        device->receive(view);
      }
    }
  } catch (...) {
    // Never towards the managed caller.
  }
}

HLY_EXPORT void SetPlayerNickname(std::int32_t key, const char* name) {
  try {
    Keel::Hooks::PlayerNicknames::Instance().Set(key, name);
  } catch (...) {
    // Never towards the managed caller.
  }
}
