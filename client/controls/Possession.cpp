/*
 * Reads controller and pawn links by property name and calls the engine's possess functions by
 * function name. A property that is absent is told apart from one that holds null, and this
 * decides whether the lookups go on to another name. UnPossessController checks and logs around
 * UnPossess, which tries a direct call first and the console route second.
 */
#include "client/controls/Possession.h"

#include <Unreal/FOutputDevice.hpp>
#include <Unreal/UFunction.hpp>

#include <cstring>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Keel::Control::Possession {

namespace {
// The console fall-back's output goes nowhere.
class DiscardingOutput final : public RC::Unreal::FOutputDevice {
 public:
  void Virtual_Serialize(const RC::CharType*, RC::Unreal::ELogVerbosity::Type, const RC::Unreal::FName&) override {}
};
constexpr std::uint32_t kExecFunctionFlag = 0x200;

// Whether the property exists, and its value (null included).
bool ReadObjectProperty(Brig::Unreal::FPropertyAccessor& properties, UObject* object, const RC::CharType* name,
                        UObject*& out) {
  // The accessor yields the address of the property's storage, not the object; out is left
  // untouched when the property is absent.
  void* at = properties.GetValuePtr(object, name);
  if (at == nullptr) return false;
  std::memcpy(&out, at, sizeof out);
  return true;
}

// Accepts null, so the failure logs can pass whatever pointer they were given.
std::string FullName(const UObject* object) {
  return object != nullptr ? hly::U8(object->GetFullName()) : std::string("None");
}
}  // namespace

UObject* GetController(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn) {
  if (pawn == nullptr) {
    Core::Log(Core::kLogError, "[Possess] GetController: pawn is not valid");
    return nullptr;
  }
  UObject* controller = nullptr;
  // Existence decides, not the value: a pawn whose "Controller" is null returns null here, and
  // "AIController" is read only if there is no "Controller" property.
  if (ReadObjectProperty(properties, pawn, HLY_W("Controller"), controller)) return controller;
  return properties.GetObjectValue(pawn, HLY_W("AIController"));
}

UObject* GetPossessedPawn(Brig::Unreal::FPropertyAccessor& properties, UObject* controller) {
  if (controller == nullptr) {
    Core::Log(Core::kLogError, "[Possess] GetPossessedPawn: controller is not valid");
    return nullptr;
  }
  for (const RC::CharType* name :
       {HLY_W("Pawn"), HLY_W("AcknowledgedPawn"), HLY_W("PossessedPawn"), HLY_W("ControlledPawn")}) {
    UObject* pawn = nullptr;
    if (!ReadObjectProperty(properties, controller, name, pawn)) continue;
    if (pawn != nullptr) return pawn;
    // The first property that exists settles the search. If "Pawn" is present but null,
    // "AcknowledgedPawn" is not consulted, and the result is the logged null below.
    break;
  }
  Core::Log(Core::kLogError, "[Possess] GetPossessedPawn: possessed pawn not found on controller");
  return nullptr;
}

void Possess(Brig::Unreal::UFunctionCaller& functions, UObject* controller, UObject* pawn) {
  if (pawn == nullptr) {
    Core::Log(Core::kLogError, "[Possess] Possess: pawn is not valid");
    return;
  }
  if (controller == nullptr) {
    Core::Log(Core::kLogError, "[Possess] Possess: controller not found on pawn");
    return;
  }
  // Laid out as the parameter block of the engine's Possess, which takes a single pawn pointer;
  // the call receives its address.
  struct {
    UObject* Pawn;
  } params{pawn};
  if (!functions.CallWithParams(controller, HLY_W("Possess"), &params)) {
    Core::Log(Core::kLogWarning, "[Possess] Possess failed: controller={} pawn={}", FullName(controller),
              FullName(pawn));
  }
}

void UnPossessController(Brig::Unreal::FPropertyAccessor&, Brig::Unreal::UFunctionCaller& functions,
                         UObject* controller) {
  if (controller == nullptr) {
    Core::Log(Core::kLogError, "[Possess] UnPossessController: controller not found on pawn");
    return;
  }
  if (!UnPossess(functions, controller)) {
    Core::Log(Core::kLogWarning, "[Possess] UnPossessController failed: controller={}", FullName(controller));
  }
}

// The controller must not be null, because the console route dereferences it; UnPossessController
// checks this before calling. The result is true if either route reports success.
bool UnPossess(Brig::Unreal::UFunctionCaller& functions, UObject* controller) {
  if (functions.Call(controller, HLY_W("UnPossess"))) return true;
  Core::Log(Core::kLogWarning, "[Possess] UnPossess direct call failed, falling back to console exec");
  // The lookup walks the class and its supers, as the console would.
  RC::Unreal::UFunction* function = functions.FindFunction(controller, HLY_W("UnPossess"));
  if (function == nullptr) return false;
  // The console runs only exec functions: the bit is lent for the one command.
  static DiscardingOutput output;
  // A reference into the function object itself, so the change below is seen by everything that
  // uses this function until it is put back.
  RC::Unreal::EFunctionFlags& flags = function->GetFunctionFlags();
  const RC::Unreal::EFunctionFlags before = flags;
  flags = static_cast<RC::Unreal::EFunctionFlags>(before | kExecFunctionFlag);
  const bool done = controller->ProcessConsoleExec(HLY_W("UnPossess"), output, nullptr);
  // The whole saved value is restored instead of clearing the bit, so a function that already had
  // the exec flag keeps it. This must come before the return, whether or not the command
  // succeeded.
  flags = before;
  return done;
}

}  // namespace Keel::Control::Possession
