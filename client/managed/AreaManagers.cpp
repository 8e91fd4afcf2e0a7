#include "client/managed/AreaManagers.h"

#include <cstring>
#include <stdexcept>

#include "client/core/Log.h"
#include "client/core/Pending.h"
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

namespace Keel::ECS::Managers {

namespace {
constexpr const hly_wchar* kCellDiscoveryType =
    HLY_W("CorvaleMpClientMod.ECS.Managers.CellDiscoveryManager, CorvaleMpClientMod");
using NpcActorAppearedFn = void (*)(void* context, std::uint32_t referenceId);
// References the game made at run time: the managed client cannot match them to the world.
constexpr std::uint32_t kLastStaticReferenceId = 0xFEFFFFFF;

const Core::PendingRow& kNpcRegistration =
    HLY_PENDING(actors, "CellDiscoveryManager's NPC actor-added callback with SpawnControl");
const Core::PendingRow& kDiscoveryBlock =
    HLY_PENDING(hooks, "the cell-discovery block (discovery job on the engine thread, parent cell)");
}  // namespace

CellDiscoveryManager::CellDiscoveryManager(const DotNetLoader& loader) : loader_(loader) {
  auto fetch = [&](const hly_wchar* method) {
    return reinterpret_cast<void*>(Hly::GetManagedFunctionPointer(loader_, Hly::kClientAssembly, kCellDiscoveryType, method));
  };
  onCellActorTypeDiscovery_ = fetch(HLY_W("OnCellActorTypeDiscoveryNative"));
  onCellDiscoveryComplete_ = fetch(HLY_W("OnCellDiscoveryCompleteNative"));
  onCellSpawnersDiscovered_ = fetch(HLY_W("OnCellSpawnersDiscoveredNative"));
  onLeveledListsDiscovered_ = fetch(HLY_W("OnLeveledListsDiscoveredNative"));
  onNpcActorAppeared_ = fetch(HLY_W("OnNpcActorAppearedNative"));
}

void CellDiscoveryManager::SetManagedBinding(void* context) {
  if (context == nullptr) throw std::runtime_error("CellDiscovery managed binding is not valid.");
  context_ = context;
}

void CellDiscoveryManager::OnNpcActorAppeared(std::uint32_t referenceId) const {
  if (referenceId > kLastStaticReferenceId || onNpcActorAppeared_ == nullptr || context_ == nullptr) return;
  reinterpret_cast<NpcActorAppearedFn>(onNpcActorAppeared_)(context_, referenceId);
}

std::vector<const Core::PendingRow*> CellDiscoveryManager::PendingParts() { return {&kNpcRegistration, &kDiscoveryBlock}; }

}  // namespace Keel::ECS::Managers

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
