/*
 * Keeps the game updating behind menus during gameplay by filtering freeze and unfreeze calls,
 * skipping the menu world pause and reporting no open menu to the update thread. The freeze
 * detours leave the decision to BypassFreeze and BypassUnfreeze, and other detours read the
 * outcome through IsOriginalGameFrozen. GameUpdate records its thread id, which the IsMenuMode
 * answer relies on. The remaining detours substitute a cached view location, turn away calls whose
 * objects or textures are missing, and look after background images. MakeMenuFreezeHooks must set
 * the shared context before the detours run, as they use it unchecked.
 */
#include <Windows.h>

#include <Unreal/NameTypes.hpp>
#include <Unreal/UObject.hpp>

#include <atomic>
#include <cstring>
#include <memory>

#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/MenuFreeze.h"

namespace Keel::Hooks {

namespace menu_freeze {

constexpr std::uint64_t kFreezeOriginalGame = Game::Offsets::FreezeOriginalGame;
constexpr std::uint64_t kUnfreezeOriginalGame = Game::Offsets::UnfreezeOriginalGame;
constexpr std::uint64_t kIsMenuMode = Game::Offsets::IsMenuMode;
constexpr std::uint64_t kGameUpdate = Game::Offsets::GameUpdate;
constexpr std::uint64_t kMenuWorldPause = Game::Offsets::MenuWorldPause;
constexpr std::uint64_t kWaterViewExtensionSetupView = Game::Offsets::WaterViewExtensionSetupView;
constexpr std::uint64_t kPairedObjectFactory = Game::Offsets::PairedObjectFactory;
constexpr std::uint64_t kUpdateSceneCaptureContent = Game::Offsets::UpdateSceneCaptureContentRenderThread;
constexpr std::uint64_t kBackgroundWidgetScreenshotCaptured = Game::Offsets::BackgroundWidgetScreenshotCaptured;
constexpr std::uint64_t kBackgroundWidgetSetBackgroundImage = Game::Offsets::BackgroundWidgetSetBackgroundImage;
constexpr std::size_t kViewLocation = 0xB30;
constexpr std::size_t kShaderTexture = 0x10;
constexpr std::size_t kTargetTextureSlot = 2;

using FreezeFn = void(GAME_CALL*)(void* owner, const RC::Unreal::FName* reason, bool freezeOlderEngine);
using IsMenuModeFn = bool(GAME_CALL*)();
using OneObjectFn = void(GAME_CALL*)(void*);
using SetupViewFn = void(GAME_CALL*)(void*, void*, void*);
using PairedFn = void*(GAME_CALL*)(void*, void*, void*);
using CaptureFn = void(GAME_CALL*)(void*, void*, void*, void*);
using ScreenshotFn = void(GAME_CALL*)(void*, void*, void*, void*);
using SetImageFn = void(GAME_CALL*)(void*, void*);

FreezeFn g_freeze = nullptr;
FreezeFn g_unfreeze = nullptr;
IsMenuModeFn g_isMenuMode = nullptr;
OneObjectFn g_gameUpdate = nullptr;
OneObjectFn g_menuWorldPause = nullptr;
SetupViewFn g_setupView = nullptr;
PairedFn g_paired = nullptr;
CaptureFn g_capture = nullptr;
ScreenshotFn g_screenshot = nullptr;
SetImageFn g_setImage = nullptr;
const HookContext* g_context = nullptr;
// Whether the IsMenuMode trampoline may be called: only while its hook is in place.
std::atomic<bool> g_isMenuModeLive{false};

// Follows the IsMenuMode entry of the same group: tells whether that hook went in, and that its
// trampoline is gone once the group is removed.
class IsMenuModeWatch final : public HookBase {
 public:
  explicit IsMenuModeWatch(const DetourHookCore* hook) : hook_(hook) {}
  // Covers a watch destroyed without Uninstall having been called, so the flag cannot outlast the
  // watch.
  ~IsMenuModeWatch() override { g_isMenuModeLive.store(false); }
  // Copies the hook's real state instead of assuming success, so the hook's own Install has to run
  // before this one.
  void Install() override { g_isMenuModeLive.store(hook_->installed()); }
  void Uninstall() override { g_isMenuModeLive.store(false); }

 private:
  const DetourHookCore* hook_;
};

// A load in progress counts as outside gameplay, even if the flow control still reports gameplay.
bool InGameplay() {
  auto* flow = g_context->Controls.GameFlowControl;
  return flow->IsInGameplay() && !flow->IsLoading();
}

void GAME_CALL FreezeOriginalGame(void* owner, const RC::Unreal::FName* reason, bool freezeOlderEngine) {
  // A null reason short-circuits the last argument to false without asking the flow control. When
  // the call is bypassed, the game's freeze does not run.
  if (BypassFreeze(reason, freezeOlderEngine, reason != nullptr && InGameplay())) return;
  g_freeze(owner, reason, freezeOlderEngine);
}

void GAME_CALL UnfreezeOriginalGame(void* owner, const RC::Unreal::FName* reason, bool freezeOlderEngine) {
  // An unfreeze whose freeze was bypassed has to be held back as well, or the game would receive
  // an unfreeze for a freeze it did not see.
  if (BypassUnfreeze(reason)) return;
  g_unfreeze(owner, reason, freezeOlderEngine);
}

void GAME_CALL GameUpdate(void* object) {
  // Noted before the game's update, because IsMenuMode calls made during that update are compared
  // with this thread. Recording it on each call also follows a change of thread.
  NoteGameUpdateThread(GetCurrentThreadId());
  g_gameUpdate(object);
}

// The world-update thread is told no menu is open while a bypassed freeze is outstanding.
bool GAME_CALL IsMenuMode() {
  // All three conditions must hold. Other threads get the game's real answer, so a menu still
  // counts as open for them.
  if (IsOriginalGameFrozen() && IsGameUpdateThread(GetCurrentThreadId()) && InGameplay()) return false;
  return g_isMenuMode();
}

void GAME_CALL MenuWorldPause(void* object) {
  if (!InGameplay()) {
    Core::Log(Core::kLogWarning, "[MenuFreeze] Allowed menu world pause outside gameplay.");
    g_menuWorldPause(object);
    return;
  }
  Core::Log(Core::kLogDefault, "[MenuFreeze] SKIPPED menu world pause.");
}

void GAME_CALL WaterViewExtensionSetupView(void* extension, void* family, void* view) {
  double cached[3];
  // The order matters: the cache is asked last, and the code past this block runs only if it
  // returned true, so the uninitialised array is not read otherwise.
  if (view == nullptr || !IsOriginalGameFrozen() || !g_context->Controls.MenuFreezeControl->TryGetCachedView(cached)) {
    g_setupView(extension, family, view);
    return;
  }
  auto* location = static_cast<std::uint8_t*>(view) + kViewLocation;
  std::uint8_t saved[sizeof cached];
  // The view's location is replaced just for the game's call and then put back, so later users of
  // the view find its own value. The 24 bytes are three doubles.
  std::memcpy(saved, location, sizeof saved);
  std::memcpy(location, cached, sizeof cached);
  g_setupView(extension, family, view);
  std::memcpy(location, saved, sizeof saved);
}

void* GAME_CALL PairedObjectFactory(void* owner, void* reference, void* value) {
  if (reference != nullptr) {
    // Only a reference that exists but has form id 0 is refused, and the caller then gets null. A
    // null reference is passed on to the game.
    if (Game::FormIdOf(reference) == 0) {
      Core::Log(Core::kLogWarning, "[MenuFreeze] Skipped paired-object create for refId 0.");
      return nullptr;
    }
  }
  return g_paired(owner, reference, value);
}

void GAME_CALL UpdateSceneCaptureContentRenderThread(void* a, void* b, void* target, void* shader) {
  bool targetTexture = false;
  if (target != nullptr) {
    using TextureRefFn = void**(GAME_CALL*)(void*);
    // Calls a virtual function by position: the object's first pointer is its function table, and
    // slot 2 lies 0x10 bytes into it with 8-byte pointers. Slot and signature must match the
    // engine's class. The result is a pointer to a texture pointer, so both levels are checked for
    // null.
    auto* table = *static_cast<TextureRefFn**>(target);
    void** textureRef = table[kTargetTextureSlot](target);
    targetTexture = textureRef != nullptr && *textureRef != nullptr;
  }
  bool shaderTexture = false;
  if (shader != nullptr) {
    void* texture;
    std::memcpy(&texture, static_cast<const std::uint8_t*>(shader) + kShaderTexture, sizeof texture);
    shaderTexture = texture != nullptr;
  }
  // The capture needs both textures; if either is missing the call is dropped, and the log tells
  // which one.
  if (targetTexture && shaderTexture) {
    g_capture(a, b, target, shader);
    return;
  }
  Core::Log(Core::kLogWarning, "[MenuFreeze] Skipped scene capture with missing RHI texture (target={} shader={}).",
            targetTexture, shaderTexture);
}

void GAME_CALL BackgroundWidgetScreenshotCaptured(void* widget, void* a, void* b, void* c) {
  auto* control = g_context->Controls.MenuFreezeControl;
  auto* object = static_cast<Control::UObject*>(widget);
  // The reset must come before the game swaps the image, and the backdrop call after it. The
  // result is kept across the game's call so that the second half runs only if the first did
  // something.
  const bool released = control->ResetBackgroundImage(object);
  g_screenshot(widget, a, b, c);
  if (released) control->KeepBackdropOnScreenshotSwap(object);
}

void GAME_CALL BackgroundWidgetSetBackgroundImage(void* widget, void* a) {
  auto* control = g_context->Controls.MenuFreezeControl;
  auto* object = static_cast<Control::UObject*>(widget);
  // Same order as in the screenshot detour: reset, the game's change, then the backdrop if the
  // reset reported true.
  const bool released = control->ResetBackgroundImage(object);
  g_setImage(widget, a);
  if (released) control->KeepBackdropOnScreenshotSwap(object);
}

}  // namespace menu_freeze

// Calls the game's function directly, past the detour's override. False can mean either that no
// menu is open or that the hook is not in place, and callers cannot tell the two apart.
bool IsMenuModeUnhooked() {
  const auto original = menu_freeze::g_isMenuMode;
  return menu_freeze::g_isMenuModeLive.load() && original != nullptr && original();
}

HookGroup MakeMenuFreezeHooks(const HookContext& context) {
  namespace mf = menu_freeze;
  mf::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&mf::FreezeOriginalGame>(mf::kFreezeOriginalGame, &mf::g_freeze, HLY_W("FreezeOriginalGame"), true);
  group.AddDetourHook<&mf::UnfreezeOriginalGame>(mf::kUnfreezeOriginalGame, &mf::g_unfreeze,
                                                 HLY_W("UnfreezeOriginalGame"), true);
  group.AddDetourHook<&mf::IsMenuMode>(mf::kIsMenuMode, &mf::g_isMenuMode, HLY_W("IsMenuMode"), true);
  // Must directly follow the IsMenuMode entry, since size() - 1 picks the hook added last; a hook
  // inserted between them would be watched instead. The watch keeps a plain pointer, so that entry
  // must stay at its address for as long as the watch exists.
  group.Append(std::make_unique<mf::IsMenuModeWatch>(static_cast<const DetourHookCore*>(&group.at(group.size() - 1))));
  group.AddDetourHook<&mf::GameUpdate>(mf::kGameUpdate, &mf::g_gameUpdate, HLY_W("GameUpdate"), true);
  group.AddDetourHook<&mf::MenuWorldPause>(mf::kMenuWorldPause, &mf::g_menuWorldPause, HLY_W("MenuWorldPause"), true);
  group.AddDetourHook<&mf::WaterViewExtensionSetupView>(mf::kWaterViewExtensionSetupView, &mf::g_setupView,
                                                        HLY_W("WaterViewExtensionSetupView"), true);
  group.AddDetourHook<&mf::PairedObjectFactory>(mf::kPairedObjectFactory, &mf::g_paired, HLY_W("PairedObjectFactory"),
                                                true);
  group.AddDetourHook<&mf::UpdateSceneCaptureContentRenderThread>(
      mf::kUpdateSceneCaptureContent, &mf::g_capture, HLY_W("UpdateSceneCaptureContentRenderThread"), true);
  group.AddDetourHook<&mf::BackgroundWidgetScreenshotCaptured>(
      mf::kBackgroundWidgetScreenshotCaptured, &mf::g_screenshot, HLY_W("BackgroundWidgetScreenshotCaptured"), true);
  group.AddDetourHook<&mf::BackgroundWidgetSetBackgroundImage>(
      mf::kBackgroundWidgetSetBackgroundImage, &mf::g_setImage, HLY_W("BackgroundWidgetSetBackgroundImage"), true);
  return group;
}

}  // namespace Keel::Hooks
