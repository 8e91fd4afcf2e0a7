/*
 * Reads the current culture by calling an engine function and passes culture names to a managed
 * function resolved once in the constructor. The engine function is looked up once for the
 * process, while the managed pointer belongs to the control. Where a step fails, the result is an
 * empty name or a skipped call.
 */
#include "client/controls/CultureControl.h"

#include <Unreal/UFunction.hpp>

#include <exception>

#include "client/core/Log.h"
#include "client/managed/ManagedHosting.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
// Kept apart from the pointer so that a failed search is remembered too: once this is set, a null
// function is returned without searching again.
bool g_looked = false;
RC::Unreal::UFunction* g_getCurrentCulture = nullptr;

RC::Unreal::UFunction* CultureFunction() {
  if (!g_looked) {
    g_getCurrentCulture = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UFunction*>(nullptr, nullptr, HLY_W("/Script/Engine.KismetInternationalizationLibrary:GetCurrentCulture"));
    g_looked = true;
  }
  return g_getCurrentCulture;
}
}  // namespace

CultureControl::CultureControl(Brig::Unreal::UFunctionCaller& functions, const DotNetLoader& loader)
    : functions_(functions), loader_(loader) {
  // The managed side hands every entry point back as one pointer type; through void(*)() the cast
  // to this one's real signature is deliberate (and quiet under -Wcast-function-type).
  setCulture_ = reinterpret_cast<SetCultureFn>(reinterpret_cast<void (*)()>(Hly::GetManagedFunctionPointer(
      loader_, Hly::kClientAssembly, HLY_W("CorvaleMpClientMod.Resources.CultureInterop, CorvaleMpClientMod"),
      HLY_W("SetCultureNative"))));
}

void CultureControl::ForgetProcessCacheForTesting() {
  g_looked = false;
  g_getCurrentCulture = nullptr;
}

RC::StringType CultureControl::GetCurrentCulture() {
  RC::Unreal::UFunction* function = CultureFunction();
  if (function == nullptr) {
    Core::Log(Core::kLogError, "[Culture] GetCurrentCulture UFunction not found.");
    return {};
  }
  RC::Unreal::UObject* object = functions_.ResolveCached(function);
  if (object == nullptr) return {};
  RC::Unreal::FString result;
  try {
    // The function takes no inputs, so the returned string is its whole parameter block and
    // `result` can be passed directly.
    object->ProcessEvent(function, &result);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(function, e.what());
    return {};
  }
  return RC::StringType(result.GetCharArray());
}

void CultureControl::ApplyCulture(const RC::StringType& name) {
  if (setCulture_ == nullptr) {
    Core::Log(Core::kLogError, "[Culture] Managed SetCulture function pointer is null.");
    return;
  }
  Core::Log(Core::kLogDefault, "[Culture] Applying culture '{}'", hly::U8(name));
  // The buffer belongs to `name` and is valid only while that string lives unchanged, so a
  // receiver that wants to keep the text must copy it.
  setCulture_(name.c_str());
}

}  // namespace Keel::Control
