#include "client/engine/detours/HookFramework.h"

#include <Windows.h>

#include <polyhook2/Detour/x64Detour.hpp>

#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"

namespace Keel::Hooks {

using Core::g_GameBase;
using Core::kLogDefault;
using Core::kLogError;
using Core::Log;

DetourHookCore::DetourHookCore(std::uint64_t offset, std::uintptr_t detour, std::uint64_t* trampolineSlot,
                               hly::WString name, bool enabled, Core::CallGuard* guard)
    : offset_(offset), detour_(detour), trampolineSlot_(trampolineSlot), name_(std::move(name)), enabled_(enabled),
      guard_(guard) {}

DetourHookCore::~DetourHookCore() {
  installed_ = false;
  ReleaseEngine();
}

void DetourHookCore::ReleaseEngine() {
  Core::CallGuard* guard = Detach();
  Release(guard == nullptr || guard->WaitQuiescent());
}

Core::CallGuard* DetourHookCore::Detach() {
  installed_ = false;
  if (!engine_) return nullptr;
  if (engine_->isHooked() && !engine_->unHook()) {
    // The jump stays in the game's code: its relay and trampoline must stay too.
    Log(kLogError, "[DetourHook] Failed to remove {}; its trampoline is left allocated.", hly::U8(name_));
    (void)engine_.release();
    engineHooked_ = false;
    left_ = true;
    Core::KeepModuleLoaded("A hook could not be removed from the game's code");
    return nullptr;
  }
  return engineHooked_ ? guard_ : nullptr;
}

void DetourHookCore::Release(bool quiet) {
  if (!engine_) return;
  // A thread still inside the detour or its trampoline keeps the trampoline alive.
  if (engineHooked_ && guard_ != nullptr && !quiet) {
    Log(kLogError, "[DetourHook] Calls still running in {} after removal; its trampoline is left allocated.", hly::U8(name_));
    (void)engine_.release();
    left_ = true;
    // The calls return through the detour's wrapper.
    Core::KeepModuleLoaded("Calls were still running in a hook after its removal");
  }
  engine_.reset();
  engineHooked_ = false;
}

void DetourHookCore::Install() {
  if (!enabled_ || installed_) return;
  if (g_GameBase == 0) {
    Log(kLogDefault, "[DetourHook] Game base not initialized");
    return;
  }
  const std::uint64_t target = g_GameBase + offset_;
  // The engine of an earlier install goes first, once no call still runs in its trampoline.
  ReleaseEngine();
  engine_ = std::make_unique<PLH::x64Detour>(target, detour_, trampolineSlot_);
  installed_ = engine_->hook();
  engineHooked_ = installed_;
  if (!installed_) Log(kLogDefault, "[DetourHook] Failed to hook at 0x{:X}", target);
}

void DetourHookCore::Uninstall() {
  if (!installed_) return;
  if (engine_) engine_->unHook();
  installed_ = false;
}

VTableHookCore::VTableHookCore(std::uint64_t slotIndex, std::uintptr_t detour, std::uint64_t* savedEntrySlot,
                               InstanceGetter getter, hly::WString name, bool enabled)
    : slotIndex_(slotIndex), detour_(detour), savedEntrySlot_(savedEntrySlot), getter_(getter),
      name_(std::move(name)), enabled_(enabled) {}

VTableHookCore::~VTableHookCore() { Uninstall(); }

void VTableHookCore::Install() {
  if (!enabled_ || installed_) return;
  void* instance = getter_ != nullptr ? getter_() : nullptr;
  if (instance == nullptr) Log(kLogDefault, "[VTableHook] Failed to get instance for {} hook.", hly::U8(name_));
  std::uint64_t* table = instance != nullptr ? *static_cast<std::uint64_t**>(instance) : nullptr;
  if (table == nullptr) {
    Log(kLogDefault, "[VTableHook] Failed to get vtable for {} hook.", hly::U8(name_));
    return;
  }
  std::uint64_t* entry = table + slotIndex_;
  *savedEntrySlot_ = *entry;
  DWORD old = 0;
  if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &old)) {
    Log(kLogDefault, "[VTableHook] Failed to change memory protection for {} hook. Error code: {}", hly::U8(name_),
        GetLastError());
    return;
  }
  *entry = detour_;
  entry_ = entry;
  // The entry now holds the detour: the hook counts as installed even if the protection cannot be
  // restored, so removal still puts the game's entry back.
  installed_ = true;
  DWORD ignored = 0;
  if (!VirtualProtect(entry, sizeof *entry, old, &ignored)) {
    Log(kLogDefault, "[VTableHook] Failed to restore memory protection for {} hook. Error code: {}", hly::U8(name_),
        GetLastError());
  }
}

void VTableHookCore::Uninstall() {
  if (!installed_ || entry_ == nullptr) return;
  DWORD old = 0;
  if (!VirtualProtect(entry_, sizeof *entry_, PAGE_READWRITE, &old)) {
    // Writing now would fault: the entry keeps leading to the detour.
    Log(kLogDefault, "[VTableHook] Failed to change memory protection for {} hook. Error code: {}", hly::U8(name_),
        GetLastError());
    Core::KeepModuleLoaded("A virtual-table entry could not be restored");
    return;
  }
  *entry_ = *savedEntrySlot_;
  DWORD ignored = 0;
  VirtualProtect(entry_, sizeof *entry_, old, &ignored);
  installed_ = false;
  entry_ = nullptr;
}

HookGroup& HookGroup::operator=(HookGroup&& other) noexcept {
  if (this != &other) {
    HookGroup* self = this;
    RemoveHooks(&self, 1);
    hooks_ = std::move(other.hooks_);
  }
  return *this;
}

HookGroup::~HookGroup() {
  HookGroup* self = this;
  RemoveHooks(&self, 1);
}

bool RemoveHooks(HookGroup* const* groups, std::size_t count) {
  // Waiting hook by hook kept the game waiting one grace period per hook (150 hooks: seconds).
  std::vector<const Core::CallGuard*> guards;
  std::vector<std::pair<DetourHookCore*, const Core::CallGuard*>> detours;
  for (std::size_t g = 0; g < count; ++g) {
    for (auto& hook : groups[g]->hooks()) {
      if (auto* detour = dynamic_cast<DetourHookCore*>(hook.get())) {
        const Core::CallGuard* guard = detour->Detach();
        if (guard != nullptr) guards.push_back(guard);
        detours.emplace_back(detour, guard);
      } else {
        hook->Uninstall();
      }
    }
  }
  const bool quiet = guards.empty() || Core::CallGuard::WaitAllQuiescent(guards.data(), guards.size());
  // After a time-out only the hooks with a call still inside keep their trampolines.
  for (auto& [detour, guard] : detours) detour->Release(quiet || guard == nullptr || guard->InFlight() == 0);
  bool gone = true;
  for (std::size_t g = 0; g < count; ++g) {
    for (auto& hook : groups[g]->hooks()) {
      if (auto* detour = dynamic_cast<DetourHookCore*>(hook.get())) {
        gone = gone && !detour->left();
      } else if (auto* entry = dynamic_cast<VTableHookCore*>(hook.get())) {
        gone = gone && !entry->installed();
      }
    }
  }
  // Front to back, as each group was filled.
  for (std::size_t g = 0; g < count; ++g) {
    for (auto& hook : groups[g]->hooks()) hook.reset();
    groups[g]->hooks().clear();
  }
  return gone;
}

void InstallHooks(HookGroup& group) {
  for (auto& hook : group.hooks()) hook->Install();
}

}  // namespace Keel::Hooks
