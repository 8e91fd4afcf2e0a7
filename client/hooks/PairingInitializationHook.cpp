/*
 * Waits for one particular function to finish running, then gathers from the object that ran it
 * the owning actor, the reference id, the base form id and the form type, and hands them to the
 * registry as one entry. The handler returns quietly as soon as a piece cannot be read, so nothing
 * is registered from a half-read object. Start subscribes the handler and Stop removes it; the
 * destructor also calls Stop.
 */
#include "client/hooks/PairingInitializationHook.h"

#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>

#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/platform.h"

namespace Keel::Hooks {

using RC::Unreal::UObject;

PairingInitializationHook::PairingInitializationHook(Corvale::KsrUeRegistry& registry,
                                                     ProcessEventCallbackRegistry& callbacks,
                                                     Brig::Unreal::FPropertyAccessor& properties,
                                                     Brig::Unreal::UFunctionCaller& functions)
    : registry_(registry), callbacks_(callbacks), properties_(properties), functions_(functions) {}

void PairingInitializationHook::Start() {
  // A second subscription would overwrite callbackId_, and the first one could then no longer be
  // removed.
  if (started_) return;
  callbackId_ = static_cast<std::int32_t>(callbacks_.AddPostCallback(
      [this](UObject* object, RC::Unreal::UFunction* function, void*) { OnProcessEvent(object, function); }));
  started_ = true;
}

void PairingInitializationHook::Stop() {
  if (!started_) return;
  callbacks_.RemovePostCallback(static_cast<std::uint32_t>(callbackId_));
  started_ = false;
}

void PairingInitializationHook::OnProcessEvent(UObject* object, RC::Unreal::UFunction* function) {
  if (object == nullptr || function == nullptr) return;
  // Looked up once: every ProcessEvent of the game passes here, so only an index is compared.
  if (!initializeLooked_) {
    // FNAME_Add creates the name if it does not exist yet, so the index is valid even before the
    // game has loaded the function.
    initializeIndex_ = RC::Unreal::FName(HLY_W("InitializeFeaturePairing"), RC::Unreal::FNAME_Add).GetComparisonIndex();
    initializeLooked_ = true;
  }
  if (function->GetNamePrivate().GetComparisonIndex() != initializeIndex_) return;
  auto* actorClass = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, HLY_W("/Script/Engine.Actor"));
  // The search starts at the object's outer and takes the nearest actor. If the Actor class is not
  // found, the walk runs to the end of the chain and the event is dropped.
  UObject* actor = object->GetOuter();
  while (actor != nullptr && (actorClass == nullptr || !actor->IsA(actorClass))) actor = actor->GetOuter();
  if (actor == nullptr) return;
  UObject* component = nullptr;
  if (!properties_.TryGetObjectValue(object, HLY_W("ObjectRefComponent"), component) || component == nullptr) return;
  auto* refId = static_cast<std::uint32_t*>(properties_.GetValuePtr(component, HLY_W("FormIDInstance")));
  if (refId == nullptr || *refId == 0) return;
  UObject* form = nullptr;
  if (!properties_.TryGetObjectValue(component, HLY_W("KSRForm"), form) || form == nullptr) return;
  auto* baseFormId = static_cast<std::uint32_t*>(properties_.GetValuePtr(form, HLY_W("m_formID")));
  if (baseFormId == nullptr) return;
  // This one byte is the whole parameter block of the call, so the function's result comes back in
  // it.
  std::uint8_t formType = 0;
  if (!functions_.CallWithParams(form, HLY_W("GetFormType"), &formType)) return;
  registry_.Register(*refId, Corvale::KsrUeRegistry::Entry{actor, component, *baseFormId, formType, {}});
}

}  // namespace Keel::Hooks
