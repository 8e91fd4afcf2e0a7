/*
 * Creates blueprint widgets, adds them to the viewport and drives them by calling their functions
 * by name. Client calls enter through a table of function pointers, pass the exception guard and
 * reach a control, which in most cases stores the value and then pushes it to its widget. Spawn
 * resolves the class, creates and pins the widget, and finishes with ApplyState, which sends the
 * stored values. WidgetManager runs Spawn and Remove over its controls. The world-context pawn and
 * the Create function are cached for the process and shared by the controls.
 */
#include "client/ui/WidgetControls.h"

#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>

#include <exception>

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::UI {

using Core::kLogDefault;
using Core::kLogError;
using Core::Log;
using RC::Unreal::UClass;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

namespace {

// The world context and the library function, shared by every control for the process.
UObject* g_playerPawn = nullptr;
// Kept apart from the pointer so that a failed lookup is remembered too; null alone could not tell
// "not found" from "not looked for yet".
bool g_createLooked = false;
UFunction* g_create = nullptr;

constexpr std::uint8_t kSelfHitTestInvisible = 4;

// The cached pawn is used while it is live and searched for again once it is not, as after a level
// change. The found object must also be an Actor; otherwise null is stored.
UObject* PlayerPawn() {
  if (Control::IsLiveObject(g_playerPawn)) return g_playerPawn;
  UObject* found = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("BP_CorvalePlayerCharacter_C"));
  auto* actor = RC::Unreal::UObjectGlobals::StaticFindObject<UClass*>(nullptr, nullptr, HLY_W("/Script/Engine.Actor"));
  g_playerPawn = found != nullptr && actor != nullptr && found->IsA(actor) ? found : nullptr;
  return g_playerPawn;
}

// Looks once per process. A null result stays until ForgetProcessCachesForTesting clears it, so
// the first call must come after the UMG classes are registered.
UFunction* CreateFunction() {
  if (!g_createLooked) {
    g_create = RC::Unreal::UObjectGlobals::StaticFindObject<UFunction*>(nullptr, nullptr,
                                                                 HLY_W("/Script/UMG.WidgetBlueprintLibrary:Create"));
    g_createLooked = true;
  }
  return g_create;
}

// Building a string from a null pointer is undefined, hence the test. The result is a copy, so the
// caller's buffer is not needed after the call.
RC::StringType TextOf(ManagedText text) { return text != nullptr ? RC::StringType(text) : RC::StringType(); }

// Callbacks the managed client calls: nothing escapes into it.
template <class F>
auto Guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    // Logging can throw as well, and a second exception leaving this noexcept function would end
    // the process.
    try {
      Log(kLogError, "[Widget] callback exception escaped: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Reached after an exception: gives false for the callbacks that return bool and nothing for the
  // void ones.
  return decltype(body())();
}

template <class Control>
Control& Self(void* context) {
  // The context has to be the pointer GetNativeBinding stored for the same control type; a void
  // pointer carries no type to check against.
  return *static_cast<Control*>(context);
}

}  // namespace

WidgetControlBase::WidgetControlBase(Brig::Unreal::UFunctionCaller& functions, RC::StringType classPath)
    : functions_(&functions), classPath_(std::move(classPath)) {}

void WidgetControlBase::ForgetProcessCachesForTesting() {
  g_playerPawn = nullptr;
  g_createLooked = false;
  g_create = nullptr;
}

bool WidgetControlBase::Push(const RC::CharType* function, void* params) {
  // Controls may be called before Spawn or after Remove. The call is then dropped and false
  // returned, while values already stored by the caller wait for the next Spawn.
  UObject* widget = widget_.Get();
  if (widget == nullptr || !Control::IsLiveObject(widget)) return false;
  UFunction* fn = functions_->FindFunction(widget, function);
  if (fn == nullptr) return false;
  try {
    // The engine reads the parameters as raw memory, so params must match the blueprint function's
    // parameter layout exactly; null is for functions without parameters.
    widget->ProcessEvent(fn, params);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(fn, e.what());
  }
  return true;
}

bool WidgetControlBase::PushText(const RC::CharType* function, const RC::StringType& text) {
  // The string is the function's sole parameter, so its address serves as the whole parameter
  // block. It lives until Push returns.
  RC::Unreal::FString value(text.c_str());
  return Push(function, &value);
}

bool WidgetControlBase::PushInt32(const RC::CharType* function, std::int32_t value) { return Push(function, &value); }

bool WidgetControlBase::PushBool(const RC::CharType* function, bool value) {
  // The parameter is passed as one byte holding 0 or 1.
  std::uint8_t byte = value ? 1 : 0;
  return Push(function, &byte);
}

void WidgetControlBase::Spawn() {
  // Repeated calls do nothing while the widget is live. A widget that has died is replaced, unless
  // the control was disabled.
  if ((widget_.Get() != nullptr && Control::IsLiveObject(widget_.Get())) || disabled_) return;
  const std::string path = hly::U8(classPath_);
  UObject* cls = Control::ObjectLookup::Resolve(classPath_);
  // A class that cannot be resolved disables the control for good, so the error is logged once. A
  // missing pawn below only returns, and a later Spawn can try again.
  if (cls == nullptr || !cls->IsA(UClass::StaticClass())) {
    disabled_ = true;
    Log(kLogError, "[Widget] Could not resolve widget class {}, disabling this widget", path);
    return;
  }
  UObject* pawn = PlayerPawn();
  if (pawn == nullptr) {
    Log(kLogError, "[Widget] No player pawn for world context ({}).", path);
    return;
  }
  UFunction* create = CreateFunction();
  if (create == nullptr) {
    Log(kLogError, "[Widget] WidgetBlueprintLibrary:Create not found.");
    return;
  }
  // Mirrors the parameters of WidgetBlueprintLibrary's Create in order, with the return value
  // last; ProcessEvent writes the new widget there. Reordering the fields would hand the engine
  // wrong pointers.
  struct CreateParams {
    UObject* WorldContextObject;
    UObject* WidgetType;
    UObject* OwningPlayer;
    UObject* ReturnValue;
  } params{pawn, cls, nullptr, nullptr};
  bool called = false;
  if (UObject* library = functions_->ResolveCached(create)) {
    try {
      library->ProcessEvent(create, &params);
      called = true;
    } catch (const std::exception& e) {
      Brig::Unreal::LogInvokeException(create, e.what());
    }
  }
  // Covers three failures: no library object to call on, an exception during the call, and a call
  // that produced no widget.
  if (!called || params.ReturnValue == nullptr) {
    Log(kLogError, "[Widget] Create returned null for {}", path);
    return;
  }
  Log(kLogDefault, "[Widget] Created {}", path);
  if (params.ReturnValue != widget_.Get()) {
    Control::PinnedObject fresh(params.ReturnValue);
    widget_ = std::move(fresh);  // pins the new one before the old one goes
  }
  // widget_ must already hold the new widget here, because Push and its helpers act on that
  // member.
  PushInt32(HLY_W("AddToViewport"), GetZOrder());
  std::uint8_t visibility = kSelfHitTestInvisible;
  Push(HLY_W("SetVisibility"), &visibility);
  // Comes last so that values set before the widget existed, and the control's own starting
  // visibility, reach the finished widget.
  ApplyState();
  Log(kLogDefault, "[Widget] Spawned {}", path);
}

// The engine call needs a live widget, but the pin is released either way. Stored values and the
// disabled flag stay, so a later Spawn shows the earlier texts again.
void WidgetControlBase::Remove() {
  UObject* widget = widget_.Get();
  if (widget != nullptr && Control::IsLiveObject(widget)) functions_->Call(widget, HLY_W("RemoveFromParent"));
  widget_.Release();
}

// --- PingIndicator ---
PingIndicatorWidgetControl::PingIndicatorWidgetControl(Brig::Unreal::UFunctionCaller& functions)
    : WidgetControlBase(functions, HLY_W("/Game/Mods/CorvaleMP/WBP_PingIndicator.WBP_PingIndicator_C")) {}

// Lambdas without captures convert to plain function pointers, and the control travels as Context.
// The control must therefore outlive the binding's use. Text is converted inside the guard, so a
// failed allocation is caught too.
void PingIndicatorWidgetControl::GetNativeBinding(NativeBinding& out) noexcept {
  using C = PingIndicatorWidgetControl;
  out.Context = this;
  out.SetPingValue = [](void* self, std::int64_t v) { Guarded([&] { Self<C>(self).SetPingValue(v); }); };
  out.SetInfoText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetInfoText(TextOf(t)); }); };
  out.ShowInfoText = [](void* self) { return Guarded([&] { return Self<C>(self).ShowInfoText(); }); };
  out.HideInfoText = [](void* self) { return Guarded([&] { return Self<C>(self).HideInfoText(); }); };
  // Any nonzero number counts as visible: 0 hides, 1 and 2 both show.
  out.SetWidgetVisibility = [](void* self, std::int32_t v) { Guarded([&] { Self<C>(self).SetWidgetVisibility(v != 0); }); };
}

void PingIndicatorWidgetControl::SetPingValue(std::int64_t value) {
  // Stored before the push, so a value arriving without a widget is kept for ApplyState.
  ping_ = value;
  Push(HLY_W("SetPingValue"), &ping_);
}
void PingIndicatorWidgetControl::SetInfoText(RC::StringType text) {
  infoText_ = std::move(text);
  PushText(HLY_W("SetInfoText"), infoText_);
}
bool PingIndicatorWidgetControl::ShowInfoText() {
  // Recorded even if the push returns false; the result tells whether the widget took the call,
  // not whether the wish was remembered.
  infoShown_ = true;
  return Push(HLY_W("ShowInfoText"), nullptr);
}
bool PingIndicatorWidgetControl::HideInfoText() {
  infoShown_ = false;
  return Push(HLY_W("HideInfoText"), nullptr);
}
void PingIndicatorWidgetControl::SetWidgetVisibility(bool visible) {
  visible_ = visible;
  PushBool(HLY_W("SetWidgetVisibility"), visible_);
}
// Replays ping and info text but resets visibility. With ping 42 and visible_ true, a new widget
// gets 42 and is then hidden until the client calls SetWidgetVisibility again.
void PingIndicatorWidgetControl::ApplyState() {
  visible_ = false;
  std::int64_t ping = ping_;
  Push(HLY_W("SetPingValue"), &ping);
  PushText(HLY_W("SetInfoText"), infoText_);
  Push(infoShown_ ? HLY_W("ShowInfoText") : HLY_W("HideInfoText"), nullptr);
  PushBool(HLY_W("SetWidgetVisibility"), visible_);
}

// --- ModVersion ---
ModVersionWidgetControl::ModVersionWidgetControl(Brig::Unreal::UFunctionCaller& functions)
    : WidgetControlBase(functions, HLY_W("/Game/Mods/CorvaleMP/WBP_ModVersion.WBP_ModVersion_C")) {}

void ModVersionWidgetControl::GetNativeBinding(NativeBinding& out) noexcept {
  using C = ModVersionWidgetControl;
  out.Context = this;
  out.SetVersionText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetVersionText(TextOf(t)); }); };
}
void ModVersionWidgetControl::PushVersion() {
  // An empty version is not sent, so clearing the text empties the stored value but leaves what
  // the widget already displays.
  if (!version_.empty()) PushText(HLY_W("SetVersionText"), version_);
}
void ModVersionWidgetControl::SetVersionText(RC::StringType text) {
  version_ = std::move(text);
  PushVersion();
}
// Unlike the other controls, this one makes its widget visible at creation, and its binding has no
// entry to hide it.
void ModVersionWidgetControl::ApplyState() {
  PushBool(HLY_W("SetWidgetVisibility"), true);
  PushVersion();
}

// --- LobbyStatus ---
LobbyStatusWidgetControl::LobbyStatusWidgetControl(Brig::Unreal::UFunctionCaller& functions)
    : WidgetControlBase(functions, HLY_W("/Game/Mods/CorvaleMP/WBP_LobbyStatus.WBP_LobbyStatus_C")) {}

void LobbyStatusWidgetControl::GetNativeBinding(NativeBinding& out) noexcept {
  using C = LobbyStatusWidgetControl;
  out.Context = this;
  // The lobby entries go straight to the widget without a stored copy, so their order and timing
  // relative to Spawn matter.
  out.SetConnectedCount = [](void* self, std::int32_t n) { Guarded([&] { Self<C>(self).SetConnectedCount(n); }); };
  out.SetMaxConnectedCount = [](void* self, std::int32_t n) { Guarded([&] { Self<C>(self).SetMaxConnectedCount(n); }); };
  out.AddPlayer = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).AddPlayer(TextOf(t)); }); };
  out.RemovePlayer = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).RemovePlayer(TextOf(t)); }); };
  out.SetConnectedText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetConnectedText(TextOf(t)); }); };
  out.SetWidgetVisibility = [](void* self, std::int32_t v) { Guarded([&] { Self<C>(self).SetWidgetVisibility(v != 0); }); };
}
// Hides the new widget and has nothing else to send; counts and names must be supplied again after
// each creation.
void LobbyStatusWidgetControl::ApplyState() { PushBool(HLY_W("SetWidgetVisibility"), false); }

// --- InfoMessage ---
InfoMessageWidgetControl::InfoMessageWidgetControl(Brig::Unreal::UFunctionCaller& functions)
    : WidgetControlBase(functions, HLY_W("/Game/Mods/CorvaleMP/WBP_InfoMessage.WBP_InfoMessage_C")) {}

void InfoMessageWidgetControl::GetNativeBinding(NativeBinding& out) noexcept {
  using C = InfoMessageWidgetControl;
  out.Context = this;
  out.SetText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetText(TextOf(t)); }); };
  out.SetWidgetVisibility = [](void* self, std::int32_t v) { Guarded([&] { Self<C>(self).SetWidgetVisibility(v != 0); }); };
}
void InfoMessageWidgetControl::SetText(RC::StringType text) {
  text_ = std::move(text);
  PushText(HLY_W("SetText"), text_);
}
void InfoMessageWidgetControl::SetWidgetVisibility(bool visible) {
  visible_ = visible;
  PushBool(HLY_W("SetWidgetVisibility"), visible_);
}
// The last text survives a respawn, but the message stays hidden until it is shown again.
void InfoMessageWidgetControl::ApplyState() {
  visible_ = false;
  PushText(HLY_W("SetText"), text_);
  PushBool(HLY_W("SetWidgetVisibility"), visible_);
}

// --- GameMessage ---
GameMessageWidgetControl::GameMessageWidgetControl(Brig::Unreal::UFunctionCaller& functions)
    : WidgetControlBase(functions, HLY_W("/Game/Mods/CorvaleMP/WBP_GameMessage.WBP_GameMessage_C")) {}

void GameMessageWidgetControl::GetNativeBinding(NativeBinding& out) noexcept {
  using C = GameMessageWidgetControl;
  out.Context = this;
  out.SetMainText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetMainText(TextOf(t)); }); };
  out.SetSecondText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetSecondText(TextOf(t)); }); };
  out.SetThirdText = [](void* self, ManagedText t) { Guarded([&] { Self<C>(self).SetThirdText(TextOf(t)); }); };
  out.SetWidgetVisibility = [](void* self, std::int32_t v) { Guarded([&] { Self<C>(self).SetWidgetVisibility(v != 0); }); };
}
// Each of the three lines is stored and pushed separately, so changing one leaves the other two as
// they were.
void GameMessageWidgetControl::SetMainText(RC::StringType text) {
  main_ = std::move(text);
  PushText(HLY_W("SetMainText"), main_);
}
void GameMessageWidgetControl::SetSecondText(RC::StringType text) {
  second_ = std::move(text);
  PushText(HLY_W("SetSecondText"), second_);
}
void GameMessageWidgetControl::SetThirdText(RC::StringType text) {
  third_ = std::move(text);
  PushText(HLY_W("SetThirdText"), third_);
}
void GameMessageWidgetControl::SetWidgetVisibility(bool visible) {
  visible_ = visible;
  PushBool(HLY_W("SetWidgetVisibility"), visible_);
}
// Sends the three texts before the visibility, and drops an earlier "visible" so that an old
// message does not reappear with a new widget.
void GameMessageWidgetControl::ApplyState() {
  visible_ = false;
  PushText(HLY_W("SetMainText"), main_);
  PushText(HLY_W("SetSecondText"), second_);
  PushText(HLY_W("SetThirdText"), third_);
  PushBool(HLY_W("SetWidgetVisibility"), visible_);
}

// --- WidgetManager ---
WidgetManager::WidgetManager(PingIndicatorWidgetControl& ping, ModVersionWidgetControl& version,
                             LobbyStatusWidgetControl& lobby, InfoMessageWidgetControl& info,
                             GameMessageWidgetControl& message)
    : controls_{&ping, &version, &lobby, &info, &message} {}

void WidgetManager::Initialize() {
  Log(kLogDefault, "[WidgetManager] Initializing {} widgets", controls_.size());
  // A control that gives up in Spawn does not stop the ones after it. Calling again creates just
  // the missing widgets, since live ones are skipped.
  for (WidgetControlBase* control : controls_) control->Spawn();
}

void WidgetManager::Deinitialize() {
  Log(kLogDefault, "[WidgetManager] Deinitializing {} widgets", controls_.size());
  // The controls stay in the list with their stored values, so Initialize can follow later.
  for (WidgetControlBase* control : controls_) control->Remove();
}

void WidgetManager::Tick() {
  for (WidgetControlBase* control : controls_) control->Tick();
}

}  // namespace Keel::UI
