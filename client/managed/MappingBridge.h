// The managed event manager and mapping policy as the plug-in asks them: typed managed methods
// bound by name, called with the managed context first.
#pragma once

#include <DotNetLoader.h>

#include <cstdint>

#include "client/ecs/Components.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::Interop {
class ClosureStore;
}

namespace Keel::GameEvents {

class NativeMappedEventManager {
 public:
  // 16 bytes the managed side keeps and calls back: invoke(object, record).
  struct Closure {
    void (*Invoke)(void* object, void* record);
    void* Object;
  };
  static_assert(sizeof(Closure) == 16);

  NativeMappedEventManager(const DotNetLoader& loader, Hly::Interop::ClosureStore* closures);

  // Null refused with "Managed binding is not valid."; the stored context stays.
  void SetManagedBinding(void* context);

  // Before the context is set, or without the managed method, these answer false / do nothing.
  bool NotifyEcsIfApplicable(std::uint32_t eventTypeId, const void* record, void* gameObject) const;
  bool NotifyEcsIfApplicableNoCtx(std::uint32_t eventTypeId, const void* record) const;
  bool InvokeInGameIfApplicableNoCtx(std::uint32_t eventTypeId, const void* record) const;
  void RegisterNativeGameEventHandler(std::uint32_t eventTypeId, const Closure* closure) const;

  Hly::Interop::ClosureStore* Closures() const { return closures_; }

 private:
  using Fn = void*;
  const DotNetLoader& loader_;
  Hly::Interop::ClosureStore* closures_;
  // Field order: RegisterNativeEcsEventHandler, RegisterNativeGameEventHandler, NotifyEcsIfApplicable,
  // NotifyEcsIfApplicableNoCtx, InvokeInGameIfApplicable, InvokeInGameIfApplicableNoCtx,
  // InvokeInGameAndNotifyEcs, InvokeInGameAndNotifyEcsNoCtx.
  Fn fns_[8] = {};
  void* context_ = nullptr;
};

}  // namespace Keel::GameEvents

namespace Hly {

class NativeMappingPolicyDirectory final : public MappingPolicy {
 public:
  explicit NativeMappingPolicyDirectory(const DotNetLoader& loader);
  void SetManagedBinding(void* context);

  bool CanGameEventRunLocally(std::uint32_t eventTypeId, void* gameObject) const;
  bool ShouldEcsCopyToGame(std::uint32_t componentTypeId, void* gameActor) const override;
  bool CanSetFromApi(std::uint32_t componentTypeId, void* gameActor) const override;
  bool ShouldGameCopyToEcs(std::uint32_t componentTypeId, void* gameActor) const override;
  bool ShouldEcsCopyToGameForEntity(std::uint32_t componentTypeId, std::uint32_t entityId) const override;
  bool CanSetFromApiForEntity(std::uint32_t componentTypeId, std::uint32_t entityId) const override;
  bool ShouldGameCopyToEcsForEntity(std::uint32_t componentTypeId, std::uint32_t entityId) const override;

 private:
  enum Slot {
    kCanGameEventNotifyEcs, kCanEcsInvokeGameEvent, kCanGameEventRunLocally, kCanGameEventNotifyEcsNoCtx,
    kCanEcsInvokeGameEventNoCtx, kCanGameEventRunLocallyNoCtx, kShouldGameCopyToEcs, kShouldEcsCopyToGame,
    kCanSetFromApi, kCanGameSetLocally, kShouldGameCopyToEcsForEntity, kShouldEcsCopyToGameForEntity,
    kCanSetFromApiForEntity, kCanGameSetLocallyForEntity, kSlotCount
  };
  bool AskObject(Slot slot, std::uint32_t typeId, void* object) const;
  bool AskEntity(Slot slot, std::uint32_t typeId, std::uint32_t entityId) const;

  const DotNetLoader& loader_;
  void* fns_[kSlotCount] = {};
  void* context_ = nullptr;
};

// Whether the local player owns an entity (its metadata) or holds an area. Player id 0 is the
// server, never a player: without a local player nothing counts as owned here.
bool IsLocalPlayerOwned(std::uint16_t localPlayerId, const ECS::MetadataComponent& metadata);
bool IsLocalPlayerOwned(std::uint16_t localPlayerId, const ECS::AreaScopeComponent& area);

// The same questions against the session block's local player, read at each call (the managed
// client rewrites the block during its update).
class LocalOwnership {
 public:
  explicit LocalOwnership(const SessionStateBlock& session) : session_(session) {}
  bool IsLocalPlayerOwned(const ECS::MetadataComponent& metadata) const {
    return Hly::IsLocalPlayerOwned(session_.ReadLocalPlayerId(), metadata);
  }
  bool IsLocalPlayerOwned(const ECS::AreaScopeComponent& area) const {
    return Hly::IsLocalPlayerOwned(session_.ReadLocalPlayerId(), area);
  }

 private:
  const SessionStateBlock& session_;
};

}  // namespace Hly
