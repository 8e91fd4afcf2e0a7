/*
 * Connects the managed client with the native side for areas and cells. AreaManager turns managed
 * join and leave calls into native callbacks. CellDiscoveryManager queues a cell request on the
 * gate, scans the cell's references there and posts the results to the job queue, where locations
 * are refined from paired actors and the managed functions are called. CorvaleMpAreaState looks up
 * two managed getters. Each class needs its managed context bound through SetManagedBinding;
 * discovery results that arrive without one are dropped. For a resolved cell, completion is posted
 * after all results.
 */
#include "client/engine/game/GameOffsets.h"
#include "client/managed/AreaManagers.h"

#include <Unreal/UClass.hpp>

#include <cstring>
#include <stdexcept>

#include "client/contracts/ControlContracts.h"
#include "client/core/Log.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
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
  // Both managed functions are looked up once, here. A null pointer is not an error yet; it makes
  // the matching call throw later.
  beginPlay_ = reinterpret_cast<void*>(GetManagedFunctionPointer(loader_, kClientAssembly, kAreaManagerType, HLY_W("BeginPlay")));
  endPlay_ = reinterpret_cast<void*>(GetManagedFunctionPointer(loader_, kClientAssembly, kAreaManagerType, HLY_W("EndPlay")));
}

void AreaManager::SetManagedBinding(void* context) {
  if (context == nullptr) throw std::runtime_error("Managed binding is not valid.");
  context_ = context;
}

// Hands out this object's address with static functions that cast it back, so the manager must
// stay alive and in place for as long as managed code may call them.
void AreaManager::GetNativeBinding(NativeBinding& out) noexcept {
  out.Context = this;
  out.OnPlayerJoinedArea = &AreaManager::OnPlayerJoinedArea;
  out.OnPlayerLeftArea = &AreaManager::OnPlayerLeftArea;
}

// The name must point to at least 256 readable bytes, because the whole block is copied however
// short the name is.
void AreaManager::CallBeginPlay(const std::uint8_t* areaName256) {
  if (beginPlay_ == nullptr) throw std::runtime_error("Managed OnBeginPlay function pointer is null. Cannot call begin play.");
  // Managed code gets this stack copy, which is valid only until the call returns.
  std::uint8_t copy[256];
  std::memcpy(copy, areaName256, sizeof copy);
  reinterpret_cast<BeginPlayFn>(beginPlay_)(context_, copy);
}

void AreaManager::CallEndPlay() {
  if (endPlay_ == nullptr) throw std::runtime_error("Managed OnEndPlay function pointer is null. Cannot call end play.");
  reinterpret_cast<EndPlayFn>(endPlay_)(context_);
}

// Callbacks cannot be removed. They run in the order they were added, at every leave, so anything
// they capture must live as long as the manager.
void AreaManager::AddLeaveCallback(std::function<void()> callback) { leaveCallbacks_.push_back(std::move(callback)); }

// Called from managed code with the pointer from GetNativeBinding. Nothing may escape, since an
// exception leaving a noexcept function ends the process.
void AreaManager::OnPlayerJoinedArea(void* manager, std::int32_t isFirst) noexcept {
  try {
    Keel::Core::Log(Keel::Core::kLogDefault, "[AreaManager] Player has joined an area. isFirst = {}", isFirst);
    auto* self = static_cast<AreaManager*>(manager);
    if (self->beginDiscovery_) self->beginDiscovery_();
  } catch (...) {
  }
}

// Discovery is ended before the leave callbacks run. It has its own try block, so a failure there
// does not keep them from running.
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


using ActorTypeDiscoveryFn = void (*)(void* context, void* request, std::uint8_t type, const void* records,
                                      std::uint32_t count);
using DiscoveryCompleteFn = void (*)(void* context, void* request);
using SpawnersDiscoveredFn = void (*)(void* context, void* request, std::uint8_t exterior, std::int32_t x, std::int32_t y,
                                      const void* points, std::uint32_t count);
using LeveledListsDiscoveredFn = void (*)(void* context, const void* lists, std::uint32_t listCount, const void* entries,
                                          std::uint32_t entryCount);

// Older-engine layout (one game build).
constexpr std::uint64_t kPlayerGlobal = Game::Offsets::PlayerCharacter;
constexpr std::uint64_t kCellLookup = Game::Offsets::LookupExteriorCell;
// kParentCell and kRefOwner are both 0x80, so the owner that ComputedSpawnValue asks is the same
// field of a reference from which KsrCellDiscovery reads the player's cell.
constexpr std::size_t kFormType = 0x08, kFlagsByte = 0x0D, kFormId = 0x10, kPaired = 0x48, kPairedObject = 0x08,
                      kBaseForm = 0x50, kRotationZ = 0x60, kPosition = 0x64, kParentCell = 0x80, kRefOwner = 0x80,
                      kRefExtraData = 0x88, kCellReferences = 0xB8, kCellWorldSpace = 0xC8;
// A leveled list form: two bytes passed through and the form its pointer at 0x80 names.
constexpr std::size_t kListByteA = 0x60, kListByteB = 0x61, kListForm = 0x80;
constexpr std::uint8_t kDisabledFlag = 0x08;
// Each type is scanned and reported by itself, in this order.
constexpr std::uint8_t kDiscoveredTypes[] = {32, 35, 36};
constexpr std::uint8_t kSpawnerType = 37;
// Older-engine units to Unreal units: 700 becomes 1000. Callers also negate Y, so a Y of 700
// becomes -1000.
constexpr float kUnrealScale = 10.0f / 7.0f;
// 180 divided by pi.
constexpr float kRadiansToDegrees = 57.295776f;

// The game functions whose results make a spawn point's computed value (passed through unread).
constexpr std::uint64_t kExtraDataValue = 0x6617700, kRefEncounterZone = 0x6580940, kZoneLocation = 0x24717E0,
                        kLocationHasValue = 0x665DD80, kLocationValueAt = 0x665ABE0, kOwnerHasValue = 0x665B760,
                        kOwnerValue = 0x665ABC0;

// Copies the bytes, so the field needs no particular alignment. The object is not tested for null;
// callers do that.
template <typename T>
T ReadField(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof value);
  return value;
}

// Nothing checks the signature, so F must match the game function at that offset in parameters and
// calling convention.
template <typename F>
F GameFunction(std::uint64_t offset) {
  return reinterpret_cast<F>(Core::g_GameBase + offset);
}

#pragma pack(push, 1)
// Passed to managed code as a packed array with a count: two ids and three floats make 20 bytes.
// Both sides must agree on this layout.
struct DiscoveredReference {
  std::uint32_t referenceId;
  std::uint32_t baseFormId;
  float x, y, z;
};
// The 20 bytes of a DiscoveredReference followed by yaw and value, 28 in all. The yaw is in
// degrees.
struct SpawnPoint {
  std::uint32_t referenceId;
  std::uint32_t baseFormId;
  float x, y, z;
  float yaw;
  std::int32_t value;
};
// firstEntry and entryCount mark this list's range within the one entry array sent along with all
// lists. The padding brings formOfList to offset 8.
struct LeveledList {
  std::uint32_t formId;
  std::uint8_t a, b;
  std::uint8_t padding[2];
  std::uint32_t formOfList;
  std::uint32_t firstEntry;
  std::uint32_t entryCount;
};
// Two shorts, the form id, the type and three bytes of padding make 12 bytes, so the ids stay
// aligned to four throughout an array.
struct LeveledListEntry {
  std::int16_t a, b;
  std::uint32_t formId;
  std::uint8_t formType;
  std::uint8_t padding[3];
};
#pragma pack(pop)
// A changed field that alters a record's size stops the build here, instead of shifting every
// record after the first for the receiver.
static_assert(sizeof(DiscoveredReference) == 20 && sizeof(SpawnPoint) == 28 && sizeof(LeveledList) == 20 &&
              sizeof(LeveledListEntry) == 12);

// The Unreal object the game paired with a reference (read on the older engine's thread; its
// location is read on the game thread, once it is known to live).
RC::Unreal::UObject* PairedObject(const void* reference) {
  const auto* pairing = ReadField<const std::uint8_t*>(reference, kPaired);
  return pairing == nullptr ? nullptr : ReadField<RC::Unreal::UObject*>(pairing, kPairedObject);
}

bool IsActor(const RC::Unreal::UObject* object) {
  // The class is looked up by path on each call. If it is not found, no object counts as an actor.
  auto* actorClass = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, HLY_W("/Script/Engine.Actor"));
  return object != nullptr && actorClass != nullptr && object->IsA(actorClass);
}

// The paired object itself when it is an actor, else the actor it belongs to; null without one.
RC::Unreal::UObject* PairedActor(RC::Unreal::UObject* paired) {
  // The pointer was read earlier on another thread, and the object may have been destroyed before
  // this job ran, so it is checked before anything is read from it.
  if (paired == nullptr || !Control::IsLiveObject(paired)) return nullptr;
  // Follows the chain of outers: for a component the first step fails and the next one reaches the
  // actor that owns it.
  for (RC::Unreal::UObject* at = paired; at != nullptr; at = at->GetOuterPrivate()) {
    if (IsActor(at)) return at;
  }
  return nullptr;
}

// Game thread: the paired actor's location (and yaw), else what the older engine gave.
void PlaceFromPairedActor(Brig::Unreal::UFunctionCaller* functions, RC::Unreal::UObject* paired, float& x, float& y,
                          float& z, float* yaw) {
  // Every early return leaves the coordinates as the caller set them, so the converted
  // older-engine position is the fallback.
  if (functions == nullptr) return;
  RC::Unreal::UObject* actor = PairedActor(paired);
  if (actor == nullptr) return;
  double location[3] = {};
  if (!functions->CallWithParams(actor, HLY_W("K2_GetActorLocation"), location)) return;
  const Control::Point3f at = Control::ToPoint3f(location);
  x = at.X, y = at.Y, z = at.Z;
  // A rotator is laid out as pitch, yaw, roll, so its second component, Y, is the yaw. If this
  // call fails, the new location stays together with the old yaw.
  double rotation[3] = {};
  if (yaw != nullptr && functions->CallWithParams(actor, HLY_W("K2_GetActorRotation"), rotation)) {
    *yaw = Control::ToPoint3f(rotation).Y;
  }
}

// The reference passes the discovery's tests: present, not made at run time, not disabled, with a
// base form of `type`.
bool Discoverable(const void* reference, std::uint8_t type) {
  if (reference == nullptr) return false;
  // Ids up to and including 0xFEFFFFFF pass; 0xFF000001, for example, is refused.
  if (ReadField<std::uint32_t>(reference, kFormId) > kLastStaticReferenceId) return false;
  if ((ReadField<std::uint8_t>(reference, kFlagsByte) & kDisabledFlag) != 0) return false;
  const void* baseForm = ReadField<void*>(reference, kBaseForm);
  return baseForm != nullptr && ReadField<std::uint8_t>(baseForm, kFormType) == type;
}

template <typename Visit>
void ForEachReference(void* cell, Visit&& visit) {
  // The list's head node {reference, next} is part of the cell.
  for (const auto* node = static_cast<const std::uint8_t*>(cell) + kCellReferences; node != nullptr;
       node = ReadField<const std::uint8_t*>(node, 8)) {
    // The reference can be null, since the head node exists even in an empty cell. Visitors have
    // to test it, which Discoverable does.
    visit(ReadField<void*>(node, 0));
  }
}

// Adds up at most two parts: the value from the reference's extra data, plus the location's value
// or, failing that, the owner's. With 2 from the extra data and 5 from the location the result is
// 7, and the owner is not asked.
std::int32_t ComputedSpawnValue(void* reference) {
  std::int32_t value =
      GameFunction<std::int32_t(GAME_CALL*)(void*)>(kExtraDataValue)(static_cast<std::uint8_t*>(reference) + kRefExtraData);
  void* zone = GameFunction<void*(GAME_CALL*)(void*)>(kRefEncounterZone)(reference);
  void* location = zone != nullptr ? GameFunction<void*(GAME_CALL*)(void*)>(kZoneLocation)(zone) : nullptr;
  if (location != nullptr && GameFunction<bool(GAME_CALL*)(void*)>(kLocationHasValue)(location)) {
    // The game function needs somewhere to write these two; they are not used afterwards.
    std::int32_t outA = 0, outB = 0;
    // The position goes in as the older engine holds it, without scaling or a flipped Y.
    value += GameFunction<std::int32_t(GAME_CALL*)(void*, float, float, std::int32_t*, std::int32_t*)>(kLocationValueAt)(
        location, ReadField<float>(reference, kPosition), ReadField<float>(reference, kPosition + 4), &outA, &outB);
    return value;
  }
  void* owner = ReadField<void*>(reference, kRefOwner);
  if (owner != nullptr && GameFunction<bool(GAME_CALL*)(void*)>(kOwnerHasValue)(owner)) {
    value += GameFunction<std::int32_t(GAME_CALL*)(void*)>(kOwnerValue)(owner);
  }
  return value;
}

}  // namespace

// The gate, queue, cell control and function caller are kept as plain pointers and are not owned,
// so they must outlive the manager. Each is tested for null where it is used. The spawn control
// serves only to register the callback below.
CellDiscoveryManager::CellDiscoveryManager(const DotNetLoader& loader, Core::KsrThreadGate* gate, Core::UeJobQueue* jobs,
                                           Control::Contract::CorvaleCellControl* cells,
                                           Control::Contract::SpawnControl* spawns,
                                           Brig::Unreal::UFunctionCaller* functions)
    : loader_(loader), gate_(gate), jobs_(jobs), cells_(cells), functions_(functions) {
  auto fetch = [&](const hly_wchar* method) {
    return reinterpret_cast<void*>(Hly::GetManagedFunctionPointer(loader_, Hly::kClientAssembly, kCellDiscoveryType, method));
  };
  onCellActorTypeDiscovery_ = fetch(HLY_W("OnCellActorTypeDiscoveryNative"));
  onCellDiscoveryComplete_ = fetch(HLY_W("OnCellDiscoveryCompleteNative"));
  onCellSpawnersDiscovered_ = fetch(HLY_W("OnCellSpawnersDiscoveredNative"));
  onLeveledListsDiscovered_ = fetch(HLY_W("OnLeveledListsDiscoveredNative"));
  onNpcActorAppeared_ = fetch(HLY_W("OnNpcActorAppearedNative"));
  if (spawns != nullptr) {
    // The callback captures this manager, so the spawn control must not call it after the manager
    // is gone.
    spawns->AddActorAddedCallback(Control::ActorTypeId::Npc,
                                  [this](Control::UObject*, std::uint32_t refId, bool) { OnNpcActorAppeared(refId); });
  }
}

void CellDiscoveryManager::SetManagedBinding(void* context) {
  if (context == nullptr) throw std::runtime_error("CellDiscovery managed binding is not valid.");
  context_ = context;
}

// An appearance before the binding is set is dropped, not kept for later. Ids made at run time are
// filtered as in the cell scan.
void CellDiscoveryManager::OnNpcActorAppeared(std::uint32_t referenceId) const {
  if (referenceId > kLastStaticReferenceId || onNpcActorAppeared_ == nullptr || context_ == nullptr) return;
  reinterpret_cast<NpcActorAppearedFn>(onNpcActorAppeared_)(context_, referenceId);
}


void CellDiscoveryManager::GetNativeBinding(NativeBinding& out) noexcept {
  out.Context = this;
  out.RequestCellDiscovery = &CellDiscoveryManager::RequestCellDiscovery;
  out.GetParentCell = &CellDiscoveryManager::GetParentCell;
}

// Only queues the work and returns; the answer comes later through the managed callbacks.
// `request` is carried along and handed back without being read. The queued call captures the
// manager, which must still exist when it runs.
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

// Tells whether the reference's cell can be named. The outputs are meant to be used only when the
// result is true: on most failures they are not written at all.
bool CellDiscoveryManager::GetParentCell(void* manager, std::uint32_t referenceId, std::int32_t* exterior,
                                         std::int32_t* x, std::int32_t* y) noexcept {
  try {
    auto* self = static_cast<CellDiscoveryManager*>(manager);
    if (self == nullptr || self->cells_ == nullptr || exterior == nullptr || x == nullptr || y == nullptr) return false;
    switch (self->cells_->GetCellKind(referenceId)) {
      case 0:
        return false;
      // An interior cell has no grid position, so both coordinates are 0.
      case 1:
        *exterior = 0;
        *x = 0;
        *y = 0;
        return true;
      case 2:
        *exterior = 1;
        *x = self->cells_->GetCellX(referenceId);
        *y = self->cells_->GetCellY(referenceId);
        // The coordinates are already written at this point, but count only if the reference
        // really has a grid position.
        return self->cells_->HasGridPosition(referenceId);
      default:
        Core::Log(Core::kLogError, "[CellDiscovery] refId 0x{:08X} has an unhandled parent cell kind.", referenceId);
        return false;
    }
  } catch (...) {
    return false;
  }
}

// Goes through the same queue as the results and is posted after them, so that a queue which keeps
// its order delivers completion last.
void CellDiscoveryManager::PostCompletion(void* request) {
  if (jobs_ == nullptr) return;
  jobs_->Post([this, request] {
    if (onCellDiscoveryComplete_ != nullptr && context_ != nullptr) {
      reinterpret_cast<DiscoveryCompleteFn>(onCellDiscoveryComplete_)(context_, request);
    }
  });
}

// Runs where the gate executes its work. Older-engine memory is read only here, while the paired
// Unreal objects are merely noted as pointers and looked at in the posted jobs.
void CellDiscoveryManager::KsrCellDiscovery(std::int32_t exterior, std::int32_t x, std::int32_t y, void* request) {
  const std::uint64_t base = Core::g_GameBase;
  void* player = base != 0 ? *reinterpret_cast<void**>(base + kPlayerGlobal) : nullptr;
  void* playerCell = player != nullptr ? ReadField<void*>(player, kParentCell) : nullptr;
  void* cell = nullptr;
  // The cell is found relative to the player. If the player's cell has a world space, the grid
  // position is looked up in it; if it has none, the player's own cell answers an interior
  // request. An exterior request made while the player is in a cell without a world space resolves
  // to nothing.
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
    // Nothing is reported for this request, not even its completion.
    Core::Log(Core::kLogWarning, "[CellDiscovery] could not resolve {} cell ({}, {}).",
              exterior != 0 ? "exterior" : "interior", x, y);
    return;
  }
  const std::uint32_t playerId = ReadField<std::uint32_t>(player, kFormId);
  for (const std::uint8_t type : kDiscoveredTypes) {
    std::vector<DiscoveredReference> records;
    std::vector<RC::Unreal::UObject*> paired;
    ForEachReference(cell, [&](void* reference) {
      if (!Discoverable(reference, type)) return;
      const auto id = ReadField<std::uint32_t>(reference, kFormId);
      // The player can stand in the scanned cell and is not reported as one of its references.
      if (id == playerId) return;
      const void* baseForm = ReadField<void*>(reference, kBaseForm);
      // Converts to Unreal's scale and handedness: (70, 140, 7) becomes (100, -200, 10). This
      // position remains if no paired actor is found later.
      records.push_back({id, ReadField<std::uint32_t>(baseForm, kFormId), ReadField<float>(reference, kPosition) * kUnrealScale,
                         ReadField<float>(reference, kPosition + 4) * -kUnrealScale,
                         ReadField<float>(reference, kPosition + 8) * kUnrealScale});
      // Has to stay in step with `records`, because the job matches the two by index.
      paired.push_back(PairedObject(reference));
    });
    // A type without references produces no call; the receiver learns that from the completion
    // alone.
    if (records.empty() || jobs_ == nullptr) continue;
    // The vectors are moved into the job because this scan's locals are gone when it runs. It is
    // mutable, since the job corrects the positions in place before sending them.
    jobs_->Post([this, request, type, records = std::move(records), paired = std::move(paired)]() mutable {
      for (std::size_t i = 0; i < records.size(); ++i) {
        PlaceFromPairedActor(functions_, paired[i], records[i].x, records[i].y, records[i].z, nullptr);
      }
      if (onCellActorTypeDiscovery_ != nullptr && context_ != nullptr) {
        reinterpret_cast<ActorTypeDiscoveryFn>(onCellActorTypeDiscovery_)(context_, request, type, records.data(),
                                                                          static_cast<std::uint32_t>(records.size()));
      }
    });
  }
  // Spawners are posted before completion, so they still belong to the request when it is reported
  // as done.
  KsrDiscoverSpawners(cell, exterior, x, y, request);
  PostCompletion(request);
}

// One walk collects both the spawn points and the distinct leveled lists behind them, then posts
// each set as a job of its own.
void CellDiscoveryManager::KsrDiscoverSpawners(void* cell, std::int32_t exterior, std::int32_t x, std::int32_t y,
                                               void* request) {
  std::vector<SpawnPoint> points;
  std::vector<RC::Unreal::UObject*> paired;
  std::vector<LeveledList> lists;
  std::vector<LeveledListEntry> entries;
  ForEachReference(cell, [&](void* reference) {
    if (!Discoverable(reference, kSpawnerType)) return;
    // A spawner's base form is its leveled list. Discoverable has already made sure it is not
    // null.
    void* list = ReadField<void*>(reference, kBaseForm);
    // Radians in the older engine. The yaw below is this in degrees less 90, so half a turn
    // (3.14159) gives 180 - 90 = 90, and 0 gives -90.
    const float rotation = ReadField<float>(reference, kRotationZ);
    points.push_back({ReadField<std::uint32_t>(reference, kFormId), ReadField<std::uint32_t>(list, kFormId),
                      ReadField<float>(reference, kPosition) * kUnrealScale,
                      ReadField<float>(reference, kPosition + 4) * -kUnrealScale,
                      ReadField<float>(reference, kPosition + 8) * kUnrealScale, rotation * kRadiansToDegrees - 90.0f,
                      ComputedSpawnValue(reference)});
    paired.push_back(PairedObject(reference));
    const std::uint32_t listId = ReadField<std::uint32_t>(list, kFormId);
    // The point is already recorded, so two spawners sharing a list give two points but one list.
    // The return ends only this reference's visit, not the walk.
    for (const LeveledList& known : lists) {
      if (known.formId == listId) return;
    }
    // Its entries, and the lists nested in them, stay out: where the form keeps them is not known.
    const void* listForm = ReadField<void*>(list, kListForm);
    lists.push_back({listId, ReadField<std::uint8_t>(list, kListByteA), ReadField<std::uint8_t>(list, kListByteB), {},
                     listForm != nullptr ? ReadField<std::uint32_t>(listForm, kFormId) : 0,
                     static_cast<std::uint32_t>(entries.size()), 0});
  });
  // Without points there are no lists either, so neither job is posted; the caller still posts the
  // completion.
  if (points.empty()) return;
  Core::Log(Core::kLogDefault, "[CellDiscovery] cell {:08X}: {} spawn point(s), {} leveled list(s)",
            ReadField<std::uint32_t>(cell, kFormId), points.size(), lists.size());
  if (jobs_ == nullptr) return;
  // Lists are posted ahead of the points, whose baseFormId names them. This call carries no
  // request, as the lists are not tied to one.
  jobs_->Post([this, lists = std::move(lists), entries = std::move(entries)] {
    if (onLeveledListsDiscovered_ != nullptr && context_ != nullptr) {
      reinterpret_cast<LeveledListsDiscoveredFn>(onLeveledListsDiscovered_)(
          context_, lists.data(), static_cast<std::uint32_t>(lists.size()), entries.data(),
          static_cast<std::uint32_t>(entries.size()));
    }
  });
  jobs_->Post([this, request, exterior, x, y, points = std::move(points), paired = std::move(paired)]() mutable {
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Spawn points also take their yaw from the paired actor, unlike the other references, which
      // have none.
      PlaceFromPairedActor(functions_, paired[i], points[i].x, points[i].y, points[i].z, &points[i].yaw);
    }
    if (onCellSpawnersDiscovered_ != nullptr && context_ != nullptr) {
      // Any nonzero value is turned into 1 before it is narrowed, because a plain cast to a byte
      // would make 256 into 0.
      reinterpret_cast<SpawnersDiscoveredFn>(onCellSpawnersDiscovered_)(context_, request,
                                                                        static_cast<std::uint8_t>(exterior != 0 ? 1 : 0),
                                                                        x, y, points.data(),
                                                                        static_cast<std::uint32_t>(points.size()));
    }
  });
}

}  // namespace Keel::ECS::Managers

namespace Hly::State {

namespace {
constexpr const hly_wchar* kAreaStateType = HLY_W("CorvaleMpClientMod.State.CorvaleMpAreaState, CorvaleMpClientMod");
}

// Keeps the loader's address, so the loader must outlive this object.
CorvaleMpAreaState::CorvaleMpAreaState(const DotNetLoader& loader) : loader_(&loader) {
  getIsInRoom_ = reinterpret_cast<void*>(GetManagedFunctionPointer(*loader_, kClientAssembly, kAreaStateType, HLY_W("GetIsInRoom")));
  getIsMasterClient_ =
      reinterpret_cast<void*>(GetManagedFunctionPointer(*loader_, kClientAssembly, kAreaStateType, HLY_W("GetIsMasterClient")));
}

// The context is an integer here, not a pointer, and 0 is refused as null is in the other
// managers.
void CorvaleMpAreaState::SetManagedBinding(std::uint64_t context) {
  if (context == 0) throw std::runtime_error("Managed binding is not valid.");
  context_ = context;
}

}  // namespace Hly::State
