/*
 * Pins the module that contains this code, using one process-wide flag so that the pin and its log
 * line happen once.
 */
#include "client/core/ModulePin.h"

#include <Windows.h>

#include <atomic>

#include "client/core/Log.h"

namespace Keel::Core {

namespace {
std::atomic<bool> g_kept{false};
}  // namespace

void KeepModuleLoaded(const char* why) noexcept {
  if (g_kept.exchange(true, std::memory_order_acq_rel)) return;
  HMODULE self = nullptr;
  // Looked up by an address inside this copy, so no file name is needed and another loaded copy is
  // not pinned instead.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&KeepModuleLoaded), &self);
  try {
    Log(kLogDefault, "[CorvaleMp] {}; this copy of the plug-in stays loaded.", why != nullptr ? why : "code still reachable");
  } catch (...) {
  }
}

bool ModuleKeptLoaded() noexcept { return g_kept.load(std::memory_order_acquire); }

void ForgetModuleKeptForTesting() noexcept { g_kept.store(false, std::memory_order_release); }

}  // namespace Keel::Core
