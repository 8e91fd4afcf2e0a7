// Values that detours pass to one another within one game call on one thread. Raised and lowered
// in balanced pairs, also when the game's call unwinds.
#pragma once

#include <cstdint>

namespace Keel::Hooks {

// Fast travel runs: the game clock does not advance on this thread.
inline thread_local std::int32_t t_timeAdvanceSuppressDepth = 0;
// Quest-added popups opened on this thread are dropped.
inline thread_local std::int32_t t_questPopupSuppressDepth = 0;
// The game is resolving the reticle over a reference on this thread (read by the sneak hooks).
inline thread_local std::int32_t t_pickpocketResolveDepth = 0;

// The puppet whose hit the game computes on this thread (it counts as sneaking undetected and as no
// combat target for that hit), and the depth of hits whose HUD messages are swallowed.
inline thread_local void* t_hitPuppet = nullptr;
inline thread_local std::int32_t t_hudSuppressDepth = 0;
// The game refreshes the sneak indicator on this thread (puppets do not light it up).
inline thread_local std::int32_t t_sneakHudDepth = 0;

// The container or barter menu whose transfer runs on this thread and the gold moved in it so far;
// the menu's transfer detour sets the menu and zeroes the gold for one transfer.
struct ContainerMenuTransfer {
  void* Menu = nullptr;
  std::int32_t PaidGold = 0;
  std::int32_t SaleGold = 0;
};
inline thread_local ContainerMenuTransfer t_containerMenuTransfer;
// The game kills an actor on this thread (its drops stay with it).
inline thread_local std::int32_t t_killActorDepth = 0;
// Items in the merchant stock transfer running on this thread.
inline thread_local std::int32_t t_merchantTransferCount = 0;

// Raises one depth for the scope's lifetime.
class DepthScope {
 public:
  explicit DepthScope(std::int32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  std::int32_t& depth_;
};

// Sets a value for the scope's lifetime and gives the previous one back, also when the call unwinds.
template <typename T>
class ValueScope {
 public:
  ValueScope(T& slot, T value) : slot_(slot), saved_(slot) { slot_ = value; }
  ~ValueScope() { slot_ = saved_; }
  ValueScope(const ValueScope&) = delete;
  ValueScope& operator=(const ValueScope&) = delete;

 private:
  T& slot_;
  T saved_;
};

// A scope around a call whose quest popup must not show; the value passes through unchanged.
inline std::uintptr_t BeginQuestPopupSuppression(std::uintptr_t value) {
  ++t_questPopupSuppressDepth;
  return value;
}
inline void EndQuestPopupSuppression(std::uintptr_t) { --t_questPopupSuppressDepth; }

}  // namespace Keel::Hooks
