// The agent's calls into the game through reflection: console commands, the view rotation and
// auto-move, all on the local player controller. Game thread only: the two cached lookups are not
// guarded.
#pragma once

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <string>

#include "client/contracts/ControlContracts.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/snippets/agent/GameWindow.h"

namespace Keel::GameAgent {

struct ViewRotation {
  double Pitch = 0;
  double Yaw = 0;
  bool Ok = false;  // the angles are not to be used without it
};

// ProcessEvent with the agent's exception line ("[UE] Invoke exception ..."); false when it threw.
bool InvokeCatching(RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void* params);

// The cached controller while the engine still calls it valid, else the first one found anew.
RC::Unreal::UObject* FindPlayerController();
bool RunEngineCommand(Brig::Unreal::UFunctionCaller& caller, RC::StringViewType command);
ViewRotation GetControlRotation(Brig::Unreal::UFunctionCaller& caller);
bool SetControlRotation(Brig::Unreal::UFunctionCaller& caller, double pitch, double yaw);
bool PressAutoMove(Brig::Unreal::UFunctionCaller& caller);
bool DisableAutoMove(Brig::Unreal::UFunctionCaller& caller);
// "r.SetRes {w}x{h}wf" at the game window monitor's size, then the window to the front.
BorderlessResult MakeBorderlessFullscreen(Brig::Unreal::UFunctionCaller& caller);

// Idle camera off, borderless full screen, window to the front: the reply text, or a runtime_error
// with the reason when the game is loading, at the menu, without console or without window.
std::string ApplySessionDefaults(Control::Contract::GameFlowControl& flow, Brig::Unreal::UFunctionCaller& caller);

// A test that rebuilds the engine's world has the controller and the console function looked up anew.
void ForgetEngineCallLookupsForTesting();

}  // namespace Keel::GameAgent
