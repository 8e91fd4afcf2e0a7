// Where the game session stands: loads, gameplay, the area join; and the state that lives for one
// session only, re-created at every reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "hly/text.h"

namespace Keel::Core {
class KsrThreadGate;
}
namespace Keel::UI {
class WidgetManager;
}
namespace Hly {
class HalyardCefBridge;
}
namespace Hly::State {
class CorvaleMpEntityActorState;
}
namespace Hly::ECS::Managers {
class AreaManager;
}

namespace Keel::Control {

// A flag raised by the game flow; its owner takes it (reads and clears it in one exchange).
inline bool TakeFlag(std::uint8_t* flag) noexcept {
  return flag != nullptr && std::atomic_ref<std::uint8_t>(*flag).exchange(0) != 0;
}

class GameFlowControl final : public Contract::GameFlowControl {
 public:
  struct NativeBinding {
    void* Context;
    void (*RegisterKsrSessionReset)(void* context, void (*callback)()) noexcept;
  };
  static_assert(sizeof(NativeBinding) == 16);

  GameFlowControl(Core::KsrThreadGate& gate, Hly::State::CorvaleMpEntityActorState& actors,
                  Contract::MenuFreezeControl& menuFreeze, Hly::ECS::Managers::AreaManager& areas,
                  UI::WidgetManager& widgets, Hly::HalyardCefBridge& overlay);
  ~GameFlowControl() override;
  GameFlowControl(const GameFlowControl&) = delete;
  GameFlowControl& operator=(const GameFlowControl&) = delete;

  bool IsInGameplay() override;
  bool IsLoading() override { return loading_.load() != 0; }
  void OnLoadFinished() override;
  void OnLoadStarted() override;
  void RegisterLoadStartedOnKsrThread(std::function<void()> callback) override;
  void SetAreaName(hly::WString name) override;
  void TryJoinArea() override;
  void RegisterKsrSessionReset(std::function<void()> callback) override;
  std::uint8_t* CreateSessionResetFlag() override;
  std::uint8_t* CreateLoadFlag() override;

  // Once per engine tick on the game thread.
  void OnFrame();
  void GetNativeBinding(NativeBinding& out) noexcept;
  // The level name for an exterior cell; "L_PersistentDungeon-<cell id, hex>" for an interior one.
  hly::WString BuildAreaName(bool worldSpace, std::uint32_t cellId) const;

 private:
  static void RegisterFromManaged(void* context, void (*callback)()) noexcept;
  // The resets replace state that KSR jobs use: they run between drains, never beside one.
  void RunSessionResets();
  static void RaiseAll(const std::vector<std::unique_ptr<std::uint8_t>>& flags);

  Core::KsrThreadGate& gate_;
  Hly::State::CorvaleMpEntityActorState& actors_;
  Contract::MenuFreezeControl& menuFreeze_;
  Hly::ECS::Managers::AreaManager& areas_;
  UI::WidgetManager& widgets_;
  Hly::HalyardCefBridge& overlay_;
  std::vector<std::unique_ptr<std::uint8_t>> sessionResetFlags_;
  std::vector<std::unique_ptr<std::uint8_t>> loadFlags_;
  std::vector<std::function<void()>> loadStartedCallbacks_;
  std::vector<std::function<void()>> sessionResetCallbacks_;
  bool wasInGameplay_ = false;
  std::atomic<std::uint8_t> loading_{0};
  mutable std::shared_mutex areaNameLock_;
  hly::WString areaName_;
  bool areaJoinPending_ = false;
  bool deferralLogged_ = false;
};

// A value that lives for one game session: at every session reset the on-reset callback (when set)
// sees the old value, then the value starts afresh. The reset runs between KSR drains.
template <class T>
class KsrSessionScoped {
 public:
  explicit KsrSessionScoped(Contract::GameFlowControl& flow, std::function<void(T&)> onReset = {})
      : onReset_(std::move(onReset)) {
    flow.RegisterKsrSessionReset([this] { Reset(); });
  }
  KsrSessionScoped(const KsrSessionScoped&) = delete;
  KsrSessionScoped& operator=(const KsrSessionScoped&) = delete;

  T& Get() noexcept { return value_; }
  const T& Get() const noexcept { return value_; }

 private:
  void Reset() {
    if (onReset_) onReset_(value_);
    value_ = T();
  }
  std::function<void(T&)> onReset_;
  T value_{};
};

}  // namespace Keel::Control
