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
