#include "client/engine/game/GameOffsets.h"
#include "client/managed/AreaManagers.h"

#include <cstring>
#include <stdexcept>

#include "client/controls/ControlContracts.h"
#include "client/core/Log.h"
#include "client/core/Pending.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/UeJobQueue.h"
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

const Core::PendingRow& kSpawnerDiscovery =
    HLY_PENDING(hooks, "the cell discovery's spawner and leveled-list pass (leveled-list entry layout)");

using ActorTypeDiscoveryFn = void (*)(void* context, void* request, std::uint8_t type, const void* records,
                                      std::uint32_t count);
using DiscoveryCompleteFn = void (*)(void* context, void* request);

// Older-engine layout (one game build).
constexpr std::uint64_t kPlayerGlobal = Game::Offsets::PlayerCharacter;
constexpr std::uint64_t kCellLookup = Game::Offsets::LookupExteriorCell;
constexpr std::size_t kFormType = 0x08, kFlagsByte = 0x0D, kFormId = 0x10, kPaired = 0x48, kBaseForm = 0x50,
                      kPosition = 0x64, kParentCell = 0x80, kCellReferences = 0xB8, kCellWorldSpace = 0xC8;
constexpr std::uint8_t kDisabledFlag = 0x08;
constexpr std::uint8_t kDiscoveredTypes[] = {32, 35, 36};
constexpr float kUnrealScale = 10.0f / 7.0f;

template <typename T>
T ReadField(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof value);
  return value;
}

#pragma pack(push, 1)
struct DiscoveredReference {
  std::uint32_t referenceId;
  std::uint32_t baseFormId;
  float x, y, z;
};
#pragma pack(pop)
static_assert(sizeof(DiscoveredReference) == 20);
}  // namespace

CellDiscoveryManager::CellDiscoveryManager(const DotNetLoader& loader, Core::KsrThreadGate* gate, Core::UeJobQueue* jobs,
                                           Control::Contract::CorvaleCellControl* cells,
                                           Control::Contract::SpawnControl* spawns)
    : loader_(loader), gate_(gate), jobs_(jobs), cells_(cells) {
  auto fetch = [&](const hly_wchar* method) {
    return reinterpret_cast<void*>(Hly::GetManagedFunctionPointer(loader_, Hly::kClientAssembly, kCellDiscoveryType, method));
  };
  onCellActorTypeDiscovery_ = fetch(HLY_W("OnCellActorTypeDiscoveryNative"));
  onCellDiscoveryComplete_ = fetch(HLY_W("OnCellDiscoveryCompleteNative"));
  onCellSpawnersDiscovered_ = fetch(HLY_W("OnCellSpawnersDiscoveredNative"));
  onLeveledListsDiscovered_ = fetch(HLY_W("OnLeveledListsDiscoveredNative"));
  onNpcActorAppeared_ = fetch(HLY_W("OnNpcActorAppearedNative"));
  if (spawns != nullptr) {
    spawns->AddActorAddedCallback(Control::ActorTypeId::Npc,
                                  [this](Control::UObject*, std::uint32_t refId, bool) { OnNpcActorAppeared(refId); });
  }
}

void CellDiscoveryManager::SetManagedBinding(void* context) {
  if (context == nullptr) throw std::runtime_error("CellDiscovery managed binding is not valid.");
  context_ = context;
}

void CellDiscoveryManager::OnNpcActorAppeared(std::uint32_t referenceId) const {
  if (referenceId > kLastStaticReferenceId || onNpcActorAppeared_ == nullptr || context_ == nullptr) return;
  reinterpret_cast<NpcActorAppearedFn>(onNpcActorAppeared_)(context_, referenceId);
}

std::vector<const Core::PendingRow*> CellDiscoveryManager::PendingParts() { return {&kSpawnerDiscovery}; }

void CellDiscoveryManager::GetNativeBinding(NativeBinding& out) noexcept {
  out.Context = this;
  out.RequestCellDiscovery = &CellDiscoveryManager::RequestCellDiscovery;
  out.GetParentCell = &CellDiscoveryManager::GetParentCell;
}

void CellDiscoveryManager::RequestCellDiscovery(void* manager, std::int32_t exterior, std::int32_t x, std::int32_t y,
                                                void* request) noexcept {
  try {
    auto* self = static_cast<CellDiscoveryManager*>(manager);
    if (self == nullptr || self->gate_ == nullptr) return;
    self->gate_->Enqueue([self, exterior, x, y, request] { self->KsrCellDiscovery(exterior, x, y, request); });
  } catch (...) {
    // Never towards the managed caller.
  }
}

bool CellDiscoveryManager::GetParentCell(void* manager, std::uint32_t referenceId, std::int32_t* exterior,
                                         std::int32_t* x, std::int32_t* y) noexcept {
  try {
    auto* self = static_cast<CellDiscoveryManager*>(manager);
    if (self == nullptr || self->cells_ == nullptr || exterior == nullptr || x == nullptr || y == nullptr) return false;
    switch (self->cells_->GetCellKind(referenceId)) {
      case 0:
        return false;
      case 1:
        *exterior = 0;
        *x = 0;
        *y = 0;
        return true;
      case 2:
        *exterior = 1;
        *x = self->cells_->GetCellX(referenceId);
        *y = self->cells_->GetCellY(referenceId);
        return self->cells_->HasGridPosition(referenceId);
      default:
        Core::Log(Core::kLogError, "[CellDiscovery] refId 0x{:08X} has an unhandled parent cell kind.", referenceId);
        return false;
    }
  } catch (...) {
    return false;
  }
}

void CellDiscoveryManager::PostCompletion(void* request) {
  if (jobs_ == nullptr) return;
  jobs_->Post([this, request] {
    if (onCellDiscoveryComplete_ != nullptr && context_ != nullptr) {
      reinterpret_cast<DiscoveryCompleteFn>(onCellDiscoveryComplete_)(context_, request);
    }
  });
}

void CellDiscoveryManager::KsrCellDiscovery(std::int32_t exterior, std::int32_t x, std::int32_t y, void* request) {
  const std::uint64_t base = Core::g_GameBase;
  void* player = base != 0 ? *reinterpret_cast<void**>(base + kPlayerGlobal) : nullptr;
  void* playerCell = player != nullptr ? ReadField<void*>(player, kParentCell) : nullptr;
  void* cell = nullptr;
  if (playerCell != nullptr) {
    void* worldSpace = ReadField<void*>(playerCell, kCellWorldSpace);
    if (worldSpace != nullptr) {
      using LookupFn = void*(GAME_CALL*)(void* worldSpace, std::int32_t x, std::int32_t y);
      cell = reinterpret_cast<LookupFn>(base + kCellLookup)(worldSpace, x, y);
    } else if (exterior == 0) {
      cell = playerCell;
    }
  }
  if (cell == nullptr) {
    Core::Log(Core::kLogWarning, "[CellDiscovery] could not resolve {} cell ({}, {}).",
              exterior != 0 ? "exterior" : "interior", x, y);
    // The managed client waits for an answer per request: an unresolved cell is one without records.
    PostCompletion(request);
    return;
  }
  const std::uint32_t playerId = ReadField<std::uint32_t>(player, kFormId);
  for (const std::uint8_t type : kDiscoveredTypes) {
    std::vector<DiscoveredReference> records;
    // The list's head node {reference, next} is part of the cell.
    for (const auto* node = static_cast<const std::uint8_t*>(cell) + kCellReferences; node != nullptr;
         node = ReadField<const std::uint8_t*>(node, 8)) {
      void* reference = ReadField<void*>(node, 0);
      if (reference == nullptr) continue;
      const auto id = ReadField<std::uint32_t>(reference, kFormId);
      if (id == playerId || id > kLastStaticReferenceId) continue;
      if ((ReadField<std::uint8_t>(reference, kFlagsByte) & kDisabledFlag) != 0) continue;
      void* baseForm = ReadField<void*>(reference, kBaseForm);
      if (baseForm == nullptr || ReadField<std::uint8_t>(baseForm, kFormType) != type) continue;
      const float position[3] = {ReadField<float>(reference, kPosition), ReadField<float>(reference, kPosition + 4),
                                 ReadField<float>(reference, kPosition + 8)};
      records.push_back({id, ReadField<std::uint32_t>(baseForm, kFormId), position[0] * kUnrealScale,
                         position[1] * -kUnrealScale, position[2] * kUnrealScale});
    }
    if (records.empty() || jobs_ == nullptr) continue;
    jobs_->Post([this, request, type, records = std::move(records)] {
      if (onCellActorTypeDiscovery_ != nullptr && context_ != nullptr) {
        reinterpret_cast<ActorTypeDiscoveryFn>(onCellActorTypeDiscovery_)(context_, request, type, records.data(),
                                                                          static_cast<std::uint32_t>(records.size()));
      }
    });
  }
  Core::ReachPending(kSpawnerDiscovery);
  PostCompletion(request);
}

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
