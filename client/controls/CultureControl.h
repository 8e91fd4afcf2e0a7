// Keeps the managed client's culture equal to the game's current Unreal culture: read once at
// start-up, then handed every culture the game switches to. Game thread only.
#pragma once

#include <DotNetLoader.h>
#include <Unreal/UObject.hpp>

#include "client/contracts/ControlContracts.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control {

class CultureControl final : public Contract::CultureControl {
 public:
  CultureControl(Brig::Unreal::UFunctionCaller& functions, const DotNetLoader& loader);

  // Empty when the function, its object or the call fails (logged).
  RC::StringType GetCurrentCulture();
  void SyncCulture() { ApplyCulture(GetCurrentCulture()); }
  // Also the culture hook's call, each time the game switches its culture.
  void ApplyCulture(const RC::StringType& name) override;

  // The process-wide lookup of the game's culture function.
  static void ForgetProcessCacheForTesting();

 private:
  using SetCultureFn = void (*)(const hly_wchar* name);
  Brig::Unreal::UFunctionCaller& functions_;
  const DotNetLoader& loader_;
  SetCultureFn setCulture_ = nullptr;
};

}  // namespace Keel::Control
