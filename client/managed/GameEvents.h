// Game event records: plain records the bridge hands to the managed client and the managed client
// hands back to the in-game handlers. Offsets and sizes are the interface with the managed side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "client/managed/NativeComponentRegistry.h"
#include "native/native_string.hpp"

namespace RC::Unreal {
// A forward declaration is enough because the records hold only pointers to it; none of them needs
// its size or members.
class UObject;
}

namespace Keel::GameEvents {

using RC::Unreal::UObject;

// Three floats with 4-byte alignment, so it can start at offsets such as 12, 20 and 36 in the
// records below. A vector type with 8- or 16-byte alignment would push the fields after it out of
// place.
struct Vector3f {
  float X;
  float Y;
  float Z;
};
static_assert(sizeof(Vector3f) == 12);

// The pointers fill bytes 0 to 15 and PowerAttack sits at 16. Three padding bytes bring the float
// to 20, and ActionIndex ends at 28. Padding1 rounds the size up to 32, a multiple of the 8-byte
// pointer alignment. Naming the padding makes it part of the record, so initialising with {}
// zeroes it too.
struct MeleeHitEvent {
  UObject* Attacker;
  UObject* Struck;
  std::uint8_t PowerAttack;
  std::uint8_t Padding0[3];
  float SneakDamageMultiplier;
  std::uint32_t ActionIndex;
  std::uint8_t Padding1[4];
};
// Struck at offset 8 also ties the layout to 8-byte pointers; a 32-bit build would stop here
// instead of exchanging shifted records.
static_assert(sizeof(MeleeHitEvent) == 32 && offsetof(MeleeHitEvent, Struck) == 8 &&
              offsetof(MeleeHitEvent, PowerAttack) == 16 && offsetof(MeleeHitEvent, SneakDamageMultiplier) == 20 &&
              offsetof(MeleeHitEvent, ActionIndex) == 24);

// Copying the record copies just the address and does nothing to keep the pawn alive.
struct CharacterDiedEvent {
  UObject* Pawn;
};
static_assert(sizeof(CharacterDiedEvent) == 8);

struct HealthChangedEvent {
  UObject* Victim;
  UObject* Attacker;  // null when none
  float Amount;
  std::uint8_t Padding[4];
};
static_assert(sizeof(HealthChangedEvent) == 24 && offsetof(HealthChangedEvent, Attacker) == 8 &&
              offsetof(HealthChangedEvent, Amount) == 16);

// No pointers here, so the record aligns to 4 bytes: sixteen 4-byte words make 64, and the three
// kind bytes plus one of padding bring it to 68.
struct ItemTransferRequestedEvent {
  std::uint32_t SourceRefId;  // 0 for the local player or none
  std::uint32_t DestinationRefId;
  std::uint32_t ItemFormId;
  std::int32_t Count;
  // Zero is not the "none" value for these two, so a zero-filled record still needs -1 written to
  // both when there is nothing to carry.
  float ExtraValue1;  // -1 for none
  float ExtraValue2;  // -1 for none
  std::uint32_t MerchantRefId;
  std::int32_t ItemValue;
  std::int32_t Price;
  Vector3f DropPosition;
  float DropYaw;
  // A whole 32-bit word, unlike the one-byte flags in other records; narrowing it would need
  // padding to keep CellX at 56.
  std::uint32_t Exterior;
  std::int32_t CellX;
  std::int32_t CellY;
  std::uint8_t TransferKind;
  std::uint8_t SourceKind;
  std::uint8_t DestinationKind;
  std::uint8_t Padding;
};
static_assert(sizeof(ItemTransferRequestedEvent) == 68 && offsetof(ItemTransferRequestedEvent, ExtraValue1) == 16 &&
              offsetof(ItemTransferRequestedEvent, MerchantRefId) == 24 &&
              offsetof(ItemTransferRequestedEvent, Price) == 32 &&
              offsetof(ItemTransferRequestedEvent, DropPosition) == 36 &&
              offsetof(ItemTransferRequestedEvent, DropYaw) == 48 && offsetof(ItemTransferRequestedEvent, Exterior) == 52 &&
              offsetof(ItemTransferRequestedEvent, CellX) == 56 && offsetof(ItemTransferRequestedEvent, CellY) == 60 &&
              offsetof(ItemTransferRequestedEvent, TransferKind) == 64 &&
              offsetof(ItemTransferRequestedEvent, SourceKind) == 65 &&
              offsetof(ItemTransferRequestedEvent, DestinationKind) == 66);

// Same layout as CharacterDiedEvent and UndockEvent, so the bytes cannot tell them apart; the
// event type id passed beside the record does.
struct CharacterRebirthEvent {
  UObject* Pawn;
};
static_assert(sizeof(CharacterRebirthEvent) == 8);

// The data ends at 12; the tail padding spells out the four bytes that pointer alignment would add
// anyway.
struct SpellCastEvent {
  UObject* Caster;
  std::uint32_t SpellFormId;
  std::uint8_t Padding[4];
};
static_assert(sizeof(SpellCastEvent) == 16 && offsetof(SpellCastEvent, SpellFormId) == 8);

// Flag at 8 plus three padding bytes puts Aim at 12. Aim ends at 24, where CastIndex follows, and
// the tail rounds 28 up to 32.
struct SpellReleaseCastEvent {
  UObject* Caster;
  std::uint8_t Flag;
  std::uint8_t Padding0[3];
  Vector3f Aim;
  std::uint32_t CastIndex;
  std::uint8_t Padding1[4];
};
static_assert(sizeof(SpellReleaseCastEvent) == 32 && offsetof(SpellReleaseCastEvent, Flag) == 8 &&
              offsetof(SpellReleaseCastEvent, Aim) == 12 && offsetof(SpellReleaseCastEvent, CastIndex) == 24);

struct GameSaveRequestedEvent {
  std::uint8_t Reason;  // 0 the game asked to save, 2 a load has started
};
static_assert(sizeof(GameSaveRequestedEvent) == 1);

// The event carries no data. An empty struct would still occupy one byte, so naming that byte lets
// it be set to a defined value.
struct GameLoadedEvent {
  std::uint8_t Unused;  // always 0
};
static_assert(sizeof(GameLoadedEvent) == 1);

// 8 bytes of pointer and two 12-byte vectors put CastIndex at 32; it ends at 36 and the padding
// completes 40.
struct ProjectileAimUpdateEvent {
  UObject* Caster;
  Vector3f Position;
  Vector3f Direction;
  std::uint32_t CastIndex;
  std::uint8_t Padding[4];
};
static_assert(sizeof(ProjectileAimUpdateEvent) == 40 && offsetof(ProjectileAimUpdateEvent, Position) == 8 &&
              offsetof(ProjectileAimUpdateEvent, Direction) == 20 && offsetof(ProjectileAimUpdateEvent, CastIndex) == 32);

struct BowReleaseEvent {
  UObject* Shooter;
  Vector3f Direction;
  Vector3f Location;
  // The fallback is 0.5, so a zero-filled record does not mean "none recorded"; whoever fills it
  // must write the value.
  float BowAttackValue;  // 0.5 when none was recorded
  std::uint8_t BowAttackFlag;
  std::uint8_t Padding0[3];
  std::uint32_t ActionIndex;
  std::uint8_t Padding1[4];
};
static_assert(sizeof(BowReleaseEvent) == 48 && offsetof(BowReleaseEvent, Direction) == 8 &&
              offsetof(BowReleaseEvent, Location) == 20 && offsetof(BowReleaseEvent, BowAttackValue) == 32 &&
              offsetof(BowReleaseEvent, BowAttackFlag) == 36 && offsetof(BowReleaseEvent, ActionIndex) == 40);

struct GroupTimeSkipRequestEvent {
  float GameHour;
  float DaysPassed;
  float TimeScale;
};
static_assert(sizeof(GroupTimeSkipRequestEvent) == 12);

// Starts with the same three floats at the same offsets as GroupTimeSkipRequestEvent and adds the
// verdict from byte 12.
struct GroupTimeSkipResultEvent {
  float GameHour;
  float DaysPassed;
  float TimeScale;
  std::uint8_t Accepted;
  std::uint8_t RejectionReason;  // 1 combat, 2 conversation, else no stated reason
  std::uint8_t Padding[2];
};
static_assert(sizeof(GroupTimeSkipResultEvent) == 16 && offsetof(GroupTimeSkipResultEvent, Accepted) == 12 &&
              offsetof(GroupTimeSkipResultEvent, RejectionReason) == 13);

// 256 bytes of string and three floats make 268. That is not a multiple of 8, so the assert also
// holds the string type to an alignment of 4 or less.
struct TimeChangeEvent {
  Quenby::Native::Container::NativeString256 AreaId;
  float GameHour;
  float DaysPassed;
  float TimeScale;
};
static_assert(sizeof(TimeChangeEvent) == 268 && offsetof(TimeChangeEvent, GameHour) == 256 &&
              offsetof(TimeChangeEvent, TimeScale) == 264);

struct WeatherChangeEvent {
  Quenby::Native::Container::NativeString256 AreaId;
  std::uint32_t WeatherFormId;
  float Transition;
};
static_assert(sizeof(WeatherChangeEvent) == 264 && offsetof(WeatherChangeEvent, WeatherFormId) == 256 &&
              offsetof(WeatherChangeEvent, Transition) == 260);

// Two pointers and two 4-byte markers reach 24; the state byte and seven bytes of padding complete
// 32.
struct DockEvent {
  UObject* Actor;
  UObject* Target;
  std::int32_t Marker1;
  std::int32_t Marker2;
  std::uint8_t SitSleepState;
  std::uint8_t Padding[7];
};
static_assert(sizeof(DockEvent) == 32 && offsetof(DockEvent, Target) == 8 && offsetof(DockEvent, Marker1) == 16 &&
              offsetof(DockEvent, Marker2) == 20 && offsetof(DockEvent, SitSleepState) == 24);

struct UndockEvent {
  UObject* Actor;
};
static_assert(sizeof(UndockEvent) == 8);

struct PlayerConsumeEvent {
  UObject* Pawn;
  std::uint32_t FormId;
  std::uint8_t IsIngredient;  // 1 an ingredient is eaten, 0 a potion is drunk
  std::uint8_t Padding[3];
};
static_assert(sizeof(PlayerConsumeEvent) == 16 && offsetof(PlayerConsumeEvent, FormId) == 8 &&
              offsetof(PlayerConsumeEvent, IsIngredient) == 12);

// Records in registration order (the item hooks register PlayerConsumeEvent themselves).
#define HLY_GAME_EVENT_RECORDS(X)                                                                             \
  X(MeleeHitEvent) X(CharacterDiedEvent) X(HealthChangedEvent) X(ItemTransferRequestedEvent)                 \
  X(CharacterRebirthEvent) X(SpellCastEvent) X(SpellReleaseCastEvent) X(GameSaveRequestedEvent)              \
  X(GameLoadedEvent) X(ProjectileAimUpdateEvent) X(BowReleaseEvent) X(GroupTimeSkipRequestEvent)             \
  X(GroupTimeSkipResultEvent) X(TimeChangeEvent) X(WeatherChangeEvent) X(DockEvent) X(UndockEvent)

// Standard layout is what gives the offsetof checks above a defined meaning, and trivial
// copyability lets a record cross the boundary as raw bytes. The stringised name makes a failed
// assert say which record broke.
#define HLY_CHECK_RECORD(name) \
  static_assert(std::is_standard_layout_v<name> && std::is_trivially_copyable_v<name>, #name);
// A record added to the list is checked here without further work; one left out of it, like
// PlayerConsumeEvent, needs its own line.
HLY_GAME_EVENT_RECORDS(HLY_CHECK_RECORD)
HLY_CHECK_RECORD(PlayerConsumeEvent)
#undef HLY_CHECK_RECORD

// A record type's event type id: 0xFFFFFFFF (no id) until the start-up check matched the type, or
// when it withheld it.
template <class E>
std::uint32_t EventTypeId() noexcept {
  // Read afresh at each call. An id fetched before the start-up check and stored by the caller
  // would stay at 0xFFFFFFFF.
  return static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<E>);
}

}  // namespace Keel::GameEvents
