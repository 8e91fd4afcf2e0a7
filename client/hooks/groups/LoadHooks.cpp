/*
 * Runs client clean-up before the game starts a load, and brings client state up to date after the
 * load has finished. MakeLoadHooks stores the shared context and registers two detours, each with
 * a pointer slot through which the detour reaches the game's own function. At load start the
 * client steps come first and the game's function last; at load finish the game's function comes
 * first. Client steps run inside Step, which logs C++ exceptions and goes on, while the two calls
 * into the game stay outside it.
 */
#include <Unreal/UObject.hpp>

#include <cstring>
#include <exception>
#include <string>

#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/MenuFreeze.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace load {

constexpr std::uint64_t kOnLoadStarted = Game::Offsets::OnLoadStarted;
constexpr std::uint64_t kOnLoadFinished = Game::Offsets::OnLoadFinished;
constexpr std::uint8_t kSaveReasonLoadStarted = 2;

using LoadFn = void(GAME_CALL*)(void* object);
LoadFn g_started = nullptr;
LoadFn g_finished = nullptr;
// Borrowed, not owned: the detours dereference it without a null check, so the context must
// outlive them.
const HookContext* g_context = nullptr;

std::string NameOf(void* object) {
  return object == nullptr ? std::string("<null>") : hly::U8(static_cast<RC::Unreal::UObject*>(object)->GetName());
}

// Each step on its own: one failing step does not keep the later ones, or the game, from running.
template <typename F>
void Step(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    Core::Log(Core::kLogError, "[LoadHooks] {} failed: {}", what, e.what());
  } catch (...) {
    Core::Log(Core::kLogError, "[LoadHooks] {} failed.", what);
  }
}

// An unset step is skipped quietly; calling an empty std::function would throw and leave a
// misleading error in the log.
void Run(const std::function<void()>& step, const char* what) {
  if (step) Step(what, step);
}

void GAME_CALL OnLoadStarted(void* object) {
  const auto& steps = g_context->Load;
  Step("GameFlowControl::OnLoadStarted", [] { g_context->Controls.GameFlowControl->OnLoadStarted(); });
  Run(steps.ResetPuppetMirror, "PuppetMirrorSystem::Reset");
  Step("GameSaveRequestedEvent", [] {
    // Leaves just this lambda, so the steps after it still run when there is no event sink.
    if (g_context->Events == nullptr) return;
    GameEvents::GameSaveRequestedEvent request{kSaveReasonLoadStarted};
    g_context->Events->NotifyEcsIfApplicableNoCtx(
        static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<GameEvents::GameSaveRequestedEvent>),
        &request);
  });
  Run(steps.EndPlayInArea, "AreaManager::CallEndPlay");
  Run(steps.RemoveWidgets, "WidgetManager::Deinitialize");
  Run(steps.LeaveOverlayGameplay, "HalyardCefBridge::OnLeavingGameplay");
  Run(steps.ClearFunctionCaches, "the function caches");
  Step("the log line", [object] {
    Core::Log(Core::kLogDefault, "[OnLoadStartedHook] OnLoadStarted called with object: {}", NameOf(object));
  });
  g_started(object);
}

void GAME_CALL OnLoadFinished(void* object) {
  Step("the log line", [object] {
    Core::Log(Core::kLogDefault, "[OnLoadFinishedHook] OnLoadFinished called with object: {}", NameOf(object));
  });
  // Goes first because the steps below depend on what the load leaves behind, such as the current
  // level name.
  g_finished(object);
  Step("GameFlowControl::OnLoadFinished", [] { g_context->Controls.GameFlowControl->OnLoadFinished(); });
  Step("ClearStaleBypassedFreezes", [] { ClearStaleBypassedFreezes(); });
  Step("the area name", [object] {
    if (g_context->Functions == nullptr) return;
    const auto name = Control::GetCurrentLevelName(static_cast<RC::Unreal::UObject*>(object), *g_context->Functions);
    // With an empty name SetAreaName is not called, so this step leaves the flow control's area
    // name as it was.
    if (name.empty()) {
      Core::Log(Core::kLogError, "[Area] Current level name is empty, cannot begin play in area.");
      return;
    }
    g_context->Controls.GameFlowControl->SetAreaName(hly::WString(name.begin(), name.end()));
  });
}

}  // namespace load

HookGroup MakeLoadHooks(const HookContext& context) {
  // Set before the detours are registered, since they use it from their first call.
  load::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&load::OnLoadStarted>(load::kOnLoadStarted, &load::g_started, HLY_W("OnLoadStarted"), true);
  group.AddDetourHook<&load::OnLoadFinished>(load::kOnLoadFinished, &load::g_finished, HLY_W("OnLoadFinished"), true);
  return group;
}

}  // namespace Keel::Hooks
