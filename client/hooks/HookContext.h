// What every hook-group builder is given: the controls, the registry, the engine-thread gate and the
// plug-in's engine services. The builders keep the address for their detours, so the context lives
// as long as the groups (the composition root owns both).
#pragma once

#include <functional>

#include "client/contracts/ControlContracts.h"

namespace Brig::Unreal {
class UFunctionCaller;
class FPropertyAccessor;
}  // namespace Brig::Unreal
namespace Keel {
class ProcessEventCallbackRegistry;
}
namespace Keel::Core {
class KsrThreadGate;
class ProcessTraceLog;
}  // namespace Keel::Core
namespace Keel::Corvale {
class KsrUeRegistry;
}
namespace Keel::Commands {
class CommandsRegistry;
}
namespace Keel::GameEvents {
class NativeMappedEventManager;
}
namespace Hly::ECS::Registry {
class NativeNetworkIdRegistry;
}
namespace Hly {
class NativeMappingPolicyDirectory;
}
namespace Keel::Gameplay {
class NpcFreeze;
}
namespace Hly::State {
class ActionIndexCounter;
class CorvaleMpEntityActorState;
}

namespace Keel::Hooks {

struct HookContext {
  Control::ControlSet Controls;
  Corvale::KsrUeRegistry* Registry = nullptr;
  Core::KsrThreadGate* Gate = nullptr;
  // The game module is g_GameBase (GameModule.h): read at install, never captured here.
  Brig::Unreal::UFunctionCaller* Functions = nullptr;
  Brig::Unreal::FPropertyAccessor* Properties = nullptr;
  ProcessEventCallbackRegistry* ProcessEvents = nullptr;
  Commands::CommandsRegistry* Commands = nullptr;
  Hly::State::CorvaleMpEntityActorState* EntityActors = nullptr;
  // Game events to the managed client; null: nothing is raised.
  GameEvents::NativeMappedEventManager* Events = nullptr;
  // Process.log; null: nothing is traced.
  Core::ProcessTraceLog* TraceLog = nullptr;
  // Who owns each networked actor.
  Hly::ECS::Registry::NativeNetworkIdRegistry* NetworkIds = nullptr;
  // Whether a game event may run locally; null: it may.
  Hly::NativeMappingPolicyDirectory* Policies = nullptr;
  // The NPCs simulated here (others are frozen); null: every NPC counts as simulated here.
  Gameplay::NpcFreeze* Freeze = nullptr;
  // Each pawn's last action numbers (its cast index seeds the shared rolls).
  Hly::State::ActionIndexCounter* Actions = nullptr;
  // What a level load does to the root's other members, in the load hooks' order; empty ones are
  // skipped (a root without them, or a test).
  struct LoadSteps {
    std::function<void()> ResetPuppetMirror;
    std::function<void()> EndPlayInArea;
    std::function<void()> RemoveWidgets;
    std::function<void()> LeaveOverlayGameplay;
    std::function<void()> ClearFunctionCaches;
    std::function<void()> DestroyOverlay;  // the engine loop exits
  } Load;
  // Hands the overlay its render-thread moment before a frame is presented (render thread).
  std::function<void()> RhiPresent;
};

}  // namespace Keel::Hooks
