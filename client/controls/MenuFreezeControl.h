// Keeps the world alive behind the game's menus: undoes, every frame, what the game did to stop it
// (rendering off, players-only, time dilation), and shows a live picture of the world as the menu's
// backdrop through a scene capture on the last gameplay camera. Game thread only.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "hly/platform.h"

namespace RC::Unreal {
class UObject;
class UFunction;
}
namespace Brig::Unreal {
class UFunctionCaller;
class FPropertyAccessor;
}

namespace Keel::Control {

class MenuFreezeControl final : public Contract::MenuFreezeControl {
 public:
  MenuFreezeControl(Brig::Unreal::UFunctionCaller& functions, Brig::Unreal::FPropertyAccessor& properties);

  void Restore(bool loading) override;
  bool TryGetCachedView(double* location) override;
  bool ResetBackgroundImage(UObject* widget) override;
  void KeepBackdropOnScreenshotSwap(UObject* widget) override;
  void SetNiagaraCulling(UObject* worldContext, bool on);
  void SetBrushResourceObject(UObject* image, UObject* object);

  bool HasPreview() const { return capture_ != nullptr; }

 private:
  void TearDownPreview(UObject* worldContext);
  void UpdatePreview(UObject* worldContext);
  void CacheGameplayView(UObject* worldContext);
  RC::Unreal::UFunction* Function(const hly_wchar* path);
  // Calls a script function on an object (a library's default object when target is null); false
  // when either is missing or the call threw (logged).
  bool Invoke(UObject* target, const hly_wchar* path, void* params);
  UObject* PlayerController(UObject* worldContext);

  Brig::Unreal::UFunctionCaller& functions_;
  Brig::Unreal::FPropertyAccessor& properties_;
  UObject* camera_ = nullptr;
  UObject* capture_ = nullptr;
  UObject* renderTarget_ = nullptr;
  std::vector<std::pair<UObject*, UObject*>> backgrounds_;  // {widget, its image}
  float fieldOfView_ = 0;
  double cameraLocation_[3] = {};
  bool hasCachedView_ = false;
  bool noCameraLogged_ = false;
  bool blurDisabled_ = false;
  std::int32_t lastNoBackdropMenu_ = 0;
  std::map<const hly_wchar*, RC::Unreal::UFunction*> functionsByPath_;
};

}  // namespace Keel::Control
