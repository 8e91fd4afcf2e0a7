// The sleep/wait menu's Wait button becomes a group time-skip request: the target clock and the
// cached answer to "is this call the Wait button".
#pragma once

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <unordered_map>

namespace Brig::Unreal {
class FPropertyAccessor;
class UFunctionCaller;
}  // namespace Brig::Unreal
namespace Keel {
class ProcessEventCallbackRegistry;
}
namespace Keel::Control::Contract {
class TimeControl;
}
namespace Keel::GameEvents {
class NativeMappedEventManager;
}

namespace Keel::Hooks {

struct WaitTarget {
  float hour;  // 0 to under 24
  float days;
};

// `hours` waited from `gameHour` on day `daysPassed`, in single precision as the game keeps it.
WaitTarget ComputeWaitTarget(std::int32_t hours, float gameHour, float daysPassed);

// Verdicts per (class name, function name): the same function name on another class may be
// another button. Game thread only.
class WaitButtonVerdicts {
 public:
  template <typename Compute>
  bool Lookup(std::uint32_t classNameIndex, std::uint32_t functionNameIndex, Compute&& compute) {
    const std::uint64_t key = (static_cast<std::uint64_t>(classNameIndex) << 32) | functionNameIndex;
    const auto it = verdicts_.find(key);
    if (it != verdicts_.end()) return it->second;
    const bool verdict = compute();
    verdicts_.emplace(key, verdict);
    return verdict;
  }
  void Clear() { verdicts_.clear(); }

 private:
  std::unordered_map<std::uint64_t, bool> verdicts_;
};

// Closes the sleep/wait menu when its Wait button is pressed and asks the group for the time skip
// instead. Registered after every ProcessEvent from construction until Stop. Game thread.
class SleepWaitHook {
 public:
  SleepWaitHook(ProcessEventCallbackRegistry& callbacks, Control::Contract::TimeControl& time,
                GameEvents::NativeMappedEventManager& events, Brig::Unreal::FPropertyAccessor& properties,
                Brig::Unreal::UFunctionCaller& functions);
  ~SleepWaitHook();
  SleepWaitHook(const SleepWaitHook&) = delete;
  SleepWaitHook& operator=(const SleepWaitHook&) = delete;

  void Stop();
  void OnProcessEvent(RC::Unreal::UObject* object, RC::Unreal::UFunction* function);

 private:
  bool IsWaitButton(RC::Unreal::UObject* object, RC::Unreal::UFunction* function);
  void RequestGroupWait(RC::Unreal::UObject* menu);

  ProcessEventCallbackRegistry& callbacks_;
  Control::Contract::TimeControl& time_;
  GameEvents::NativeMappedEventManager& events_;
  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  std::uint32_t callbackId_ = 0;
  WaitButtonVerdicts verdicts_;
  bool menuClassKnown_ = false;
  std::uint32_t menuClassIndex_ = 0;
};

}  // namespace Keel::Hooks
