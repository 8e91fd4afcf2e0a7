/*
 * Keeps a two-way map between reference ids and Unreal actors, plus two copies of the puppet
 * marks. BeginDiscovery empties the map, switches notifications on and registers the components
 * that are already loaded; Register updates both directions under the pair lock and then tells the
 * listeners with no lock held. Lookups take the pair lock shared. Puppet marks are kept by id and
 * not by pair, so they survive ClearPairs and are dropped only by an unmark or by EndDiscovery.
 */
#include "client/engine/registry/KsrUeRegistry.h"

#include <Unreal/UClass.hpp>

#include <mutex>

#include "client/core/Log.h"
#include "client/engine/detours/PlayerNicknames.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/platform.h"

namespace Keel::Corvale {

using Core::kLogDefault;
using Core::Log;
using RC::Unreal::UObject;

KsrUeRegistry::KsrUeRegistry(Core::KsrThreadGate& gate, Brig::Unreal::FPropertyAccessor& properties,
                             Brig::Unreal::UFunctionCaller& functions)
    : gate_(gate), properties_(properties), functions_(functions) {}

bool KsrUeRegistry::Register(std::uint32_t refId, const Entry& entry) {
  if (refId == 0 || entry.Actor == nullptr || entry.Component == nullptr) return false;
  Entry stored = entry;
  {
    std::unique_lock lock(pairLock_);
    auto existing = byRefId_.find(refId);
    if (existing != byRefId_.end()) {
      // The same pair again is no change: listeners are not told, and the stored base form id and
      // form type stay as they were.
      if (existing->second.Actor == entry.Actor && existing->second.Component == entry.Component) return false;
      if (existing->second.Actor != nullptr) byActor_.erase(existing->second.Actor);
    }
    // Both maps must stay mirror images. If id 5 shows actor A and A is now registered under 7,
    // the entry for 5 is erased here; if 5 moves from A to B, the lines above erase A.
    auto paired = byActor_.find(entry.Actor);
    if (paired != byActor_.end() && paired->second != refId) byRefId_.erase(paired->second);
    stored.ActorWeak = entry.Actor;
    byRefId_[refId] = stored;
    byActor_[entry.Actor] = refId;
  }
  // Outside discovery the pair is still stored, but nobody is told.
  if (!discovering_) return false;
  NotifyListeners(refId, stored);
  return true;
}

std::uint32_t KsrUeRegistry::AddListener(Listener listener, bool once) {
  if (!listener) return 0;
  std::unique_lock lock(listenerLock_);
  // Ids count up from 1, which leaves 0 free to mean a refused callable.
  const std::uint32_t id = ++listenerIds_;
  listeners_.push_back({id, std::move(listener), once});
  return id;
}

void KsrUeRegistry::NotifyListeners(std::uint32_t refId, const Entry& entry) {
  std::vector<Listener> copies;
  {
    // The callables are copied so that they run without the listener lock; a listener that calls
    // AddListener would otherwise deadlock.
    std::shared_lock lock(listenerLock_);
    copies.reserve(listeners_.size());
    for (const ListenerRecord& record : listeners_) copies.push_back(record.Callable);
  }
  for (const Listener& listener : copies) listener(refId, entry);
  std::unique_lock lock(listenerLock_);
  std::erase_if(listeners_, [](const ListenerRecord& record) { return record.Once; });
}

UObject* KsrUeRegistry::FindActor(std::uint32_t refId) const {
  std::shared_lock lock(pairLock_);
  auto it = byRefId_.find(refId);
  if (it == byRefId_.end()) return nullptr;
  // The raw pointer is handed out only while the weak one still resolves, so a destroyed actor
  // reads as null although its pair is still stored.
  return it->second.ActorWeak.Get() != nullptr ? it->second.Actor : nullptr;
}

// Returns the base form id stored for the reference, or 0 when the reference is not paired.
std::uint32_t KsrUeRegistry::FindRefIdValue(std::uint32_t refId) const {
  std::shared_lock lock(pairLock_);
  auto it = byRefId_.find(refId);
  return it == byRefId_.end() ? 0 : it->second.BaseFormId;
}

std::optional<std::uint32_t> KsrUeRegistry::FindByActor(const UObject* actor) const {
  if (actor == nullptr) return std::nullopt;
  std::shared_lock lock(pairLock_);
  auto it = byActor_.find(actor);
  if (it == byActor_.end()) return std::nullopt;
  return it->second;
}

bool KsrUeRegistry::IsPuppetActor(const UObject* actor) const {
  if (actor == nullptr) return false;
  std::shared_lock lock(pairLock_);
  auto it = byActor_.find(actor);
  return it != byActor_.end() && puppets_.contains(it->second);
}

void KsrUeRegistry::MarkPuppet(std::uint32_t refId, bool mark) {
  if (refId == 0) return;
  Log(kLogDefault, "[KsrUeRegistry] Marking refId 0x{:08X} as {}puppet", refId, mark ? "" : "non-");
  {
    std::unique_lock lock(pairLock_);
    if (mark) {
      puppets_.insert(refId);
    } else {
      puppets_.erase(refId);
    }
  }
  // A released puppet's run-time id may come back for another player's reference.
  if (!mark) Keel::Hooks::PlayerNicknames::Instance().ForgetReference(refId);
  // The KSR thread's copy changes only through the gate, which is what lets KsrIsPuppet read it
  // without a lock. It can lag behind puppets_ until the job has run.
  gate_.RunOrEnqueue([this, refId, mark] {
    if (mark) {
      ksrPuppets_.insert(refId);
    } else {
      ksrPuppets_.erase(refId);
    }
  });
}

bool KsrUeRegistry::KsrIsPuppet(std::uint32_t refId) const { return ksrPuppets_.contains(refId); }

void KsrUeRegistry::BeginDiscovery() {
  Log(kLogDefault, "[KsrUeRegistry] BeginDiscovery");
  ClearPairs();
  // Set before the scan, because Register tells listeners about the loaded actors only while this
  // is true.
  discovering_ = true;
  DiscoverLoadedActors();
}

void KsrUeRegistry::DiscoverLoadedActors() {
  std::vector<UObject*> components;
  RC::Unreal::UObjectGlobals::FindAllOf(HLY_W("VKSRObjectRefComponent"), components);
  Log(kLogDefault, "[KsrUeRegistry] DiscoverLoadedActors: found {} ksr ref components", components.size());
  auto* actorClass = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, HLY_W("/Script/Engine.Actor"));
  for (UObject* component : components) {
    if (component == nullptr) continue;
    const std::optional<bool> paired = properties_.GetBoolValue(component, HLY_W("bIsPaired"));
    // Only a flag that was read as false rules the component out; an unreadable one does not.
    if (paired.has_value() && !*paired) continue;
    // Climbs the chain of outers to the nearest actor. If the Actor class was not found, the climb
    // ends at null and the component is skipped.
    UObject* actor = component->GetOuter();
    while (actor != nullptr && (actorClass == nullptr || !actor->IsA(actorClass))) actor = actor->GetOuter();
    if (actor == nullptr) continue;
    auto* refIdValue = static_cast<std::uint32_t*>(properties_.GetValuePtr(component, HLY_W("FormIDInstance")));
    if (refIdValue == nullptr || *refIdValue == 0) continue;
    UObject* form = nullptr;
    if (!properties_.TryGetObjectValue(component, HLY_W("KSRForm"), form) || form == nullptr) continue;
    auto* baseFormId = static_cast<std::uint32_t*>(properties_.GetValuePtr(form, HLY_W("m_formID")));
    if (baseFormId == nullptr) continue;
    UObject* formAgain = nullptr;
    if (!properties_.TryGetObjectValue(component, HLY_W("KSRForm"), formAgain) || formAgain == nullptr) continue;
    std::uint8_t formType = 0;
    if (!functions_.CallWithParams(formAgain, HLY_W("GetFormType"), &formType)) continue;
    // The weak pointer is left empty here because Register fills it from the actor.
    Register(*refIdValue, Entry{actor, component, *baseFormId, formType, {}});
  }
}

void KsrUeRegistry::EndDiscovery() {
  Log(kLogDefault, "[KsrUeRegistry] EndDiscovery");
  discovering_ = false;
  ClearPairs();
  {
    std::unique_lock lock(pairLock_);
    puppets_.clear();
  }
  gate_.RunOrEnqueue([this] { ksrPuppets_.clear(); });
}

void KsrUeRegistry::ClearPairs() {
  std::unique_lock lock(pairLock_);
  byRefId_.clear();
  byActor_.clear();
}

namespace {
// Entry points for the binding block: a null context or an exception becomes 0 or null, so nothing
// is thrown into the caller.
std::uint32_t BindingFindRefIdValue(void* context, std::uint32_t refId) {
  if (context == nullptr) return 0;
  try {
    return static_cast<KsrUeRegistry*>(context)->FindRefIdValue(refId);
  } catch (...) {
    return 0;
  }
}
UObject* BindingFindActor(void* context, std::uint32_t refId) {
  if (context == nullptr) return nullptr;
  try {
    return static_cast<KsrUeRegistry*>(context)->FindActor(refId);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

void KsrUeRegistry::GetNativeBinding(NativeBinding& out) {
  out.Context = this;
  out.FindRefIdValue = &BindingFindRefIdValue;
  out.FindActor = &BindingFindActor;
}

}  // namespace Keel::Corvale
