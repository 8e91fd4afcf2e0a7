// Hook objects: a detour of a game function (DetourHook) or one replaced virtual-table entry
// (VTableHook), collected in groups that a builder fills and the composition root installs.
//
// Every detour runs inside a call guard entered by a wrapper generated here, so removal can wait
// until no thread is inside the detour or its trampoline before the trampoline is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "client/core/CallGuard.h"
#include "hly/platform.h"
#include "hly/text.h"

namespace PLH {
class x64Detour;
}

namespace Keel::Hooks {

class HookBase {
 public:
  virtual ~HookBase() = default;
  virtual void Install() = 0;
  virtual void Uninstall() = 0;
};

// The parts of DetourHook that do not depend on the function type.
class DetourHookCore : public HookBase {
 public:
  DetourHookCore(std::uint64_t offset, std::uintptr_t detour, std::uint64_t* trampolineSlot, hly::WString name,
                 bool enabled, Core::CallGuard* guard);
  ~DetourHookCore() override;
  void Install() override;
  void Uninstall() override;

  bool installed() const { return installed_; }
  bool enabled() const { return enabled_; }
  std::uint64_t offset() const { return offset_; }
  const hly::WString& name() const { return name_; }
  // The removal left the jump or the trampoline in place (the module is then kept loaded).
  bool left() const { return left_; }

  // Removal in two halves, so that many hooks share one wait: Detach restores the target and gives
  // the guard to wait for (null when nothing is to be freed); Release frees the engine, or leaks it
  // with a line when `quiet` is false.
  Core::CallGuard* Detach();
  void Release(bool quiet);

 private:
  // Both halves for this hook alone.
  void ReleaseEngine();

  std::uint64_t offset_;
  std::uintptr_t detour_;
  std::uint64_t* trampolineSlot_;
  hly::WString name_;
  bool enabled_;
  bool installed_ = false;
  std::unique_ptr<PLH::x64Detour> engine_;
  bool engineHooked_ = false;  // the engine patched the target once, so calls may still use it
  bool left_ = false;
  Core::CallGuard* guard_;
};

template <typename F>
class DetourHook final : public DetourHookCore {
  static_assert(std::is_pointer_v<F> && sizeof(F) == sizeof(std::uint64_t));

 public:
  DetourHook(std::uint64_t offset, F detour, F* trampolineSlot, hly::WString name, bool enabled,
             Core::CallGuard* guard = nullptr)
      : DetourHookCore(offset, reinterpret_cast<std::uintptr_t>(detour), reinterpret_cast<std::uint64_t*>(trampolineSlot),
                       std::move(name), enabled, guard) {}
};

// The generated wrapper: same signature as the detour, counts the call in the detour's guard.
template <auto Detour, typename F = decltype(Detour)>
struct Guarded;
template <auto Detour, typename R, typename... A>
struct Guarded<Detour, R(GAME_CALL*)(A...)> {
  static inline Core::CallGuard guard;
  // Enter and Leave without a scope object: an unwinding cleanup would call the runtime's unwinder,
  // and calling out of the game's convention costs every call the saving of the registers the
  // game's convention keeps. A detour that throws into the game leaves its call counted, which
  // can only make removal wait longer and keep the trampoline.
  static R GAME_CALL Call(A... args) {
    Core::CallGuardDetail::ThreadStack* stack = guard.Enter();
    if constexpr (std::is_void_v<R>) {
      Detour(args...);
      guard.Leave(stack);
    } else {
      R result = Detour(args...);
      guard.Leave(stack);
      return result;
    }
  }
  static constexpr auto Entry = &Call;
};
// A variadic call cannot be forwarded through a wrapper: the detour is its own entry and opens its
// guard first thing with `DetourScope<&Detour>` (the grace period covers the instructions before).
template <auto Detour, typename R, typename... A>
struct Guarded<Detour, R(GAME_CALL*)(A..., ...)> {
  static inline Core::CallGuard guard;
  static constexpr auto Entry = Detour;
};
template <auto Detour>
class DetourScope {
 public:
  DetourScope() noexcept : scope_(Guarded<Detour>::guard) {}

 private:
  Core::CallGuard::Scope scope_;
};

// Shared by VTableHook instances.
class VTableHookCore : public HookBase {
 public:
  using InstanceGetter = void* (*)();
  VTableHookCore(std::uint64_t slotIndex, std::uintptr_t detour, std::uint64_t* savedEntrySlot, InstanceGetter getter,
                 hly::WString name, bool enabled);
  ~VTableHookCore() override;
  void Install() override;
  void Uninstall() override;
  bool installed() const { return installed_; }

 private:
  std::uint64_t slotIndex_;
  std::uintptr_t detour_;
  std::uint64_t* savedEntrySlot_;
  InstanceGetter getter_;
  hly::WString name_;
  bool enabled_;
  bool installed_ = false;
  // The entry written at install: removal restores through it even when no instance is found then.
  std::uint64_t* entry_ = nullptr;
};

template <typename F>
class VTableHook final : public VTableHookCore {
 public:
  VTableHook(std::uint64_t slotIndex, F detour, F* savedEntrySlot, InstanceGetter getter, hly::WString name,
             bool enabled)
      : VTableHookCore(slotIndex, reinterpret_cast<std::uintptr_t>(detour),
                       reinterpret_cast<std::uint64_t*>(savedEntrySlot), getter, std::move(name), enabled) {}
};

class HookGroup {
 public:
  HookGroup() = default;
  HookGroup(HookGroup&&) noexcept = default;
  HookGroup& operator=(HookGroup&&) noexcept;
  ~HookGroup();

  // The detour is a compile-time argument so that its call guard is generated with it.
  template <auto Detour>
  void AddDetourHook(std::uint64_t offset, decltype(Detour)* trampolineSlot, hly::WString name, bool enabled) {
    using G = Guarded<Detour>;
    Append(std::make_unique<DetourHook<decltype(Detour)>>(offset, G::Entry, trampolineSlot, std::move(name), enabled,
                                                         &G::guard));
  }
  template <typename F>
  void AddVTableHook(std::uint64_t slotIndex, F detour, F* savedEntrySlot, VTableHookCore::InstanceGetter getter,
                     hly::WString name, bool enabled) {
    Append(std::make_unique<VTableHook<F>>(slotIndex, detour, savedEntrySlot, getter, std::move(name), enabled));
  }
  void Append(std::unique_ptr<HookBase> hook) { hooks_.push_back(std::move(hook)); }

  std::size_t size() const { return hooks_.size(); }
  HookBase& at(std::size_t i) { return *hooks_.at(i); }
  std::vector<std::unique_ptr<HookBase>>& hooks() { return hooks_; }

 private:
  std::vector<std::unique_ptr<HookBase>> hooks_;
};

void InstallHooks(HookGroup& group);
// Removes every hook of the groups (each front to back, groups in the order given), waits once for
// the calls still inside any of them, then frees their trampolines; the groups are left empty.
// False when a jump, an entry or a trampoline still in use stayed behind (the module is kept loaded):
// what those detours read must then stay too.
bool RemoveHooks(HookGroup* const* groups, std::size_t count);

}  // namespace Keel::Hooks
