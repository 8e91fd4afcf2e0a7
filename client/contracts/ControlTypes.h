// Plain values exchanged between the hooks and the controls.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "hly/text.h"

namespace RC::Unreal {
class UObject;
}

namespace Keel::Control {

using UObject = RC::Unreal::UObject;

enum class ActorTypeId : std::uint8_t {
  None = 0,
  MainCharacter = 1,
  DroppedItem = 2,
  Furniture = 3,
  Npc = 4,
  Container = 5,
  Flora = 6,
};
// "None" … "Flora"; values above 6 are "Unknown".
const char* ActorTypeName(ActorTypeId type);

// A lookup whose answer may be absent: {value, found}.
struct ByteLookup {
  std::uint8_t Value = 0;
  bool Found = false;
};

// A pawn's quiver: {false, 0} without a quiver actor.
struct BowState {
  bool HasQuiver = false;
  std::int32_t ArrowCount = 0;
};

struct SpawnLookup {
  ActorTypeId Type = ActorTypeId::None;
  std::uint32_t RefId = 0;
  bool Found = false;
};

// One parameter of a pawn's movement entry as the sync systems see it: the value forced onto the
// game (written on every tick of the entry, or once and then dropped) and the last value read back.
// The entry converts to the engine's own vector form (floats below engine 5) when it writes.
template <class T>
struct SyncedParam {
  T Forced{};
  bool HasForced = false;
  bool ApplyOnce = false;
  bool Enabled = true;
  T Current{};
  bool HasCurrent = false;
};
struct ActorVector {
  double X = 0, Y = 0, Z = 0;
};
struct ActorRotator {
  double Pitch = 0, Yaw = 0, Roll = 0;
};

// The fields of a pawn's movement entry that the hooks and the transform sync touch.
struct ActorControlEntry {
  // Set while the pawn lies dead: the entry then neither applies nor refreshes.
  std::uint8_t Dead = 0;
  std::uint16_t CharacterStateFlags = 0;
  std::uint8_t HasCharacterStateFlags = 0;
  SyncedParam<ActorVector> Location;   // K2_GetActorLocation / K2_SetActorLocation (teleport)
  SyncedParam<ActorRotator> Rotation;  // K2_GetActorRotation / K2_SetActorRotation (teleport)
};
inline constexpr std::uint16_t kCharacterStateIsSneaking = 2;

struct SpawnTransform {
  double Location[3] = {};
  double Yaw = 0;
};
using SpawnCompletion = std::function<void(UObject* actor, std::uint32_t refId, bool* reject)>;
using ActorAddedCallback = std::function<void(UObject* actor, std::uint32_t refId, bool spawnedByUs)>;
// `spawned`: true on a release; on a detach, what the attaching caller gave.
using ActorRemovedCallback = std::function<void(UObject* actor, std::uint32_t refId, bool spawned)>;
using DiscoveryFilter = std::function<void(UObject* actor, std::uint32_t refId, std::uint8_t formType, bool& cancel)>;

// A pawn's controllers around a puppet swap: the original (an actor, or null) and the puppet's own AI
// controller (or null). Whoever keeps it pins both.
struct ControllerSwap {
  UObject* originalController = nullptr;  // kept only when it is an actor
  UObject* puppetController = nullptr;
};

struct LoadDoorTransit {
  std::uint8_t DestinationKnown = 0;
  std::uint8_t Exterior = 0;
  std::int32_t GridX = 0;
  std::int32_t GridY = 0;
  char Destination[128] = {};
};

struct AssetLoadResult {
  UObject* Object = nullptr;
  bool Found = false;
  bool Loaded = false;
};

// One carried item with local form ids, as the client-only equipment list holds it (20 bytes).
struct EquipmentItem {
  std::uint32_t FormId = 0;  // 0: empty entry, ignored when applying
  std::int32_t Count = 0;
  std::uint8_t Worn = 0;
  float Health = -1.0f;
  float Charge = -1.0f;
  friend bool operator==(const EquipmentItem&, const EquipmentItem&) = default;
};

static_assert(sizeof(EquipmentItem) == 20);

// Desired or observed equipment of one actor.
struct EquipmentSnapshot {
  std::vector<EquipmentItem> Items;
  std::uint32_t PoisonFormId = 0;
  std::uint8_t ServerSeeded = 0;
};

struct TimeValues {
  float Hour = 0;
  float DaysPassed = 0;
  float TimeScale = 0;
};

// The answer of a control that is not there: zero, null, false, empty.
template <typename R>
R Neutral() {
  if constexpr (!std::is_void_v<R>) return R{};
}
template <typename... A>
void Ignore(const A&...) {}

enum class HudPosition : std::uint8_t { TopLeft = 0, Center = 1 };

}  // namespace Keel::Control
