/*
 * Forwards event and policy questions to managed methods through pointers looked up by name. Each
 * of the two classes fetches its pointers in the constructor and gets its managed context later
 * from SetManagedBinding; until both are present, questions answer false and registrations do
 * nothing. The context is the first argument of each managed call. The ownership checks at the end
 * need no managed code and compare player ids directly.
 */
#include "client/managed/MappingBridge.h"

#include <cstring>
#include <stdexcept>

#include "client/managed/ManagedHosting.h"

namespace {

constexpr const hly_wchar* kEventsType = HLY_W("Halyard.Api.Mapping.Events.NativeMappedEventManagerBindings, Halyard.Api");
constexpr const hly_wchar* kPolicyType = HLY_W("Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api");

// Held as void* because the methods in one table have different signatures. Each call site must
// cast back to the exact type; the compiler cannot check that match.
void* Fetch(const DotNetLoader& loader, const hly_wchar* type, const hly_wchar* method) {
  return reinterpret_cast<void*>(Hly::GetManagedFunctionPointer(loader, Hly::kClientAssembly, type, method));
}

// Both SetManagedBinding methods call this before assigning, so a refused null leaves the earlier
// context in place.
void CheckContext(void* context) {
  if (context == nullptr) throw std::runtime_error("Managed binding is not valid.");
}

}  // namespace

namespace Keel::GameEvents {

namespace {
// The values index fns_ and follow the field order given in the header; its eight slots must grow
// with this list.
enum EventSlot { kRegisterEcs, kRegisterGame, kNotify, kNotifyNoCtx, kInvoke, kInvokeNoCtx, kInvokeAndNotify, kInvokeAndNotifyNoCtx };
using NotifyFn = std::uint8_t (*)(void* context, std::uint32_t typeId, const void* record, void* object);
using NoCtxFn = std::uint8_t (*)(void* context, std::uint32_t typeId, const void* record);
using RegisterFn = void (*)(void* context, std::uint32_t typeId, const void* closure);
}  // namespace

// The closure store is just kept for Closures(); nothing in the constructor uses it.
NativeMappedEventManager::NativeMappedEventManager(const DotNetLoader& loader, Hly::Interop::ClosureStore* closures)
    : loader_(loader), closures_(closures) {
  // Each name is paired with its slot because the fetch order differs from the slot order: kInvoke
  // is fetched fourth but has index 4, the fifth slot.
  const struct {
    EventSlot slot;
    const hly_wchar* name;
  } fetches[] = {
      {kRegisterEcs, HLY_W("RegisterNativeEcsEventHandler")},
      {kRegisterGame, HLY_W("RegisterNativeGameEventHandler")},
      {kNotify, HLY_W("NotifyEcsIfApplicable")},
      {kInvoke, HLY_W("InvokeInGameIfApplicable")},
      {kNotifyNoCtx, HLY_W("NotifyEcsIfApplicableNoCtx")},
      {kInvokeNoCtx, HLY_W("InvokeInGameIfApplicableNoCtx")},
      {kInvokeAndNotify, HLY_W("InvokeInGameAndNotifyEcs")},
      {kInvokeAndNotifyNoCtx, HLY_W("InvokeInGameAndNotifyEcsNoCtx")},
  };
  for (const auto& f : fetches) fns_[f.slot] = Fetch(loader_, kEventsType, f.name);
}

void NativeMappedEventManager::SetManagedBinding(void* context) {
  CheckContext(context);
  context_ = context;
}

// False can mean that the managed side declined or that nothing is bound yet; the caller cannot
// tell which.
bool NativeMappedEventManager::NotifyEcsIfApplicable(std::uint32_t eventTypeId, const void* record, void* gameObject) const {
  if (context_ == nullptr || fns_[kNotify] == nullptr) return false;
  // The managed side answers with one byte, and any non-zero value counts as true.
  return reinterpret_cast<NotifyFn>(fns_[kNotify])(context_, eventTypeId, record, gameObject) != 0;
}

// Its managed method takes no object, so it needs the three-argument NoCtxFn; the four-argument
// type would not match.
bool NativeMappedEventManager::NotifyEcsIfApplicableNoCtx(std::uint32_t eventTypeId, const void* record) const {
  if (context_ == nullptr || fns_[kNotifyNoCtx] == nullptr) return false;
  return reinterpret_cast<NoCtxFn>(fns_[kNotifyNoCtx])(context_, eventTypeId, record) != 0;
}

bool NativeMappedEventManager::InvokeInGameIfApplicableNoCtx(std::uint32_t eventTypeId, const void* record) const {
  if (context_ == nullptr || fns_[kInvokeNoCtx] == nullptr) return false;
  return reinterpret_cast<NoCtxFn>(fns_[kInvokeNoCtx])(context_, eventTypeId, record) != 0;
}

// Nothing is queued. A handler offered before SetManagedBinding is dropped without a sign, so
// registration has to come after it.
void NativeMappedEventManager::RegisterNativeGameEventHandler(std::uint32_t eventTypeId, const Closure* closure) const {
  if (context_ == nullptr || fns_[kRegisterGame] == nullptr) return;
  reinterpret_cast<RegisterFn>(fns_[kRegisterGame])(context_, eventTypeId, closure);
}

}  // namespace Keel::GameEvents

namespace Hly {

namespace {
using AskObjectFn = std::uint8_t (*)(void* context, std::uint32_t typeId, void* object);
using AskEntityFn = std::uint8_t (*)(void* context, std::uint32_t typeId, std::uint32_t entityId);
}  // namespace

// The slot enum runs in another order than this table, so the pairs, not their positions, decide
// where a pointer lands. A new slot needs a row here, or it stays null and its question answers
// false.
NativeMappingPolicyDirectory::NativeMappingPolicyDirectory(const DotNetLoader& loader) : loader_(loader) {
  const struct {
    Slot slot;
    const hly_wchar* name;
  } fetches[] = {
      {kCanGameEventNotifyEcs, HLY_W("CanGameEventNotifyEcs")},
      {kCanGameEventNotifyEcsNoCtx, HLY_W("CanGameEventNotifyEcsNoCtx")},
      {kCanEcsInvokeGameEvent, HLY_W("CanEcsInvokeGameEvent")},
      {kCanEcsInvokeGameEventNoCtx, HLY_W("CanEcsInvokeGameEventNoCtx")},
      {kCanGameEventRunLocally, HLY_W("CanGameEventRunLocally")},
      {kCanGameEventRunLocallyNoCtx, HLY_W("CanGameEventRunLocallyNoCtx")},
      {kShouldGameCopyToEcs, HLY_W("ShouldGameCopyToEcs")},
      {kShouldEcsCopyToGame, HLY_W("ShouldEcsCopyToGame")},
      {kCanSetFromApi, HLY_W("CanSetFromApi")},
      {kCanGameSetLocally, HLY_W("CanGameSetLocally")},
      {kShouldGameCopyToEcsForEntity, HLY_W("ShouldGameCopyToEcsForEntity")},
      {kShouldEcsCopyToGameForEntity, HLY_W("ShouldEcsCopyToGameForEntity")},
      {kCanSetFromApiForEntity, HLY_W("CanSetFromApiForEntity")},
      {kCanGameSetLocallyForEntity, HLY_W("CanGameSetLocallyForEntity")},
  };
  for (const auto& f : fetches) fns_[f.slot] = Fetch(loader_, kPolicyType, f.name);
}

void NativeMappingPolicyDirectory::SetManagedBinding(void* context) {
  CheckContext(context);
  context_ = context;
}

// Without a context or method the answer is no, so an unbound policy permits nothing.
bool NativeMappingPolicyDirectory::AskObject(Slot slot, std::uint32_t typeId, void* object) const {
  if (context_ == nullptr || fns_[slot] == nullptr) return false;
  return reinterpret_cast<AskObjectFn>(fns_[slot])(context_, typeId, object) != 0;
}

// Separate from AskObject because the third argument is a 32-bit entity id instead of a pointer,
// which is a different call signature.
bool NativeMappingPolicyDirectory::AskEntity(Slot slot, std::uint32_t typeId, std::uint32_t entityId) const {
  if (context_ == nullptr || fns_[slot] == nullptr) return false;
  return reinterpret_cast<AskEntityFn>(fns_[slot])(context_, typeId, entityId) != 0;
}

// This and the wrappers below choose just the slot. The ForEntity slots must go through AskEntity
// and the others here through AskObject, since a mix-up would compile and call with the wrong
// signature.
bool NativeMappingPolicyDirectory::CanGameEventRunLocally(std::uint32_t id, void* object) const {
  return AskObject(kCanGameEventRunLocally, id, object);
}
bool NativeMappingPolicyDirectory::ShouldEcsCopyToGame(std::uint32_t id, void* actor) const {
  return AskObject(kShouldEcsCopyToGame, id, actor);
}
bool NativeMappingPolicyDirectory::CanSetFromApi(std::uint32_t id, void* actor) const {
  return AskObject(kCanSetFromApi, id, actor);
}
bool NativeMappingPolicyDirectory::ShouldGameCopyToEcs(std::uint32_t id, void* actor) const {
  return AskObject(kShouldGameCopyToEcs, id, actor);
}
bool NativeMappingPolicyDirectory::ShouldEcsCopyToGameForEntity(std::uint32_t id, std::uint32_t entity) const {
  return AskEntity(kShouldEcsCopyToGameForEntity, id, entity);
}
bool NativeMappingPolicyDirectory::CanSetFromApiForEntity(std::uint32_t id, std::uint32_t entity) const {
  return AskEntity(kCanSetFromApiForEntity, id, entity);
}
bool NativeMappingPolicyDirectory::ShouldGameCopyToEcsForEntity(std::uint32_t id, std::uint32_t entity) const {
  return AskEntity(kShouldGameCopyToEcsForEntity, id, entity);
}

bool IsLocalPlayerOwned(std::uint16_t localPlayerId, const ECS::MetadataComponent& metadata) {
  std::uint16_t owner;
  // The two owner bytes start at offset 7, an odd address, so they are copied out instead of read
  // through a pointer. A change to the MetadataComponent layout must be matched here.
  std::memcpy(&owner, reinterpret_cast<const std::uint8_t*>(&metadata) + 7, 2);  // packed: unaligned
  // Local id 3 with owner 3 gives true; local id 0 with owner 0 gives false although the two are
  // equal.
  return localPlayerId != 0 && owner == localPlayerId;
}

// Holder can be read as a plain member here. The zero test stops an area whose Holder is 0 from
// matching when there is no local player.
bool IsLocalPlayerOwned(std::uint16_t localPlayerId, const ECS::AreaScopeComponent& area) {
  return localPlayerId != 0 && area.Holder == localPlayerId;
}

}  // namespace Hly
