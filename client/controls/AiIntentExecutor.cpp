/*
 * Builds an engine package from one intent, starts it on an actor and then follows it by its
 * address. Execute must succeed first; after that the caller polls IsCompleted and IsActive, calls
 * KeepAlive while the package runs, and ends with Clear, which stops it in the engine, or Reset,
 * which only forgets it. Completion is learned in two ways: the procedure-advance hook marks the
 * address in a static set, or IsCompleted finds the done code in the procedure table. The set of
 * started packages decides which marks count.
 */
#include "client/controls/AiIntentExecutor.h"

#include <cmath>
#include <unordered_set>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

constexpr std::uint32_t kMarkerBaseFormId = 0x3B;
constexpr std::size_t kPackageSize = 104;
constexpr std::size_t kPackageType = 0x30;
constexpr std::size_t kPackageFlags = 0x34;
constexpr std::size_t kPackageTargetData = 0x48;
constexpr std::uint32_t kPackageFlagsBase = 0x6;
constexpr std::uint32_t kPackageFlagAlwaysRun = 0x2000;
constexpr std::size_t kIntentActorParentCell = 0x80;
constexpr std::size_t kIntentActorProcess = 0x138;
constexpr std::size_t kProcessInjectedPackage = 0x160;
constexpr std::size_t kSitSleepStateSlot = 0x348 / 8;
// Byte offsets into the virtual table over the 8-byte pointer size: 0x2E0 / 8 is slot 92.
constexpr std::size_t kProcessReadValueSlot = 0x2E0 / 8;
constexpr std::size_t kProcessSetValueSlot = 0x2E8 / 8;
constexpr std::size_t kProcessEndInjectedSlot = 0x318 / 8;
constexpr std::size_t kProcessProcedureIndexSlot = 0x328 / 8;
constexpr std::size_t kProcessCurrentPackageSlot = 0x330 / 8;
constexpr std::size_t kProcessEndWithReasonSlot = 0x6E0 / 8;

const Game::GameFn<void*(std::uint64_t)> kAiAllocate{Offsets::GameAllocate};
const Game::GameFn<void(void*)> kPackageConstruct{Offsets::PackageConstruct};
const Game::GameFn<void(void*, std::int32_t)> kPackageSetType{Offsets::PackageSetType};
const Game::GameFn<void(void*)> kPackageTargetInit{Offsets::PackageTargetInit};
const Game::GameFn<void(void*, void*)> kPackageSetTarget{Offsets::PackageSetTarget};
const Game::GameFn<void(void*, std::int32_t)> kTargetSetKind{Offsets::TargetSetKind};
const Game::GameFn<void(void*, void*)> kTargetSetReference{Offsets::TargetSetReference};
const Game::GameFn<void(void*, std::int32_t)> kTargetSetCount{Offsets::TargetSetCount};
const Game::GameFn<void(void*)> kPackageLocationInit{Offsets::PackageLocationInit};
const Game::GameFn<void(void*, void*)> kPackageSetLocation{Offsets::PackageSetLocation};
const Game::GameFn<void(void*, void*, std::uint8_t, std::uint8_t)> kActorStartPackage{Offsets::ActorStartPackage};
const Game::GameFn<void*(void*, void*, const float*, const float*, void*, void*, void*)> kCreateReferenceAt{
    Offsets::CreateReferenceAt};
const Game::GameFn<void*(void*)> kReferenceWorldSpace{Offsets::GetReferenceWorldSpace};
const Game::GameFn<void(void*, std::uint64_t)> kAiFree{Offsets::GameFree};
const Game::GameGlobal<void*> kManager{Offsets::ReferenceCreatorGlobal};
const Game::GameGlobal<float> kKeepAliveValue{Offsets::KeepAliveValue};
const Game::GameGlobal<std::int32_t*> kProcedureTable{Offsets::AiProcedureTable};

// The engine's location descriptor: {kind, radius, reference}.
struct IntentPackageLocation {
  std::uint8_t Kind;
  // Fills the gap after the one-byte kind so that the radius sits at offset 4 and the reference at
  // 8, which makes 16 bytes.
  std::uint8_t Padding[3];
  std::int32_t Radius;
  void* Reference;
};
static_assert(sizeof(IntentPackageLocation) == 16);

// The thirteen intent kinds that mint a package, and the engine's type code for each; -1: none.
constexpr std::int32_t kEngineTypeCodes[kAiPackageTypeLast + 1] = {
    6, 5, 0, 0, 4, 3, -1, 1, 2, -1,                 // 0..9
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,         // 10..19
    -1, -1, -1, -1, -1, -1, -1, -1, -1, 7,          // 20..29
    8, -1, 9, -1, 11, 10, -1, -1, -1, -1};          // 30..39

// Kinds outside the table are turned away before they index it. Kind 34 gives code 11; kind 6
// gives -1, which Execute reports as failed.
std::int32_t IntentEngineTypeCode(std::int32_t kind) {
  return kind >= 0 && kind <= kAiPackageTypeLast ? kEngineTypeCodes[kind] : -1;
}

void* IntentProcessOf(void* actor) { return actor != nullptr ? Game::Field<void*>{kIntentActorProcess}.Read(actor) : nullptr; }
void* IntentInjectedPackage(void* process) { return Game::Field<void*>{kProcessInjectedPackage}.Read(process); }

// Shared by all executors, since the hook knows a package but not the executor that started it.
std::unordered_set<void*>& FinishedIntentPackages() {
  static std::unordered_set<void*> finished(8);
  return finished;
}
// The packages executors run now. Only they can finish: a package of the game's own that reached its
// end and was freed must not make a later package at its address count as finished.
std::unordered_set<void*>& StartedIntentPackages() {
  static std::unordered_set<void*> started(8);
  return started;
}
}  // namespace

const char* AiPackageTypeName(std::int32_t packageType) {
  static constexpr const char* kNames[] = {
      "None", "ExploreTravel", "ExploreWander", "ExploreActivate", "ExploreAquire", "Sleep", "Eat", "FollowWithEscort",
      "FollowWithoutEscort", "EscortActor", "EscortObject", "Dialogue", "Alarm", "Combat", "Activate", "Greet",
      "ObserveCombat", "ObserveDialogue", "TalkToDead", "CombatNotInHigh", "Flee", "Trespass", "GetUp", "ExploreNpc",
      "MountHorse", "DismountHorse", "DoNothing", "ExploreAquireGeneric", "CastTargetSpell", "CastTouchSpell",
      "Accompany", "UseItemAt", "Feed", "Ambush", "Surface", "Casting", "FleeNonCombat", "Search",
      "ClearMountPosition", "SummonCreatureDefend", "MovementBlocked"};
  static_assert(std::size(kNames) == kAiPackageTypeLast + 2);
  if (packageType < kAiPackageTypeNone || packageType > kAiPackageTypeLast) return "?";
  // Names start at -1 for "None", so the index is shifted by one: type 5 reads entry 6, "Eat".
  return kNames[packageType + 1];
}

void AiIntentExecutor::MarkPackageFinished(void* package) {
  if (package != nullptr && StartedIntentPackages().contains(package)) FinishedIntentPackages().insert(package);
}

bool AiIntentExecutor::IsPackageFinished(void* package) { return FinishedIntentPackages().contains(package); }

void AiIntentExecutorHooks::MarkInjectedPackageFinished(void* process) {
  // The mark goes to whatever package the process holds at this moment, so the call must come
  // before the engine takes the finished one off.
  if (process != nullptr) Control::AiIntentExecutor::MarkPackageFinished(IntentInjectedPackage(process));
}

// Resolves target and location before it allocates, so those failures leave no package behind.
// Failed means this intent cannot be run here; Refused means the engine did not take a fully built
// package, which the caller may try again.
ExecuteResult AiIntentExecutor::Execute(std::uint32_t refId, void* actor, const AiIntent& intent) {
  const char* kind = AiPackageTypeName(intent.PackageType);
  const std::int32_t typeCode = IntentEngineTypeCode(intent.PackageType);
  if (typeCode < 0) {
    Core::Log(Core::kLogWarning, "[AiIntent] refId=0x{:08X} intent {} {} is not a package this executor can mint", refId,
              intent.Seq, kind);
    return ExecuteResult::Failed;
  }
  void* target = nullptr;
  if (intent.TargetRefId != 0) {
    target = Game::ReferenceById(intent.TargetRefId);
    if (target == nullptr) {
      Core::Log(Core::kLogWarning, "[AiIntent] refId=0x{:08X} intent {} {} names target 0x{:08X}, not loaded here", refId,
                intent.Seq, kind, intent.TargetRefId);
      return ExecuteResult::Failed;
    }
  }
  // A location reference wins over a position. A position of exactly (0, 0, 0) names no place.
  void* location = nullptr;
  if (intent.LocationRefId != 0) {
    location = Game::ReferenceById(intent.LocationRefId);
    if (location == nullptr) {
      Core::Log(Core::kLogWarning, "[AiIntent] refId=0x{:08X} intent {} {} names location 0x{:08X}, not loaded here",
                refId, intent.Seq, kind, intent.LocationRefId);
      return ExecuteResult::Failed;
    }
  } else if (!(intent.LocationPosition[0] == 0.0f && intent.LocationPosition[1] == 0.0f &&
               intent.LocationPosition[2] == 0.0f)) {  // a NaN counts as a position
    location = PlaceIntentMarker(refId, intent);
    if (location == nullptr) return ExecuteResult::Failed;
  }
  void* package = kAiAllocate(kPackageSize);
  if (package == nullptr) {
    Core::Log(Core::kLogError, "[AiIntent] refId=0x{:08X} intent {}: the form heap gave no package", refId, intent.Seq);
    return ExecuteResult::Failed;
  }
  kPackageConstruct(package);
  kPackageSetType(package, typeCode);
  const Game::Field<std::uint32_t> flags{kPackageFlags};
  // The bits already in the field stay. An always-run intent adds 0x6 and 0x2000, together 0x2006;
  // others add just 0x6.
  flags.Write(package, flags.Read(package) | kPackageFlagsBase | (intent.AlwaysRun() ? kPackageFlagAlwaysRun : 0u));
  // Cut toward zero: 150.9 becomes 150. The test for a location below uses the uncut value, so 0.5
  // still gets a location of radius 0.
  const auto radius = static_cast<std::int32_t>(intent.Radius);
  if (target != nullptr) {
    alignas(8) std::uint8_t descriptor[24] = {};
    kPackageTargetInit(descriptor);
    kPackageSetTarget(package, descriptor);
    // The target's fields are written through the pointer read back from the package, not into the
    // local descriptor, so the package must have its target first.
    void* data = Game::Field<void*>{kPackageTargetData}.Read(package);
    kTargetSetKind(data, 0);
    kTargetSetReference(data, target);
    kTargetSetCount(data, radius);
  }
  if (location != nullptr || intent.Radius > 0) {
    IntentPackageLocation descriptor{};
    kPackageLocationInit(&descriptor);
    // Kind 0 goes with a reference, kind 2 with none: a radius of 500 alone gives {2, 500, null}.
    descriptor.Kind = location != nullptr ? 0 : 2;
    descriptor.Radius = radius;
    descriptor.Reference = location;
    kPackageSetLocation(package, &descriptor);
  }
  // The engine code cannot tell all kinds apart, as 2 and 3 both map to 0. The field therefore
  // ends up with the intent's own number, the same numbering by which IsCompleted picks its row in
  // the procedure table.
  Game::Field<std::int32_t>{kPackageType}.Write(package, intent.PackageType);
  void* process = IntentProcessOf(actor);
  kActorStartPackage(actor, package, 1, 1);
  // The start call returns nothing, so the engine's consent is read from the process: the package
  // must now be its injected one.
  if (process == nullptr || IntentInjectedPackage(process) != package) {
    Core::Log(Core::kLogDefault, "[AiIntent] refId=0x{:08X} intent {} {} was refused by the engine, sit/sleep state {}",
              refId, intent.Seq, kind, Game::VCall<std::int32_t>(actor, kSitSleepStateSlot));
    // Nothing refers to a package the engine did not take: it goes back to the heap it came from.
    kAiFree(package, kPackageSize);
    return ExecuteResult::Refused;
  }
  // This overwrites the pointer to any earlier package, so the caller has to Clear or Reset that
  // one first.
  package_ = package;
  // A block the game handed out again: what finished at this address before (an executor dropped
  // without Reset) is not this package.
  FinishedIntentPackages().erase(package);
  StartedIntentPackages().insert(package);
  KeepAlive(actor);
  Core::Log(Core::kLogDefault, "[AiIntent] refId=0x{:08X} runs intent {} {} (target 0x{:08X}, location 0x{:08X}, radius {:.0f})",
            refId, intent.Seq, kind, target != nullptr ? Game::FormIdOf(target) : 0u,
            location != nullptr ? Game::FormIdOf(location) : 0u, intent.Radius);
  return ExecuteResult::Started;
}

bool AiIntentExecutor::IsActive(void* actor) const {
  void* process = IntentProcessOf(actor);
  return package_ != nullptr && process != nullptr && IntentInjectedPackage(process) == package_;
}

bool AiIntentExecutor::IsCompleted(void* actor) const {
  if (package_ == nullptr) return false;
  // Asked before IsActive, because a finished package may be off the process already.
  if (IsPackageFinished(package_)) return true;
  if (!IsActive(actor)) return false;
  void* process = IntentProcessOf(actor);
  void* current = Game::VCall<void*>(process, kProcessCurrentPackageSlot);
  const auto index = Game::VCall<std::int32_t>(process, kProcessProcedureIndexSlot);
  if (current == nullptr) return false;
  const auto type = Game::Field<std::int32_t>{kPackageType}.Read(current);
  if (type < 0 || type > kAiPackageTypeLast || index < 0) return false;
  const std::int32_t* procedures = kProcedureTable.get()[type];
  return procedures != nullptr && procedures[index] == kAiProcedureDone;
}

void AiIntentExecutor::KeepAlive(void* actor) const {
  if (!IsActive(actor)) return;
  void* process = IntentProcessOf(actor);
  const float value = *kKeepAliveValue;
  // The value is only raised here: one already at or above the keep-alive value stays.
  if (value > Game::VCall<float>(process, kProcessReadValueSlot)) Game::VCall<void>(process, kProcessSetValueSlot, value);
}

void AiIntentExecutor::Clear(void* actor) {
  if (package_ == nullptr) return;
  // The engine is asked to end a package only while it is this one; otherwise the calls would stop
  // whatever replaced it.
  if (IsActive(actor)) {
    void* process = IntentProcessOf(actor);
    Game::VCall<void>(process, kProcessEndInjectedSlot, std::uint8_t{0});
    Game::VCall<void>(process, kProcessEndWithReasonSlot, actor, "AiIntentExecutor_Clear");
  }
  Reset();
}

void AiIntentExecutor::Reset() {
  // Both entries go, or a later package at the same address could inherit them. The package memory
  // is not freed here, and marker_ stays for the next position intent. With no package this
  // changes nothing.
  FinishedIntentPackages().erase(package_);
  StartedIntentPackages().erase(package_);
  package_ = nullptr;
}

void* AiIntentExecutor::PlaceIntentMarker(std::uint32_t refId, const AiIntent& intent) {
  constexpr float kScale = Game::kUnrealUnitsPerKsrUnit;
  // Unreal units to KSR units, with Y mirrored: at scale s, (2s, 3s, s) becomes (2, -3, 1).
  const float position[3] = {intent.LocationPosition[0] / kScale, intent.LocationPosition[1] / -kScale,
                             intent.LocationPosition[2] / kScale};
  // One marker per executor is moved from intent to intent instead of adding a new reference to
  // the world each time.
  if (marker_ != nullptr) {
    Game::Pair_Set_Position_From_Script(marker_, position);
    return marker_;
  }
  void* player = KsrPlayerCharacter();
  // The player supplies the cell and world space for a new marker, so without a player no lookup
  // is made and the failure path below is taken.
  void* base = player != nullptr ? Game::LookupForm(kMarkerBaseFormId) : nullptr;
  if (base != nullptr) {
    static const float kNoRotation[3] = {0.0f, 0.0f, 0.0f};
    void* cell = Game::Field<void*>{kIntentActorParentCell}.Read(player);
    void* created = kCreateReferenceAt(*kManager, base, position, kNoRotation, cell, kReferenceWorldSpace(player), nullptr);
    if (created != nullptr) {
      marker_ = created;
      Core::Log(Core::kLogDefault, "[AiIntent] refId=0x{:08X} placed marker 0x{:08X} for its position intents", refId,
                Game::FormIdOf(created));
      return created;
    }
  }
  marker_ = nullptr;
  // Logs the converted position; the null then makes Execute give the intent up as failed.
  Core::Log(Core::kLogError, "[AiIntent] refId=0x{:08X} intent {} could not place a marker at KSR ({:.0f}, {:.0f}, {:.0f})",
            refId, intent.Seq, position[0], position[1], position[2]);
  return nullptr;
}

}  // namespace Keel::Control
