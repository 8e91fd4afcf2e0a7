/*
 * Undoes a menu's freeze of the world in passes of Restore and feeds the menu backdrop from a
 * scene capture. A pass while the game runs remembers the view target, its location and field of
 * view and removes any leftover capture. A pass while it is frozen turns rendering and time back
 * on, then builds the capture once on the remembered actor. A running pass therefore has to come
 * before a frozen one, or there is no actor to attach to.
 */
#include "client/controls/MenuFreezeControl.h"

#include <Unreal/Core/Containers/Array.hpp>
#include <Unreal/FString.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>

#include <cstring>
#include <exception>
#include <string>

#include "client/core/Log.h"
#include "client/engine/detours/MenuFreeze.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
using RC::Unreal::FName;
using RC::Unreal::FString;
using RC::Unreal::TArray;
using RC::Unreal::UFunction;

const Game::GameGlobal<void*> kFreezePlayer{Game::Offsets::PlayerCharacter};
const Game::GameFn<std::int32_t()> kCurrentMenuId{Game::Offsets::CurrentMenuId};
// The offsets below are raw byte positions, so they hold for one object layout only. These first
// two are hops: player + 0x48 holds the link, link + 0x08 holds the engine object.
constexpr std::size_t kPlayerUnrealLink = 0x48;
constexpr std::size_t kLinkObject = 0x08;
constexpr std::size_t kWorldFlags = 0x13D;
// Two bits, binary 1100, cleared together: a flags byte of 0x4D becomes 0x41 and the other six
// bits keep their values.
constexpr std::uint8_t kPlayersOnly = 0x0C;
constexpr std::size_t kLevelWorldSettings = 0x2A0;
constexpr std::size_t kCinematicDilation = 0x3CC;
constexpr std::size_t kDemoPlayDilation = 0x3D0;
constexpr std::size_t kBackgroundImage = 0x420;

// T sets how many bytes are written, so callers spell it out: the literal 2 passed for a one-byte
// field would otherwise be an int and overwrite the three bytes after it.
template <class T>
void PutAt(void* object, std::size_t offset, const T& value) {
  std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
}

// Climbs the superclass chain, so a derived class matches too; the object must not be null.
bool ClassNamed(const UObject* object, const hly_wchar* name) {
  for (const RC::Unreal::UClass* cls = object->GetClassPrivate(); cls != nullptr; cls = cls->GetSuperClass()) {
    if (cls->GetName() == name) return true;
  }
  return false;
}
// The object itself or the first of its outers whose class is (or derives from) the named one.
UObject* SelfOrOuter(UObject* object, const hly_wchar* className) {
  for (; object != nullptr; object = object->GetOuterPrivate()) {
    if (ClassNamed(object, className)) return object;
  }
  return nullptr;
}
UObject* OuterNamed(UObject* object, const hly_wchar* className) {
  return object != nullptr ? SelfOrOuter(object->GetOuterPrivate(), className) : nullptr;
}
std::string Named(const UObject* object) { return hly::U8(GetObjectNameOrNull(object)); }

UObject* BackgroundImage(const UObject* widget) {
  return widget != nullptr ? Game::Read<UObject*>(widget, kBackgroundImage) : nullptr;
}

// Copied by bytes into engine parameter blocks, hence the fixed alignment and size. The 1 in the
// last rotation element makes it the identity quaternion; all zeros would not be a valid rotation.
struct alignas(16) IdentityTransform {
  double rotation[4] = {0, 0, 0, 1};
  double translation[4] = {0, 0, 0, 0};
  double scale[4] = {1, 1, 1, 0};
};
static_assert(sizeof(IdentityTransform) == 96);

struct ShowFlagSetting {
  FString ShowFlagName;
  bool Enabled = false;
};
static_assert(sizeof(ShowFlagSetting) == 24);
}  // namespace

MenuFreezeControl::MenuFreezeControl(Brig::Unreal::UFunctionCaller& functions, Brig::Unreal::FPropertyAccessor& properties)
    : functions_(functions), properties_(properties) {}

// The map compares the path's address, not its text, so pass literals and not a buffer that gets
// reused. A found function is kept; a null result is searched for again on the next call, so one
// that loads later is still picked up.
UFunction* MenuFreezeControl::Function(const hly_wchar* path) {
  auto found = functionsByPath_.find(path);
  if (found != functionsByPath_.end() && found->second != nullptr) return found->second;
  auto* fn = static_cast<UFunction*>(RC::Unreal::UObjectGlobals::StaticFindObject(nullptr, nullptr, path));
  functionsByPath_[path] = fn;
  return fn;
}

// The parameter block has to match the function's layout byte for byte, because ProcessEvent reads
// arguments from it and writes results back into it. Callers look at a result only after true.
bool MenuFreezeControl::Invoke(UObject* target, const hly_wchar* path, void* params) {
  UFunction* fn = Function(path);
  if (fn == nullptr) return false;
  if (target == nullptr) target = functions_.ResolveCached(fn);
  if (target == nullptr) return false;
  try {
    target->ProcessEvent(fn, params);
    return true;
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(fn, e.what()[0] != '\0' ? e.what() : "Unknown exception");
  } catch (...) {
    Brig::Unreal::LogInvokeException(fn, "Unknown exception");
  }
  return false;
}

UObject* MenuFreezeControl::PlayerController(UObject* worldContext) {
  struct {
    UObject* context;
    std::int32_t index;
    UObject* result;
  } params{worldContext, 0, nullptr};
  return Invoke(nullptr, HLY_W("/Script/Engine.GameplayStatics:GetPlayerController"), &params) ? params.result : nullptr;
}

void MenuFreezeControl::Restore(bool loading) {
  if (Core::g_GameBase == 0) return;  // no game module: nothing of the game's to restore
  if (!blurDisabled_ && SetConsoleVariable(HLY_W("Slate.AllowBackgroundBlurWidgets"), 0)) blurDisabled_ = true;
  void* player = *kFreezePlayer;
  if (player == nullptr) return;
  void* link = Game::Read<void*>(player, kPlayerUnrealLink);
  if (link == nullptr) return;
  UObject* actor = SelfOrOuter(Game::Read<UObject*>(link, kLinkObject), HLY_W("Actor"));
  if (actor == nullptr) return;
  // Loading is tested first, so during a load the capture goes away and no view is remembered.
  if (loading) {
    TearDownPreview(actor);
    return;
  }
  // While the game runs, the view is sampled on each pass; taking down the capture leaves camera_
  // alone, so the next menu can use it.
  if (!Hooks::IsOriginalGameFrozen()) {
    CacheGameplayView(actor);
    TearDownPreview(actor);
    return;
  }
  if (!GetEnableWorldRendering(actor)) {
    SetEnableWorldRendering(actor, true);
    Core::Log(Core::kLogDefault, "[MenuFreeze] Re-enabled world rendering.");
  }
  if (UObject* world = OuterNamed(actor, HLY_W("World"))) {
    const auto flags = Game::Read<std::uint8_t>(world, kWorldFlags);
    if ((flags & kPlayersOnly) != 0) {
      PutAt<std::uint8_t>(world, kWorldFlags, static_cast<std::uint8_t>(flags & ~kPlayersOnly));
      Core::Log(Core::kLogDefault, "[MenuFreeze] Cleared bPlayersOnly.");
    }
  }
  if (UObject* level = OuterNamed(actor, HLY_W("Level"))) {
    if (void* settings = Game::Read<void*>(level, kLevelWorldSettings)) {
      const float cinematic = Game::Read<float>(settings, kCinematicDilation);
      if (cinematic != 1.0f) {
        Core::Log(Core::kLogDefault, "[MenuFreeze] CinematicTimeDilation was {}, restoring 1.", cinematic);
        PutAt<float>(settings, kCinematicDilation, 1.0f);
      }
      const float demo = Game::Read<float>(settings, kDemoPlayDilation);
      if (demo != 1.0f) {
        Core::Log(Core::kLogDefault, "[MenuFreeze] DemoPlayTimeDilation was {}, restoring 1.", demo);
        PutAt<float>(settings, kDemoPlayDilation, 1.0f);
      }
    }
  }
  const std::int32_t menu = kCurrentMenuId();
  if (menu == 0 || menu == 1005 || menu == 1009) {
    // Logs on a change of id only. The field starts at 0 and goes back to 0 after a menu with a
    // backdrop, so id 0 then stays silent while 1005 is logged again.
    if (menu != lastNoBackdropMenu_) {
      lastNoBackdropMenu_ = menu;
      Core::Log(Core::kLogDefault, "[MenuPreview] No backdrop for menu 0x{:X}, world stays visible.", menu);
    }
    TearDownPreview(actor);
    return;
  }
  lastNoBackdropMenu_ = 0;
  UpdatePreview(actor);
  if (renderTarget_ == nullptr) return;
  // Repeated on each frozen pass, so an image whose brush was changed in between shows the target
  // again; an image can die while its pair is listed, hence the liveness test.
  for (const auto& background : backgrounds_) {
    if (IsLiveObject(background.second)) SetBrushResourceObject(background.second, renderTarget_);
  }
}

// Each reading stands alone: one that fails leaves the last good value in place. camera_ is a
// plain pointer that does not keep the actor alive, so UpdatePreview tests it before use.
void MenuFreezeControl::CacheGameplayView(UObject* worldContext) {
  UObject* controller = PlayerController(worldContext);
  if (controller == nullptr) return;
  UObject* target = nullptr;
  if (Invoke(controller, HLY_W("/Script/Engine.Controller:GetViewTarget"), &target) && target != nullptr) {
    camera_ = target;
    double location[3] = {};
    if (Invoke(target, HLY_W("/Script/Engine.Actor:K2_GetActorLocation"), location)) {
      std::memcpy(cameraLocation_, location, sizeof location);
      hasCachedView_ = true;
    }
  }
  if (UObject* manager = properties_.GetObjectValue(controller, HLY_W("PlayerCameraManager"))) {
    float fov = 0;
    if (Invoke(manager, HLY_W("/Script/Engine.PlayerCameraManager:GetFOVAngle"), &fov) && fov > 0) fieldOfView_ = fov;
  }
}

void MenuFreezeControl::UpdatePreview(UObject* worldContext) {
  if (capture_ != nullptr) {
    // A live capture ends the call, so size and angle stay as they were when it was built, even if
    // the viewport changes under the open menu.
    if (IsLiveObject(capture_)) return;
    Core::Log(Core::kLogDefault, "[MenuPreview] Capture component died externally, resetting.");
    backgrounds_.clear();
    capture_ = nullptr;
    renderTarget_ = nullptr;
  }
  if (camera_ != nullptr && !IsLiveObject(camera_)) {
    Core::Log(Core::kLogDefault, "[MenuPreview] Cached gameplay camera died, waiting for a new one.");
    camera_ = nullptr;
  }
  if (camera_ == nullptr) {
    if (!noCameraLogged_) {
      noCameraLogged_ = true;
      Core::Log(Core::kLogDefault, "[MenuPreview] No cached gameplay camera yet.");
    }
    return;
  }
  std::int32_t size[2] = {1280, 720};
  if (UObject* controller = PlayerController(worldContext)) {
    std::int32_t asked[2] = {0, 0};
    if (Invoke(controller, HLY_W("/Script/Engine.PlayerController:GetViewportSize"), asked)) std::memcpy(size, asked, sizeof size);
  }
  struct {
    UObject* context;
    std::int32_t width, height;
    std::uint8_t format;
    float clear[4];
    bool mips;
    bool uavs;
    UObject* result;
  } target{worldContext, size[0], size[1], 3, {0, 0, 0, 1}, false, false, nullptr};
  // The block must match the engine's parameter offsets: pointer 0, width 8, height 12, format 16,
  // colour 20 to 35, two bools at 36 and 37, result at 40.
  static_assert(offsetof(decltype(target), clear) == 20 && offsetof(decltype(target), result) == 40);
  if (!Invoke(nullptr, HLY_W("/Script/Engine.KismetRenderingLibrary:CreateRenderTarget2D"), &target) || target.result == nullptr) {
    Core::Log(Core::kLogDefault, "[MenuPreview] Failed to create render target.");
    return;
  }
  renderTarget_ = target.result;
  UObject* captureClass = RC::Unreal::UObjectGlobals::StaticFindObject(nullptr, nullptr, HLY_W("/Script/Engine.SceneCaptureComponent2D"));
  struct {
    UObject* cls;
    bool manual;
    IdentityTransform transform;
    // Deferred, so the component is not registered until FinishAddComponent; the properties set in
    // between are then in place when it starts.
    bool deferred;
    UObject* result;
  } add{captureClass, false, {}, true, nullptr};
  static_assert(offsetof(decltype(add), transform) == 16 && offsetof(decltype(add), result) == 120);
  if (captureClass == nullptr || !Invoke(camera_, HLY_W("/Script/Engine.Actor:AddComponentByClass"), &add) || add.result == nullptr) {
    Core::Log(Core::kLogDefault, "[MenuPreview] Failed to add scene capture to {}.", Named(camera_));
    return;
  }
  UObject* capture = add.result;
  UObject* cameraComponent = properties_.GetObjectValue(camera_, HLY_W("CameraComponent"));
  float fov = fieldOfView_;
  // Written as not greater than zero, so a NaN also falls back to the camera component's own
  // angle; without either, the capture keeps its default.
  if (!(fov > 0) && cameraComponent != nullptr) {
    if (const void* at = properties_.GetValuePtr(cameraComponent, HLY_W("FieldOfView"))) fov = Game::Read<float>(at, 0);
  }
  if (void* flags = properties_.GetValuePtr(capture, HLY_W("ShowFlagSettings"))) {
    auto& settings = *static_cast<TArray<ShowFlagSetting>*>(flags);
    settings.Empty();
    settings.Add(ShowFlagSetting{FString(HLY_W("DynamicShadows")), false});
    settings.Add(ShowFlagSetting{FString(HLY_W("Water")), true});
  } else {
    Core::Log(Core::kLogDefault, "[MenuPreview] ShowFlagSettings property not found.");
  }
  // This property is also the reference garbage collection can see; renderTarget_ is a plain
  // pointer and keeps nothing alive.
  properties_.SetObjectValue(capture, HLY_W("TextureTarget"), renderTarget_);
  if (void* source = properties_.GetValuePtr(capture, HLY_W("CaptureSource"))) PutAt<std::uint8_t>(source, 0, 2);
  if (fov > 0) {
    if (void* angle = properties_.GetValuePtr(capture, HLY_W("FOVAngle"))) PutAt<float>(angle, 0, fov);
  }
  struct {
    UObject* component;
    bool manual;
    IdentityTransform transform;
  } finish{capture, false, {}};
  Invoke(camera_, HLY_W("/Script/Engine.Actor:FinishAddComponent"), &finish);
  if (cameraComponent != nullptr) {
    struct {
      UObject* parent;
      FName socket;
      std::uint8_t location, rotation, scale;
      bool weld;
      bool result;
    } attach{cameraComponent, FName(), 2, 2, 1, false, false};
    Invoke(capture, HLY_W("/Script/Engine.SceneComponent:K2_AttachToComponent"), &attach);
  }
  // Set only once the component exists, so after an early return HasPreview stays false and the
  // next frozen pass tries again.
  capture_ = capture;
  SetNiagaraCulling(worldContext, true);
  std::vector<UObject*> widgets;
  RC::Unreal::UObjectGlobals::FindAllOf(HLY_W("VBackgroundWidgetBase"), widgets);
  for (UObject* widget : widgets) {
    if (UObject* image = BackgroundImage(widget)) backgrounds_.emplace_back(widget, image);
  }
  Core::Log(Core::kLogDefault, "[MenuPreview] World capture attached to {} ({}x{}, fov={}, backgrounds={}).",
            Named(camera_), size[0], size[1], fov, backgrounds_.size());
}

// Runs on each pass outside a frozen menu, so without a capture it only resets the bookkeeping and
// returns. The cached camera, location and angle are kept.
void MenuFreezeControl::TearDownPreview(UObject* worldContext) {
  backgrounds_.clear();
  noCameraLogged_ = false;
  if (capture_ == nullptr) return;
  // A component that died with its actor must not be called, but the culling mode set for it still
  // has to be switched back.
  if (IsLiveObject(capture_)) {
    UObject* self = capture_;
    Invoke(capture_, HLY_W("/Script/Engine.ActorComponent:K2_DestroyComponent"), &self);
  }
  capture_ = nullptr;
  renderTarget_ = nullptr;
  SetNiagaraCulling(worldContext, false);
  Core::Log(Core::kLogDefault, "[MenuPreview] Capture torn down.");
}

void MenuFreezeControl::SetNiagaraCulling(UObject* worldContext, bool on) {
  const hly_wchar* command = on ? HLY_W("fx.Niagara.Scalability.CullingMode 1") : HLY_W("fx.Niagara.Scalability.CullingMode 0");
  struct {
    UObject* context;
    FString command;
    UObject* player;
  } params{worldContext, FString(command), nullptr};
  Invoke(nullptr, HLY_W("/Script/Engine.KismetSystemLibrary:ExecuteConsoleCommand"), &params);
  Core::Log(Core::kLogDefault, "[MenuPreview] Console command: {}", hly::U8(command));
}

void MenuFreezeControl::SetBrushResourceObject(UObject* image, UObject* object) {
  if (image == nullptr) return;
  Invoke(image, HLY_W("/Script/UMG.Image:SetBrushResourceObject"), &object);
}

// Writes three doubles, 24 bytes, and leaves the buffer untouched on false. During a freeze this
// is the location from the last running pass.
bool MenuFreezeControl::TryGetCachedView(double* location) {
  if (!hasCachedView_) return false;
  std::memcpy(location, cameraLocation_, sizeof cameraLocation_);
  return true;
}

// True only when a render target exists and the widget has an image. A listed pair stays listed,
// so the next frozen pass with a capture puts the target back.
bool MenuFreezeControl::ResetBackgroundImage(UObject* widget) {
  UObject* image = BackgroundImage(widget);
  if (image == nullptr || renderTarget_ == nullptr) return false;
  SetBrushResourceObject(image, nullptr);
  return true;
}

void MenuFreezeControl::KeepBackdropOnScreenshotSwap(UObject* widget) {
  UObject* image = BackgroundImage(widget);
  if (image == nullptr || renderTarget_ == nullptr) return;
  bool known = false;
  for (const auto& background : backgrounds_) known = known || background.first == widget;
  if (!known) backgrounds_.emplace_back(widget, image);
  SetBrushResourceObject(image, renderTarget_);
  Core::Log(Core::kLogDefault, "[MenuPreview] Kept live backdrop across the game's screenshot swap on {}.", Named(widget));
}

}  // namespace Keel::Control
