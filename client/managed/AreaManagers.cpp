#include "client/managed/AreaManagers.h"

#include <cstring>
#include <stdexcept>

#include "client/core/Log.h"
#include "client/managed/ManagedHosting.h"

namespace Hly::ECS::Managers {

namespace {
constexpr const hly_wchar* kAreaManagerType = HLY_W("CorvaleMpClientMod.ECS.Managers.AreaManager, CorvaleMpClientMod");
using BeginPlayFn = void (*)(void* context, const std::uint8_t* name);
using EndPlayFn = void (*)(void* context);
}  // namespace

AreaManager::AreaManager(const DotNetLoader& loader, std::function<void()> beginDiscovery,
                         std::function<void()> endDiscovery)
    : loader_(loader), beginDiscovery_(std::move(beginDiscovery)), endDiscovery_(std::move(endDiscovery)) {
  beginPlay_ = reinterpret_cast<void*>(GetManagedFunctionPointer(loader_, kClientAssembly, kAreaManagerType, HLY_W("BeginPlay")));
  endPlay_ = reinterpret_cast<void*>(GetManagedFunctionPointer(loader_, kClientAssembly, kAreaManagerType, HLY_W("EndPlay")));
}

void AreaManager::SetManagedBinding(void* context) {
  if (context == nullptr) throw std::runtime_error("Managed binding is not valid.");
  context_ = context;
}

void AreaManager::GetNativeBinding(NativeBinding& out) noexcept {
  out.Context = this;
  out.OnPlayerJoinedArea = &AreaManager::OnPlayerJoinedArea;
  out.OnPlayerLeftArea = &AreaManager::OnPlayerLeftArea;
}

void AreaManager::CallBeginPlay(const std::uint8_t* areaName256) {
  if (beginPlay_ == nullptr) throw std::runtime_error("Managed OnBeginPlay function pointer is null. Cannot call begin play.");
  std::uint8_t copy[256];
  std::memcpy(copy, areaName256, sizeof copy);
  reinterpret_cast<BeginPlayFn>(beginPlay_)(context_, copy);
}

void AreaManager::CallEndPlay() {
  if (endPlay_ == nullptr) throw std::runtime_error("Managed OnEndPlay function pointer is null. Cannot call end play.");
  reinterpret_cast<EndPlayFn>(endPlay_)(context_);
}

void AreaManager::AddLeaveCallback(std::function<void()> callback) { leaveCallbacks_.push_back(std::move(callback)); }

void AreaManager::OnPlayerJoinedArea(void* manager, std::int32_t isFirst) noexcept {
  try {
    Keel::Core::Log(Keel::Core::kLogDefault, "[AreaManager] Player has joined an area. isFirst = {}", isFirst);
    auto* self = static_cast<AreaManager*>(manager);
    if (self->beginDiscovery_) self->beginDiscovery_();
  } catch (...) {
  }
}

void AreaManager::OnPlayerLeftArea(void* manager) noexcept {
  auto* self = static_cast<AreaManager*>(manager);
  try {
    Keel::Core::Log(Keel::Core::kLogDefault, "[AreaManager] Player has left the area.");
    if (self->endDiscovery_) self->endDiscovery_();
  } catch (...) {
  }
  // One failing callback does not keep the others from running.
  for (auto& callback : self->leaveCallbacks_) {
    try {
      callback();
    } catch (...) {
    }
  }
}

}  // namespace Hly::ECS::Managers

namespace Hly::State {

namespace {
constexpr const hly_wchar* kAreaStateType = HLY_W("CorvaleMpClientMod.State.CorvaleMpAreaState, CorvaleMpClientMod");
}

CorvaleMpAreaState::CorvaleMpAreaState(const DotNetLoader& loader) : loader_(&loader) {
  getIsInRoom_ = reinterpret_cast<void*>(GetManagedFunctionPointer(*loader_, kClientAssembly, kAreaStateType, HLY_W("GetIsInRoom")));
  getIsMasterClient_ =
      reinterpret_cast<void*>(GetManagedFunctionPointer(*loader_, kClientAssembly, kAreaStateType, HLY_W("GetIsMasterClient")));
}

void CorvaleMpAreaState::SetManagedBinding(std::uint64_t context) {
  if (context == 0) throw std::runtime_error("Managed binding is not valid.");
  context_ = context;
}

}  // namespace Hly::State
