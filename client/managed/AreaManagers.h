// Native halves of the managed area manager and area state.
#pragma once

#include <DotNetLoader.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace Hly::ECS::Managers {

class AreaManager {
 public:
  // 24 bytes in the binding table: {manager, OnPlayerJoinedArea, OnPlayerLeftArea}.
  struct NativeBinding {
    void* Context;
    void (*OnPlayerJoinedArea)(void* manager, std::int32_t isFirst);
    void (*OnPlayerLeftArea)(void* manager);
  };
  static_assert(sizeof(NativeBinding) == 24);

  // beginDiscovery / endDiscovery: the reference-to-actor registry's discovery pass.
  AreaManager(const DotNetLoader& loader, std::function<void()> beginDiscovery, std::function<void()> endDiscovery);

  void SetManagedBinding(void* context);  // null: "Managed binding is not valid."
  void GetNativeBinding(NativeBinding& out) noexcept;

  // Managed BeginPlay with a copy of the 256-byte area name; EndPlay. Throw without the method.
  void CallBeginPlay(const std::uint8_t* areaName256);
  void CallEndPlay();
  void AddLeaveCallback(std::function<void()> callback);

  static void OnPlayerJoinedArea(void* manager, std::int32_t isFirst) noexcept;
  static void OnPlayerLeftArea(void* manager) noexcept;

 private:
  const DotNetLoader& loader_;
  std::function<void()> beginDiscovery_;
  std::function<void()> endDiscovery_;
  void* context_ = nullptr;
  void* beginPlay_ = nullptr;
  void* endPlay_ = nullptr;
  std::vector<std::function<void()>> leaveCallbacks_;
};

}  // namespace Hly::ECS::Managers

namespace Keel::Core {
class KsrThreadGate;
class UeJobQueue;
}  // namespace Keel::Core
namespace Brig::Unreal {
class UFunctionCaller;
}  // namespace Brig::Unreal
namespace Keel::Control::Contract {
class CorvaleCellControl;
class SpawnControl;
}

namespace Keel::ECS::Managers {

// Answers the managed client's cell-discovery requests and reports NPC actors as actor tracking
// picks them up. The cell is read on the older engine's thread (a gate job); the answers reach
// managed code through game-thread jobs, in the order they were posted, and those jobs read the
// positions of the paired Unreal objects. The leveled lists' entries are not collected: where a
// list form keeps them is not known.
class CellDiscoveryManager {
 public:
  // 24 bytes in the binding table: {manager, RequestCellDiscovery, GetParentCell}.
  struct NativeBinding {
    void* Context;
    void (*RequestCellDiscovery)(void* manager, std::int32_t exterior, std::int32_t x, std::int32_t y, void* request);
    bool (*GetParentCell)(void* manager, std::uint32_t referenceId, std::int32_t* exterior, std::int32_t* x,
                          std::int32_t* y);
  };
  static_assert(sizeof(NativeBinding) == 24);

  // Without a gate, job queue or cell control, requests and parent-cell questions get no answer. With
  // the spawn control, every NPC it starts tracking is reported (OnNpcActorAppeared).
  // Without the function caller, positions are the older engine's own.
  explicit CellDiscoveryManager(const DotNetLoader& loader, Core::KsrThreadGate* gate = nullptr,
                                Core::UeJobQueue* jobs = nullptr, Control::Contract::CorvaleCellControl* cells = nullptr,
                                Control::Contract::SpawnControl* spawns = nullptr,
                                Brig::Unreal::UFunctionCaller* functions = nullptr);
  void GetNativeBinding(NativeBinding& out) noexcept;

  static void RequestCellDiscovery(void* manager, std::int32_t exterior, std::int32_t x, std::int32_t y,
                                   void* request) noexcept;
  static bool GetParentCell(void* manager, std::uint32_t referenceId, std::int32_t* exterior, std::int32_t* x,
                            std::int32_t* y) noexcept;
  // The gate's job, on the older engine's thread.
  void KsrCellDiscovery(std::int32_t exterior, std::int32_t x, std::int32_t y, void* request);

  // Null: "CellDiscovery managed binding is not valid." and the previous context stays.
  void SetManagedBinding(void* context);
  void* Context() const { return context_; }

  // For each tracked NPC actor (type 4): game-generated references (0xFF000000 and up) are not
  // reported, nor anything before the context and the managed method are there.
  void OnNpcActorAppeared(std::uint32_t referenceId) const;

 private:
  void PostCompletion(void* request);
  void KsrDiscoverSpawners(void* cell, std::int32_t exterior, std::int32_t x, std::int32_t y, void* request);

  const DotNetLoader& loader_;
  Core::KsrThreadGate* gate_;
  Core::UeJobQueue* jobs_;
  Control::Contract::CorvaleCellControl* cells_;
  Brig::Unreal::UFunctionCaller* functions_;
  void* context_ = nullptr;
  // In the managed type's field order; fetched in the documented request order.
  void* onCellActorTypeDiscovery_ = nullptr;
  void* onCellDiscoveryComplete_ = nullptr;
  void* onNpcActorAppeared_ = nullptr;
  void* onCellSpawnersDiscovered_ = nullptr;
  void* onLeveledListsDiscovered_ = nullptr;
};

}  // namespace Keel::ECS::Managers

namespace Hly::State {

class CorvaleMpAreaState {
 public:
  explicit CorvaleMpAreaState(const DotNetLoader& loader);
  // Zero: "Managed binding is not valid." and the previous context stays.
  void SetManagedBinding(std::uint64_t context);
  std::uint64_t Context() const { return context_; }

 private:
  const DotNetLoader* loader_;
  std::uint64_t context_ = 0;
  void* getIsInRoom_ = nullptr;
  void* getIsMasterClient_ = nullptr;
};

}  // namespace Hly::State
