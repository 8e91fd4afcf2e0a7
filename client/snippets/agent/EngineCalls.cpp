/*
 * Turns requests for the view, auto-move, console commands and the window into calls on the
 * engine's reflected functions. The view and auto-move calls go to the controller that
 * FindPlayerController keeps or finds anew, and console commands use it as their world context.
 * Borderless mode is set through such a command, and the session defaults build on both. Failures
 * come back as false or an unset flag; only ApplySessionDefaults turns them into exceptions.
 */
#include "client/snippets/agent/EngineCalls.h"

#include <Unreal/UFunction.hpp>

#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "client/core/Log.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/snippets/agent/AgentTasks.h"
#include "hly/text.h"

namespace Keel::GameAgent {

using RC::Unreal::UFunction;
using RC::Unreal::UObject;

namespace {

// The engine may destroy the controller behind this pointer, so it is used only through
// FindPlayerController, which checks it first.
UObject* g_controller = nullptr;
// Kept apart from g_command so that a failed search is remembered too: it is made once, and a null
// result then makes every later command return false.
bool g_commandLooked = false;
UFunction* g_command = nullptr;

// The engine reads this as raw parameter memory, so order and offsets must match the function's
// own: an 8-byte pointer, a 16-byte string from 8, then the second pointer at 24.
struct CommandParams {
  UObject* WorldContext;
  RC::Unreal::FString Command;
  UObject* SpecificPlayer;
};
static_assert(offsetof(CommandParams, Command) == 8 && offsetof(CommandParams, SpecificPlayer) == 24);

// Serves as the return value of GetControlRotation and as the argument of SetControlRotation, so
// it has to be exactly three doubles.
struct Rotator {
  double Pitch;
  double Yaw;
  double Roll;
};
static_assert(sizeof(Rotator) == 24);

}  // namespace

bool InvokeCatching(UObject* object, UFunction* function, void* params) {
  return Brig::Unreal::InvokeCatching(object, function, params);
}

UObject* FindPlayerController() {
  if (g_controller != nullptr && Control::KismetSystemLibraryCall(g_controller)) return g_controller;
  g_controller = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("VEnhancedPlinthPlayerController"));
  return g_controller;
}

bool RunEngineCommand(Brig::Unreal::UFunctionCaller& caller, RC::StringViewType command) {
  if (!g_commandLooked) {
    g_commandLooked = true;
    g_command = RC::Unreal::UObjectGlobals::StaticFindObject<UFunction*>(
        nullptr, nullptr, HLY_W("/Script/Engine.KismetSystemLibrary:ExecuteConsoleCommand"));
  }
  UObject* controller = FindPlayerController();
  if (controller == nullptr || g_command == nullptr) return false;
  // A view need not end in a zero, which c_str() below guarantees.
  const RC::StringType text(command);
  CommandParams params{controller, RC::Unreal::FString(text.c_str()), nullptr};
  UObject* library = caller.ResolveCached(g_command);
  if (library == nullptr || !InvokeCatching(library, g_command, &params)) return false;
  // True means that the call went through, not that the engine knew the command.
  Core::Log(Core::kLogDefault, "[GameAgent] Engine command: {}", hly::U8(text));
  return true;
}

ViewRotation GetControlRotation(Brig::Unreal::UFunctionCaller& caller) {
  ViewRotation result;
  UObject* controller = FindPlayerController();
  UFunction* function = caller.FindFunction(controller, HLY_W("GetControlRotation"));
  if (function == nullptr) return result;
  // The function has no arguments, so its return value is written at the start of this buffer.
  Rotator params{0, 0, 0};
  if (!InvokeCatching(controller, function, &params)) return result;
  result.Pitch = params.Pitch;
  result.Yaw = params.Yaw;
  result.Ok = true;
  return result;
}

bool SetControlRotation(Brig::Unreal::UFunctionCaller& caller, double pitch, double yaw) {
  UObject* controller = FindPlayerController();
  UFunction* function = caller.FindFunction(controller, HLY_W("SetControlRotation"));
  if (function == nullptr) return false;
  Rotator params{pitch, yaw, 0};
  return InvokeCatching(controller, function, &params);
}

bool PressAutoMove(Brig::Unreal::UFunctionCaller& caller) {
  // Switched off first, so the press always turns auto-move on.
  if (!caller.Call(FindPlayerController(), HLY_W("DisableAutoMoveToggle"))) return false;
  return caller.Call(FindPlayerController(), HLY_W("AutoMoveInput_Pressed"));
}

bool DisableAutoMove(Brig::Unreal::UFunctionCaller& caller) {
  return caller.Call(FindPlayerController(), HLY_W("DisableAutoMoveToggle"));
}

BorderlessResult MakeBorderlessFullscreen(Brig::Unreal::UFunctionCaller& caller) {
  BorderlessResult result = GameWindowMonitor();
  if (!result.Found) return result;
  // A monitor of 1920 by 1080 gives "r.SetRes 1920x1080wf".
  RunEngineCommand(caller, hly::Utf8ToUtf16(fmt::format("r.SetRes {}x{}wf", result.Width, result.Height)));
  result.BroughtToFront = RestoreAndRaiseGameWindow();
  return result;
}

std::string ApplySessionDefaults(Control::Contract::GameFlowControl& flow, Brig::Unreal::UFunctionCaller& caller) {
  // Checked before anything is changed. The camera command comes next, so an unreachable console
  // throws before the window is touched.
  RequireGameplay(&flow, true);
  // So long a delay that the idle camera never starts.
  if (!RunEngineCommand(caller, HLY_W("vts.Camera.VanityTimeToActivate 1000000"))) {
    throw std::runtime_error("The idle camera could not be switched off: the engine console is not reachable.");
  }
  const BorderlessResult borderless = MakeBorderlessFullscreen(caller);
  if (!borderless.Found) throw std::runtime_error("The game's window was not found.");
  return fmt::format("Idle camera off; borderless fullscreen at {}x{} for this session (not saved); window {}.",
                     borderless.Width, borderless.Height,
                     borderless.BroughtToFront ? "in front" : "NOT brought to the front (Windows refused)");
}

void ForgetEngineCallLookupsForTesting() {
  g_controller = nullptr;
  g_commandLooked = false;
  g_command = nullptr;
}

}  // namespace Keel::GameAgent
