/*
 * Turns a press of the menu's wait button into a request to the group, without changing the clock
 * itself. Each finished ProcessEvent goes to the verdict cache, which runs the name test only for
 * a class and function pair it has not met. On a match the chosen hours are read, the target time
 * is computed, the menu is cancelled and the request event is sent.
 */
#include <Unreal/UClass.hpp>

#include <string>

#include "client/contracts/ControlContracts.h"
#include "client/core/Log.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/SleepWait.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Keel::Hooks {

SleepWaitHook::SleepWaitHook(ProcessEventCallbackRegistry& callbacks, Control::Contract::TimeControl& time,
                             GameEvents::NativeMappedEventManager& events, Brig::Unreal::FPropertyAccessor& properties,
                             Brig::Unreal::UFunctionCaller& functions)
    : callbacks_(callbacks), time_(time), events_(events), properties_(properties), functions_(functions) {
  callbackId_ = callbacks_.AddPostCallback(
      [this](RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void*) { OnProcessEvent(object, function); });
  Core::Log(Core::kLogDefault, "[SleepWaitHook] installed.");
}

SleepWaitHook::~SleepWaitHook() { Stop(); }

void SleepWaitHook::Stop() {
  // Id 0 stands for no subscription, so the destructor can call this again after an explicit Stop.
  if (callbackId_ != 0) callbacks_.RemovePostCallback(callbackId_);
  callbackId_ = 0;
  verdicts_.Clear();
}

void SleepWaitHook::OnProcessEvent(RC::Unreal::UObject* object, RC::Unreal::UFunction* function) {
  if (object == nullptr || function == nullptr) return;
  const RC::Unreal::UClass* cls = object->GetClassPrivate();
  const std::uint32_t classIndex = cls != nullptr ? cls->GetNamePrivate().GetComparisonIndex() : 0;
  // Per class and function: the same function name on another widget may be another button.
  if (!verdicts_.Lookup(classIndex, function->GetNamePrivate().GetComparisonIndex(),
                        [&] { return IsWaitButton(object, function); })) {
    return;
  }
  RequestGroupWait(object);
}

bool SleepWaitHook::IsWaitButton(RC::Unreal::UObject* object, RC::Unreal::UFunction* function) {
  if (!menuClassKnown_) {
    menuClassIndex_ = RC::Unreal::FName(HLY_W("WBP_ModernMenu_SleepWait_C"), RC::Unreal::FNAME_Add).GetComparisonIndex();
    menuClassKnown_ = true;
  }
  const RC::Unreal::UClass* cls = object->GetClassPrivate();
  // Comparing the class index first means that a function name is turned into text only for this
  // menu.
  if (cls == nullptr || cls->GetNamePrivate().GetComparisonIndex() != menuClassIndex_) return false;
  const auto name = function->GetNamePrivate().ToString();
  // The text may stand anywhere in the function name; it is 11 characters long, so shorter names
  // are ruled out without a search.
  return name.size() >= 11 && name.find(HLY_W("Wait_Button")) != decltype(name)::npos;
}

void SleepWaitHook::RequestGroupWait(RC::Unreal::UObject* menu) {
  const auto* selected = static_cast<const std::int32_t*>(properties_.GetValuePtr(menu, HLY_W("SelectedValue")));
  // With no readable value, or none above zero, nothing is requested and the menu stays open.
  if (selected == nullptr || *selected <= 0) return;
  const std::int32_t hours = *selected;
  const Control::TimeValues now = time_.GetTime();
  const WaitTarget target = ComputeWaitTarget(hours, now.Hour, now.DaysPassed);
  // The menu is closed through its own cancel function. That name does not contain the wait
  // button's text, so handling it here cannot start a second request.
  functions_.Call(menu, HLY_W("OnCancelClicked"));
  Core::Log(Core::kLogDefault,
            "[SleepWaitHook] Wait requested for {}h (target gameHour={} days={}). Awaiting group gate.", hours,
            target.hour, target.days);
  // The request carries the finished target time rather than the number of hours, along with the
  // time scale read before the menu closed.
  GameEvents::GroupTimeSkipRequestEvent request{target.hour, target.days, now.TimeScale};
  events_.NotifyEcsIfApplicableNoCtx(
      static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<GameEvents::GroupTimeSkipRequestEvent>),
      &request);
}

}  // namespace Keel::Hooks
